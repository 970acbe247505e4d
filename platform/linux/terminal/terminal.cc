// The key check on the controlling terminal, and the signal handling that gives the terminal back
// on every way out.
#include "platform/linux/terminal/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/terminal/pending_file.h"

namespace {

// NOTE: signal handlers, and the terminate handler on whichever thread an exception escapes, read
// all of this: each flag is stored with release order once what it guards is complete and loaded
// with acquire order, and lock-free atomics are safe to touch in a signal handler.
std::atomic<int> ttyFd{-1};
termios savedMode{};
termios watchMode{};
std::atomic<bool> modesKnown{false};    // savedMode and watchMode hold their settings
std::atomic<bool> watchApplied{false};  // the terminal is in watchMode, or about to be
std::atomic<bool> keyFdHungUp{false};   // polling the terminal tells nothing any more
std::atomic<bool> wasForeground{false};  // this process was the foreground job at the last key check
std::atomic<int> cutOnStop{-1};         // the connection a stop cuts
std::terminate_handler previousTerminate = nullptr;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

bool InForeground(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground != -1 && foreground == getpgrp();
}

// Gives the terminal its own settings back. Async-signal-safe.
void RestoreTerminal() {
  if (!watchApplied.exchange(false, std::memory_order_acq_rel)) return;
  // NOTE: with SIGTTOU blocked a process in the background can still restore the settings instead
  // of being stopped for trying.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &previous);
  tcsetattr(ttyFd.load(std::memory_order_acquire), TCSANOW, &savedMode);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Puts the terminal in the watch's mode (no line editing, no echo) when this process is the
// terminal's foreground job. Async-signal-safe once the modes are known.
void ApplyWatchMode() {
  const int fd = ttyFd.load(std::memory_order_acquire);
  if (watchApplied.load(std::memory_order_acquire) || fd < 0 ||
      !modesKnown.load(std::memory_order_acquire) || !InForeground(fd)) {
    return;
  }
  watchApplied.store(true, std::memory_order_release);
  // NOTE: TCSANOW, never a flush: a key typed ahead stays waiting.
  if (tcsetattr(fd, TCSANOW, &watchMode) != 0) watchApplied.store(false, std::memory_order_release);
}

// Learns the terminal's own settings, once, the first time this process is its foreground job.
void LearnModes(int fd) {
  if (modesKnown.load(std::memory_order_acquire) || tcgetattr(fd, &savedMode) != 0) return;
  watchMode = savedMode;
  watchMode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  watchMode.c_cc[VMIN] = 1;
  watchMode.c_cc[VTIME] = 0;
  modesKnown.store(true, std::memory_order_release);
}

void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int blocked : TerminalSignals) sigaddset(&action.sa_mask, blocked);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Restores the terminal, removes a half-written capture, then ends the process by the signal.
void OnFatalSignal(int signal) {
  RestoreTerminal();
  RemovePendingFile();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);  // delivered as the handler returns
}

// Makes the descriptor of the connection named by CutOnStop read as closed. Async-signal-safe.
// NOTE: the display server sees the connection end and releases what the process owned on it (a
// program exiting would otherwise wait for a clipboard manager that is stopped). /dev/null takes
// the descriptor's place, never a closed number: the connection's library still writes to it, and
// a write to a socket shut down would raise SIGPIPE.
void CutConnection() {
  const int fd = cutOnStop.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  dup3(null, fd, O_CLOEXEC);
  close(null);
}

// Restores the terminal, cuts the connection CutOnStop names, and stops; takes the watch mode back
// when continued in the foreground.
void OnStop(int) {
  const int savedErrno = errno;
  RestoreTerminal();
  CutConnection();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGTSTP, &fallback, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  // NOTE: stops here; in an orphaned process group the kernel discards the stop and this returns
  // at once.
  raise(SIGTSTP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  Install(SIGTSTP, OnStop);
  ApplyWatchMode();
  errno = savedErrno;
}

// Gives the terminal back and removes a half-written capture, then ends as an uncaught exception
// would have.
[[noreturn]] void OnTerminate() {
  RestoreTerminal();
  RemovePendingFile();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

void OnContinue(int) {
  const int savedErrno = errno;
  ApplyWatchMode();
  errno = savedErrno;
}

// NOTE: SIGPIPE stays fatal, as it is by default: a reader of the progress lines that went away
// ends dibsnap as it would end any program in a pipeline, and its exit status says so; only the
// terminal is given back first. No image is lost to it: the line's two writes come before the save
// and after the rename, and the clipboard is emptied only after both, so the image is still on the
// clipboard or already whole in its file.
//
// Installs the handlers, leaving alone a signal the process was started with ignored.
void InstallSignalHandlers() {
  for (int fatal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction current {};
    if (sigaction(fatal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    Install(fatal, OnFatalSignal);
  }
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) Install(SIGTSTP, OnStop);
  Install(SIGCONT, OnContinue);
}

}  // namespace

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // NOTE: open gives the lowest free number, which is fd: those below it are open already.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

void CutOnStop(int fd) { cutOnStop.store(fd, std::memory_order_release); }

void GuardTerminal() {
  static bool guarded = false;
  if (guarded) return;
  guarded = true;
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ttyFd.store(fd, std::memory_order_release);
  InstallSignalHandlers();
  previousTerminate = std::set_terminate(OnTerminate);
  if (fd >= 0) std::atexit(RestoreTerminal);
}

// A key is waiting on the controlling terminal that GuardTerminal opened (never standard input).
// It is not taken: it stays there for the shell. While this process is the terminal's foreground
// job the terminal is in the watch's mode. Any wait may call this as often as it likes.
int _kbhit() {
  const int fd = ttyFd.load(std::memory_order_acquire);
  const bool foreground = fd >= 0 && InForeground(fd);
  wasForeground.store(foreground, std::memory_order_release);
  if (!foreground) return 0;
  LearnModes(fd);
  ApplyWatchMode();
  int waiting = 0;
  return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? 1 : 0;
}

int KeyWaitFd() {
  const int fd = ttyFd.load(std::memory_order_acquire);
  if (fd < 0 || keyFdHungUp.load(std::memory_order_acquire) || !watchApplied.load(std::memory_order_acquire) ||
      !wasForeground.load(std::memory_order_acquire)) {
    return -1;
  }
  return fd;
}

void ForgetKeyWaitFd() { keyFdHungUp.store(true, std::memory_order_release); }

bool KeyCanCome() { return ttyFd.load(std::memory_order_acquire) >= 0; }
