// The clipboard of a Wayland compositor, read through its data-control protocol
// (ext_data_control_manager_v1 where offered, else zwlr_data_control_manager_v1: one code path).
// dibsnap never offers content of its own; it reads offers and clears the selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/clipboard/transport.h"
#include "platform/linux/terminal/wait.h"

enum class WaylandConnectResult {
  Ok,
  NotSet,         // WAYLAND_DISPLAY is not set or empty
  NoCompositor,   // nothing to connect to under that name
  NoDataControl,  // the compositor offers no data-control manager (GNOME)
  NoSeat,         // it offers data-control but no seat to read the selection of (headless)
  NoAnswer,       // the compositor did not answer in time
};

// Connects to $WAYLAND_DISPLAY (never libwayland's own default) and binds a seat and the
// data-control manager, waiting at most ServerWaitMs. libwayland's own log lines never reach the
// terminal. Drops an earlier connection first.
WaylandConnectResult ConnectWayland();
void DisconnectWayland();
bool WaylandConnected();
// The data-control manager interface bound ("ext_data_control_manager_v1" or
// "zwlr_data_control_manager_v1"), or "" when not connected.
const char* WaylandDataControlInterface();

// The socket of the connection to the compositor, or -1.
int WaylandConnectionFd();

// Reads and handles whatever the compositor has sent, without waiting. False, with the connection
// dropped, when it broke, the compositor reported a protocol error, or the data-control device
// was finished (its seat or manager went away): ConnectWayland on a later pass binds anew.
bool PumpWayland();

// The selection as the compositor last reported it: an id that changes with every new selection
// (0 when the clipboard is empty) and the offer's MIME types in the order they came.
struct WaylandSelection {
  std::uint64_t Offer = 0;
  std::vector<std::string> MimeTypes;
};
WaylandSelection CurrentWaylandSelection();
// The same selection as the model sees it.
SelectionReport WaylandSelectionReport();

// Handles what the compositor sends until the selection changes (Ready), the deadline passes or a
// key waits on the terminal. Broken, with the connection dropped, when it broke.
WaitEnd WaitWayland(std::int64_t deadlineMs);

// The MIME types of offer, as the compositor listed them with it; Superseded when offer is no
// longer the selection.
Answer ListWaylandTargets(std::uint64_t offer, std::vector<std::string>* targets);

// Reads the data of offer as mimeType into data: receive into a pipe, flush, close our write end,
// then read with poll. The owner has FirstReplyMs for its first bytes, then TransferQuietMs
// between reads and TransferTotalMs in all; it may send at most limit bytes. While waiting, a key
// on the terminal (_kbhit, every KeyCheckMs) ends the wait (Key), and so does a new selection
// (Superseded). More than limit: Failed. End of file with no bytes: one round trip decides, as a
// compositor closes the pipe of an offer it has just replaced before it names the new one:
// Superseded when the selection changed, else Failed. data is empty unless Complete.
Answer ReadWaylandBytes(std::uint64_t offer, const std::string& mimeType, std::size_t limit,
                        std::vector<std::uint8_t>* data);

// Empties the clipboard. With offer 0, whatever is there (the start-up clearing). Otherwise only
// when, after a round trip and every event that came after it, the selection is still offer: then
// set_selection(NULL) at once and one more round trip. Every round trip is wl_display_sync plus
// poll, at most ServerWaitMs. True when it emptied. set_selection(NULL) names no offer, so a copy
// the compositor took just before the request reached it is emptied too: the compositor then names
// that copy before the empty selection, and one line on stderr says that a copy was lost.
bool ClearWaylandSelection(std::uint64_t offer);

// The operations above as the seam calls them.
extern const TransportOps WaylandTransport;
