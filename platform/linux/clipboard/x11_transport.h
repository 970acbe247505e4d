// The clipboard of an X server: the CLIPBOARD selection, read over xcb with XFixes telling when
// its owner changes. dibsnap reads the selection and empties it by owning it with nothing on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/clipboard/transport.h"
#include "platform/linux/clipboard/x11_connect.h"
#include "platform/linux/terminal/wait.h"

// Longest the clipboard manager's selection is read again while the manager refuses it or stalls
// (it is still saving a program's clipboard); after that the read has Failed.
inline constexpr std::int64_t PendingMostMs = FirstReplyMs;

// Connects to $DISPLAY (read at the first call and kept for every reconnect) as OpenDisplay does,
// waiting at most ServerWaitMs for the server, then starts XFixes and learns the selection's owner.
// Drops an earlier connection first.
X11ConnectResult ConnectX11();
void DisconnectX11();
bool X11Connected();

// Handles whatever the server has sent, without waiting. False, with the connection dropped, when
// it broke.
bool PumpX11();

// The selection as XFixes last reported it, its Id new with every change of owner; Id 0 when the
// clipboard has no owner or dibsnap owns it empty.
SelectionReport CurrentX11Selection();

// Handles what the server has sent; then, unless the selection changed, waits until it sends
// more, the deadline passes or a key waits on the terminal, handling what comes, until the
// selection changes. Ready once it changed; Broken, with the connection dropped, when it broke.
WaitEnd WaitX11(std::int64_t deadlineMs);

// Asks the owner of selection offer for its TARGETS and names them. The owner has FirstReplyMs to
// reply; a key or a newer copy ends the wait (Key, Superseded).
Answer ListX11Targets(std::uint64_t offer, std::vector<std::string>* targets);

// Asks the owner of selection offer for target (one of the targets read last) and reads its bytes
// into data, following INCR: FirstReplyMs for the reply, then TransferQuietMs between chunks and
// TransferTotalMs in all, at most limit bytes. A key or a newer copy ends every wait. Pending
// when the clipboard manager owns the selection and refuses or stalls: it is still saving a
// program's clipboard; for PendingMostMs at most.
Answer ReadX11Bytes(std::uint64_t offer, const std::string& target, std::size_t limit,
                    std::vector<std::uint8_t>* data);

// Empties the clipboard: with offer 0 whatever is there (the start-up clearing); otherwise only
// selection offer, at a time that leaves a newer copy alone. dibsnap's window becomes the owner of
// an empty clipboard, answering TARGETS and TIMESTAMP and refusing the rest, until someone else
// takes it. True when it emptied.
bool ClearX11Selection(std::uint64_t offer);

// Hears that the seam has what selection offer offers: a program handing it over to dibsnap as
// the clipboard manager (SAVE_TARGETS) is told that it may go.
void KnownX11Selection(std::uint64_t offer);

// Tells the programs still handing their clipboard over that they may go, and gives up
// CLIPBOARD_MANAGER, as dibsnap ends.
void StopX11Manager();

// Beside a Wayland capture, where DISPLAY names the Xwayland of the compositor on the other end of
// compositorFd: connects as ConnectX11 does, but never as the clipboard manager; true when
// connected (any other X server is not connected to).
bool ConnectX11Beside(int compositorFd);
// The X11 clipboard's selection now (its Id as CurrentX11Selection has it) when an X11 program
// owns it, not the compositor's window manager (which owns it for a Wayland program's copy); 0
// otherwise.
std::uint64_t X11SelectionBeside();
// Empties the X11 clipboard (owner None) when selection, from X11SelectionBeside, is still the
// current one, at a time that leaves a newer copy alone.
void EmptyX11Beside(std::uint64_t selection);

// The operations above as the seam calls them.
extern const TransportOps X11Transport;
