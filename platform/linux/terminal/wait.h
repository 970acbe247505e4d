// The one way dibsnap waits for anything: a poll on a display connection (and a pipe, when one is
// being read) and the terminal, with a deadline.
#pragma once

#include <cstdint>

// How often a wait looks for a key press when it cannot poll the terminal for one.
inline constexpr std::int64_t KeyCheckMs = 100;

// Milliseconds on the monotonic clock.
std::int64_t NowMs();

// How a wait ended.
enum class WaitEnd {
  Ready,     // the connection (or the other descriptor) has something for us
  Deadline,  // the deadline passed first
  Broken,    // the poll itself failed; from a transport's wait, also: the link to the display broke
  Key,       // a key waits on the terminal (only when the key was watched)
};

// What a wait watches: Fd for Events (POLLIN, and POLLOUT while a write is pending), Other for
// reading unless it is -1, and with WatchKey the terminal; and, once Ready, what was ready.
struct WaitFor {
  int Fd = -1;
  short Events = 0;
  int Other = -1;
  bool WatchKey = false;
  short FdReady = 0;  // Fd's poll events
  bool OtherReady = false;
};

// Waits until what is watched is ready or the deadline passes; a deadline already past still
// looks once. A key that waits on the terminal is seen at once while this process is the
// terminal's foreground job, and within KeyCheckMs otherwise; without a terminal none is looked for.
WaitEnd WaitUntil(WaitFor* what, std::int64_t deadlineMs);
