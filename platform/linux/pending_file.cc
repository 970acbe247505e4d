#include "platform/linux/pending_file.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// NOTE: a fixed buffer and a flag that a signal handler, or the terminate handler on any thread,
// can read at any moment; the flag is raised with release order only after the path is complete,
// and lowered before the path changes (the signal fence keeps the copy after it).
char pendingPath[4096];
std::atomic<bool> pendingSet{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void SetPendingFile(const char* path) {
  pendingSet.store(false, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::size_t length = std::strlen(path);
  if (length >= sizeof(pendingPath)) return;
  std::memcpy(pendingPath, path, length + 1);
  pendingSet.store(true, std::memory_order_release);
}

void ClearPendingFile() { pendingSet.store(false, std::memory_order_release); }

void RemovePendingFile() {
  if (pendingSet.load(std::memory_order_acquire)) unlink(pendingPath);
}
