// The key check on the controlling terminal, the sleep on the monotonic clock, and the signal
// handling that gives the terminal back on every way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/pending_file.h"

namespace {

// NOTE: signal handlers read all of this: the flags are set only once what they guard is complete.
int ttyFd = -1;
bool ttyOpened = false;
termios savedMode{};
termios watchMode{};
volatile sig_atomic_t modesKnown = 0;   // savedMode and watchMode hold their settings
volatile sig_atomic_t watchApplied = 0;  // the terminal is in watchMode

bool InForeground() {
  const pid_t foreground = tcgetpgrp(ttyFd);
  return foreground != -1 && foreground == getpgrp();
}

// Gives the terminal its own settings back. Async-signal-safe.
void RestoreTerminal() {
  if (!watchApplied) return;
  watchApplied = 0;
  // NOTE: with SIGTTOU blocked a process in the background can still restore the settings instead
  // of being stopped for trying.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &previous);
  tcsetattr(ttyFd, TCSANOW, &savedMode);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Puts the terminal in the watch's mode (no line editing, no echo) when this process is the
// terminal's foreground job. Async-signal-safe once the modes are known.
void ApplyWatchMode() {
  if (watchApplied || ttyFd < 0 || !modesKnown || !InForeground()) return;
  watchApplied = 1;
  // NOTE: TCSANOW, never a flush: a key typed ahead stays waiting.
  if (tcsetattr(ttyFd, TCSANOW, &watchMode) != 0) watchApplied = 0;
}

void LearnModes() {
  if (modesKnown || tcgetattr(ttyFd, &savedMode) != 0) return;
  watchMode = savedMode;
  watchMode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  watchMode.c_cc[VMIN] = 1;
  watchMode.c_cc[VTIME] = 0;
  modesKnown = 1;
}

void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int blocked : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&action.sa_mask, blocked);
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

// Restores the terminal and stops; takes the watch mode back when continued in the foreground.
void OnStop(int) {
  const int savedErrno = errno;
  RestoreTerminal();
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

void OnContinue(int) {
  const int savedErrno = errno;
  ApplyWatchMode();
  errno = savedErrno;
}

// Installs the handlers, leaving alone a signal the process was started with ignored.
void InstallSignalHandlers() {
  for (int fatal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (sigaction(fatal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    Install(fatal, OnFatalSignal);
  }
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) Install(SIGTSTP, OnStop);
  Install(SIGCONT, OnContinue);
}

}  // namespace

void Sleep(DWORD milliseconds) {
  timespec wake{};
  clock_gettime(CLOCK_MONOTONIC, &wake);
  wake.tv_sec += static_cast<time_t>(milliseconds / 1000);
  wake.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (wake.tv_nsec >= 1000000000L) {
    wake.tv_sec += 1;
    wake.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

// A key is waiting on the controlling terminal (opened once, at the first check, and never
// standard input). It is not taken: it stays there for the shell.
int _kbhit() {
  if (!ttyOpened) {
    ttyOpened = true;
    ttyFd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    InstallSignalHandlers();
    if (ttyFd >= 0) std::atexit(RestoreTerminal);
  }
  if (ttyFd < 0 || !InForeground()) return 0;
  LearnModes();
  ApplyWatchMode();
  int waiting = 0;
  return ioctl(ttyFd, FIONREAD, &waiting) == 0 && waiting > 0 ? 1 : 0;
}
