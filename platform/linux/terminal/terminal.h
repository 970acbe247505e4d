// Giving the controlling terminal back on every way out of the process.
#pragma once

#include <signal.h>

// The signals whose handlers give the terminal back (and take it again after a stop). Every thread
// but the main one keeps them blocked, so that the handlers only ever run there.
inline constexpr int TerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGCONT};

// Blocks TerminalSignals on the calling thread while it lives, then gives the thread its mask back.
// NOTE: a thread starts with its creator's mask: threads started while one lives never take them.
class TerminalSignalsBlocked {
 public:
  TerminalSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : TerminalSignals) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~TerminalSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  TerminalSignalsBlocked(const TerminalSignalsBlocked&) = delete;
  TerminalSignalsBlocked& operator=(const TerminalSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Opens /dev/null on each of standard input, output and error that the process was started with
// closed, so that no descriptor opened later (the display's socket, a capture's file) takes that
// number and gets what is written there. Call first, before anything opens a descriptor.
void OpenClosedStandardStreams();

// Opens the controlling terminal for the key check and makes every end of the process give the
// terminal its own settings back: exit, a fatal signal (which also removes a half-written capture),
// an escaping exception; a stop hands it back until the process continues. Call once, at the start,
// before any other thread runs. A signal the process was started with ignored stays ignored.
void GuardTerminal();

// The terminal's descriptor while a poll on it tells of a key (this process was the terminal's
// foreground job at the last _kbhit, and the terminal is in the watch's mode), else -1: a wait
// then looks with _kbhit instead.
int KeyWaitFd();
// Stops handing out the terminal's descriptor to waits: it hung up, and would wake every poll.
void ForgetKeyWaitFd();
// Whether a key can ever come: false when the process has no controlling terminal (started by
// setsid, a service manager or a desktop's autostart), which a signal alone ends.
bool KeyCanCome();

// Names a connection that a stop (Ctrl+Z) cuts, or -1 for none: while the process is stopped, what
// it owns on a display server is not held up by it. Its descriptor then reads as closed, so that
// the connection is found broken, and made anew, once the process continues.
void CutOnStop(int fd);
