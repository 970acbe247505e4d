#include "platform/linux/terminal/pending_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// NOTE: a fixed buffer and a flag a signal handler can read at any moment; the flag is set only
// after the path is complete and cleared before it changes. A lock-free atomic keeps the buffer's
// writes from being moved past the flag, which a volatile flag alone does not.
char pendingPath[4096];
std::atomic<bool> pendingSet{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is read by signal handlers");

}  // namespace

int CreatePendingFile(const char* path) {
  // NOTE: the signals that remove the pending file wait while the file is created and remembered:
  // before, the name may be another file's; after, a signal must find it remembered.
  sigset_t fatal, saved;
  sigemptyset(&fatal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&fatal, signal);
  pthread_sigmask(SIG_BLOCK, &fatal, &saved);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int openErrno = errno;
  if (fd >= 0) SetPendingFile(path);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = openErrno;
  return fd;
}

void SetPendingFile(const char* path) {
  pendingSet.store(false);
  const std::size_t length = std::strlen(path);
  if (length >= sizeof(pendingPath)) return;
  std::memcpy(pendingPath, path, length + 1);
  pendingSet.store(true);
}

void ClearPendingFile() { pendingSet.store(false); }

void RemovePendingFile() {
  if (pendingSet.load()) unlink(pendingPath);
}
