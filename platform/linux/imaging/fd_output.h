// Writing whole buffers to a file descriptor.
#pragma once

#include <signal.h>

#include <cstddef>

// Writes all size bytes to fd, resuming after signals and short writes; false on any error, which
// WriteError then tells.
bool WriteAll(int fd, const void* data, std::size_t size);

// The errno of this thread's last WriteAll that failed (0 for none since ForgetWriteError): kept
// apart from errno, which whatever runs after the write may change.
int WriteError();
void ForgetWriteError();

// Keeps SIGPIPE from ending the process while this thread writes: a write to a pipe without a
// reader then fails with EPIPE instead. Restores the signal mask when it goes.
class PipeSignalBlock {
 public:
  PipeSignalBlock();
  ~PipeSignalBlock();
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t saved_;
  bool wasPending_ = false;
};
