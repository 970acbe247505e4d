#include <stdio.h>
#include <unistd.h>

#include "imaging/imaging_seam.h"
#include "platform/linux/terminal/pending_file.h"

namespace {

thread_local DWORD lastError = 0;

}  // namespace

BOOL MoveFileEx(const char* existing, const char* replacement, DWORD flags) {
  bool moved = false;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    moved = rename(existing, replacement) == 0;
  } else {
    // A hard link fails when the name is taken, which is the refusal to replace.
    moved = link(existing, replacement) == 0 && unlink(existing) == 0;
  }
  if (moved) ClearPendingFile();
  return moved ? TRUE : FALSE;
}

BOOL DeleteFile(const char* path) {
  const bool deleted = unlink(path) == 0;
  ClearPendingFile();
  return deleted ? TRUE : FALSE;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
