// Opening a connection to the X server DISPLAY names, the way libxcb finds the server and its
// Xauthority entry, with one deadline for the socket and the server's setup reply together (libxcb
// connects without one).
#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

enum class X11ConnectResult {
  Ok,
  NotSet,     // DISPLAY is not set or empty
  NoServer,   // nothing to connect to under that name
  Refused,    // the server refused the connection (with its reason, if it gave one) or closed it unanswered
  NoAnswer,   // the server did not answer in time (stopped, or a stale forward)
  NoXfixes,   // the server has no XFIXES extension
};

// Where DISPLAY leads, split as libxcb splits it.
struct DisplayAddress {
  std::string Protocol;  // "unix", "tcp", "inet", "inet6", or "" when DISPLAY names none
  std::string Host;      // a host name, "unix", "", or the path of a socket
  int Number = 0;        // the display number
  int Screen = 0;
};

// Splits DISPLAY: [protocol/][host]:number[.screen], a socket path, or "unix:" and a socket path;
// false for a name that is none of these.
bool ParseDisplay(const std::string& name, DisplayAddress* address);

// Connects to the server that display (as DISPLAY gives it) names over one socket and sends it
// the Xauthority entry libxcb would, waiting until deadlineMs at most. Ok, with *connection and
// the screen number the name asks for; otherwise NoServer, NoAnswer, or Refused with the reason
// the server gave in *refusal ("" when it gave none). libxcb's own report of a refusal never
// reaches the error stream.
X11ConnectResult OpenDisplay(const std::string& display, std::int64_t deadlineMs, xcb_connection_t** connection,
                             int* screen, std::string* refusal);
