#include "platform/linux/pending_file.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

// NOTE: a fixed buffer and a flag a signal handler can read at any moment; the flag is set only
// after the path is complete and cleared before it changes.
char pendingPath[4096];
volatile sig_atomic_t pendingSet = 0;

}  // namespace

void SetPendingFile(const char* path) {
  pendingSet = 0;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof(pendingPath)) return;
  std::memcpy(pendingPath, path, length + 1);
  pendingSet = 1;
}

void ClearPendingFile() { pendingSet = 0; }

void RemovePendingFile() {
  if (pendingSet) unlink(pendingPath);
}
