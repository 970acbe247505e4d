// Giving the controlling terminal back on every way out of the process.
#pragma once

#include <signal.h>

// The signals whose handlers give the terminal back (and take it again after a stop). Every thread
// but the main one keeps them blocked, so that the handlers only ever run there.
inline constexpr int TerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGCONT};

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

// Names a connection that a stop (Ctrl+Z) cuts, or -1 for none: while the process is stopped, what
// it owns on a display server is not held up by it. Its descriptor then reads as closed, so that
// the connection is found broken, and made anew, once the process continues.
void CutOnStop(int fd);
