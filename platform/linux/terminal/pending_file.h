// The temporary file a save is writing, so that a fatal signal can remove it.
#pragma once

// Creates path as a new file (mode 0666 less the umask) open for writing and remembers it as the
// file being written; -1 with errno set (EEXIST when anything already has the name: a file, a
// link, a FIFO) and nothing remembered when it cannot. The name becomes the pending file only once
// the file is this process's own.
int CreatePendingFile(const char* path);

// Remembers path as the file being written (copied; paths too long to remember are not tracked).
void SetPendingFile(const char* path);

// Forgets the pending file: it was renamed into place or deleted.
void ClearPendingFile();

// Removes the pending file, if any. Async-signal-safe.
void RemovePendingFile();
