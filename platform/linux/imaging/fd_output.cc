#include "platform/linux/imaging/fd_output.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

thread_local int writeError = 0;

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      writeError = errno;
      return false;
    }
    if (written == 0) {
      writeError = EIO;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int WriteError() { return writeError; }

void ForgetWriteError() { writeError = 0; }

PipeSignalBlock::PipeSignalBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
}

PipeSignalBlock::~PipeSignalBlock() {
  // NOTE: a SIGPIPE raised by our own failed write stays pending while blocked; take it before
  // the mask is restored, or it would be delivered then. One that was pending before is left.
  if (!wasPending_ && sigismember(&saved_, SIGPIPE) != 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
