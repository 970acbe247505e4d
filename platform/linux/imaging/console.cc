#include <cerrno>
#include <cstdio>

#include "base/native.h"
#include "imaging/imaging_seam.h"

bool PrintText(NativeStringView text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written) return true;
  SetLastError(static_cast<DWORD>(errno != 0 ? errno : EIO));
  return false;
}

void PrintError(NativeStringView text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
