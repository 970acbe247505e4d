// The Wayland transport as the program uses it: where DISPLAY names the compositor's Xwayland, an
// image an X11 program copied is emptied from the X11 clipboard too once the Wayland one is.
#pragma once

#include "platform/linux/clipboard/transport.h"

extern const TransportOps WaylandBesideXwaylandTransport;
