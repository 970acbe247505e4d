#include <stdio.h>
#include <unistd.h>

#include "imaging/imaging_seam.h"
#include "platform/linux/terminal/pending_file.h"

namespace {

thread_local DWORD lastError = 0;

}  // namespace

// NOTE: the save only ever moves a finished file over its final name, replacing whatever is
// there, so only MOVEFILE_REPLACE_EXISTING is carried out; a move without it is refused.
BOOL MoveFileEx(const char* existing, const char* replacement, DWORD flags) {
  const bool moved = (flags & MOVEFILE_REPLACE_EXISTING) != 0 && rename(existing, replacement) == 0;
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
