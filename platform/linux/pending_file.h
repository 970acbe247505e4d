// The temporary file a save is writing, so that a fatal signal can remove it.
#pragma once

// Remembers path as the file being written (copied; paths too long to remember are not tracked).
void SetPendingFile(const char* path);

// Forgets the pending file: it was renamed into place or deleted.
void ClearPendingFile();

// Removes the pending file, if any. Async-signal-safe.
void RemovePendingFile();
