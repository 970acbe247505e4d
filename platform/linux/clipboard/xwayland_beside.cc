// The Wayland transport with the clipboard of the compositor's Xwayland emptied along with its
// own: a copy an X11 program made reaches the Wayland clipboard through the compositor, which
// leaves that program the X11 clipboard when the Wayland one is emptied, so that X11 programs
// would still paste the image dibsnap took.
#include "platform/linux/clipboard/xwayland_beside.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/clipboard/wayland_transport.h"
#include "platform/linux/clipboard/x11_transport.h"

namespace {

struct Beside {
  bool Tried = false;         // the X11 connection was tried since the Wayland one was made
  std::uint64_t Offer = 0;    // the Wayland offer whose image was read last
  std::uint64_t X11 = 0;      // the X11 program's selection then (0: none)
};
Beside beside;

ConnectEnd Connect(std::string* trouble) {
  beside = Beside{};
  return WaylandTransport.Connect(trouble);
}

bool Connected() { return WaylandTransport.Connected(); }
bool Pump() { return WaylandTransport.Pump(); }
SelectionReport Current() { return WaylandTransport.Current(); }

Answer ListTargets(std::uint64_t offer, std::vector<std::string>* targets) {
  return WaylandTransport.ListTargets(offer, targets);
}

// NOTE: the X11 clipboard is looked at as the image is read: the compositor names an X11
// program's copy on Wayland only once it has its targets, so by then the X server has told of it.
// The connection is made at the first image, not before: a compositor that starts Xwayland when
// a client first connects would otherwise start it for dibsnap alone.
Answer ReadBytes(std::uint64_t offer, const std::string& target, std::size_t limit, std::vector<std::uint8_t>* data) {
  if (!beside.Tried && !X11Connected()) {
    beside.Tried = true;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') ConnectX11Beside(WaylandConnectionFd());
  }
  beside.Offer = offer;
  beside.X11 = X11Connected() ? X11SelectionBeside() : 0;
  return WaylandTransport.ReadBytes(offer, target, limit, data);
}

bool Clear(std::uint64_t offer) {
  const bool emptied = WaylandTransport.Clear(offer);
  if (emptied && offer != 0 && offer == beside.Offer && beside.X11 != 0) EmptyX11Beside(beside.X11);
  return emptied;
}

WaitEnd Wait(std::int64_t deadlineMs) { return WaylandTransport.Wait(deadlineMs); }

}  // namespace

const TransportOps WaylandBesideXwaylandTransport = {
    Connect, Connected, Pump, Current, ListTargets, ReadBytes, Clear, Wait, nullptr,
};
