#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

#include "imaging/imaging_seam.h"
#include "platform/linux/terminal/pending_file.h"

static_assert(ERROR_DISK_FULL == ENOSPC, "the last error is an errno value");

namespace {

thread_local DWORD lastError = 0;

// The last error for the errno an operation failed with.
DWORD ErrorOf(int error) { return error == EEXIST ? ERROR_FILE_EXISTS : static_cast<DWORD>(error); }

}  // namespace

// NOTE: the save only ever moves a finished file over its final name, replacing whatever is
// there, so only MOVEFILE_REPLACE_EXISTING is carried out; a move without it is refused.
BOOL MoveFileEx(const char* existing, const char* replacement, DWORD flags) {
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
    lastError = EINVAL;
    return FALSE;
  }
  const bool moved = rename(existing, replacement) == 0;
  if (moved) {
    ClearPendingFile();
  } else {
    lastError = ErrorOf(errno);
  }
  return moved ? TRUE : FALSE;
}

BOOL DeleteFile(const char* path) {
  const bool deleted = unlink(path) == 0;
  if (!deleted) lastError = ErrorOf(errno);
  ClearPendingFile();
  return deleted ? TRUE : FALSE;
}

// NOTE: the handle is the descriptor plus one, so that no descriptor is a null handle.
HANDLE CreateFile(const char* name, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  if (disposition != CREATE_NEW || (access & GENERIC_WRITE) == 0) {
    lastError = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const int fd = CreatePendingFile(name);
  if (fd < 0) {
    lastError = ErrorOf(errno);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd) + 1);
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return FALSE;
  const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(handle) - 1);
  if (close(fd) != 0) {
    lastError = ErrorOf(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* availableToCaller, ULARGE_INTEGER* total,
                        ULARGE_INTEGER* totalFree) {
  struct statvfs system {};
  if (statvfs(directory != nullptr ? directory : ".", &system) != 0) {
    lastError = ErrorOf(errno);
    return FALSE;
  }
  const std::uint64_t unit = system.f_frsize;
  if (availableToCaller != nullptr) availableToCaller->QuadPart = unit * system.f_bavail;
  if (total != nullptr) total->QuadPart = unit * system.f_blocks;
  if (totalFree != nullptr) totalFree->QuadPart = unit * system.f_bfree;
  return TRUE;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }

DWORD FormatMessage(DWORD flags, const void*, DWORD messageId, DWORD, char* buffer, DWORD size, void*) {
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr || size == 0) return 0;
  const int error = messageId == ERROR_FILE_EXISTS ? EEXIST : static_cast<int>(messageId);
  // NOTE: the GNU strerror_r returns its text, which need not be in the buffer.
  char text[256];
  const char* message = strerror_r(error, text, sizeof(text));
  const std::size_t length = strlen(message);
  if (length + 1 > size) return 0;
  memcpy(buffer, message, length + 1);
  return static_cast<DWORD>(length);
}
