// The program's transports, in the order the seam tries them.
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/clipboard/x11_transport.h"
#include "platform/linux/clipboard/xwayland_beside.h"

namespace {

const TransportOps* const kTransports[] = {&WaylandBesideXwaylandTransport, &X11Transport};

}  // namespace

std::span<const TransportOps* const> Transports() { return kTransports; }
