// The clipboard seam on Linux: the selection model fed by the transport the desktop offers, the
// Wayland compositor's data-control protocol or the X server. CF_DIB stands for the best image the
// selection offers, turned into a packed DIB; every other target is a format of its own, so text is
// seen and left alone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/clipboard_data.h"
#include "platform/linux/clipboard/selection_model.h"
#include "platform/linux/clipboard/wayland_transport.h"
#include "platform/linux/clipboard/x11_transport.h"

namespace {

// Most selections one pass follows when each replaces the last while it is being read.
constexpr int kMostSelectionsPerPass = 8;

enum class Transport { None, Wayland, X11 };

// NOTE: the seam's operations take no context, as the Windows clipboard is one per session; the
// transport in use and the model live here.
struct LinuxClipboard {
  Transport Kind = Transport::None;
  SelectionModel Model;
};
LinuxClipboard board;

bool Connected() {
  switch (board.Kind) {
    case Transport::Wayland:
      return WaylandConnected();
    case Transport::X11:
      return X11Connected();
    case Transport::None:
      break;
  }
  return false;
}

// Connects again to the display the watch began on, quietly and with a deadline.
bool Reconnect() {
  switch (board.Kind) {
    case Transport::Wayland:
      return ConnectWayland() == WaylandConnectResult::Ok;
    case Transport::X11:
      return ConnectX11() == X11ConnectResult::Ok;
    case Transport::None:
      break;
  }
  return false;
}

bool Pump() { return board.Kind == Transport::Wayland ? PumpWayland() : PumpX11(); }

std::uint64_t CurrentSelection() {
  return board.Kind == Transport::Wayland ? CurrentWaylandSelection().Offer : CurrentX11Selection();
}

Answer ReadTargets(std::uint64_t offer, std::vector<std::string>* targets) {
  if (board.Kind == Transport::X11) return ReadX11Targets(offer, targets);
  WaylandSelection selection = CurrentWaylandSelection();
  if (selection.Offer != offer) return Answer::Superseded;
  targets->swap(selection.MimeTypes);
  return Answer::Complete;
}

Answer ReadTarget(std::uint64_t offer, const std::string& target, std::vector<std::uint8_t>* data) {
  return board.Kind == Transport::Wayland ? ReadWaylandOffer(offer, target, MaxClipboardBytes, data)
                                          : ReadX11Target(offer, target, MaxClipboardBytes, data);
}

bool Clear(std::uint64_t offer) {
  return board.Kind == Transport::Wayland ? ClearWaylandSelection(offer) : ClearX11Selection(offer);
}

// Reads what the current selection offers: its targets, and its best image.
Answer ReadSelection() {
  SelectionModel& model = board.Model;
  NoteSelection(&model, CurrentSelection());
  model.Changed = false;
  model.Listed = Listing{};
  const std::uint64_t offer = model.Current;
  std::vector<std::string> targets;
  if (offer != 0) {
    const Answer end = ReadTargets(offer, &targets);
    if (end == Answer::Silent || end == Answer::Key || end == Answer::Superseded || end == Answer::Broken) return end;
  }
  const int image = ImageTargetIndex(targets);
  Answer read = Answer::Complete;
  std::vector<std::uint8_t> bytes;
  if (image >= 0) {
    read = ReadTarget(offer, targets[static_cast<std::size_t>(image)], &bytes);
    if (read == Answer::Key || read == Answer::Superseded || read == Answer::Broken) return read;
  }
  model.Listed = ListSelection(model, offer, targets, image, read, bytes);
  return Answer::Complete;
}

// Reads the selection, following each newer copy that replaces it while it is read. What could
// not be read (an owner that never listed its targets, a key, a broken link) is read again on a
// later pass.
void Refresh() {
  for (int selections = 0; selections < kMostSelectionsPerPass; ++selections) {
    const Answer end = ReadSelection();
    if (end == Answer::Complete) return;
    if (end != Answer::Superseded) break;
  }
  board.Model.Changed = true;
}

// The line that says why no clipboard could be had, for the part of a Wayland display.
std::string WaylandTrouble(WaylandConnectResult result, const char* name) {
  const std::string quoted = std::string("\"") + name + "\"";
  switch (result) {
    case WaylandConnectResult::NoCompositor:
      return "cannot connect to Wayland display " + quoted;
    case WaylandConnectResult::NoDataControl:
      return "Wayland display " + quoted + " offers no data-control clipboard";
    case WaylandConnectResult::NoSeat:
      return "Wayland display " + quoted + " offers data-control but no seat";
    case WaylandConnectResult::NoAnswer:
      return "Wayland display " + quoted + " does not answer";
    case WaylandConnectResult::Ok:
    case WaylandConnectResult::NotSet:
      break;
  }
  return "";
}

std::string X11Trouble(X11ConnectResult result) {
  const std::string quoted = "\"" + X11DisplayName() + "\"";
  switch (result) {
    case X11ConnectResult::NotSet:
      return "DISPLAY is not set";
    case X11ConnectResult::NoXfixes:
      return "X display " + quoted + " has no XFIXES extension";
    case X11ConnectResult::NoAnswer:
      return "X display " + quoted + " does not answer";
    case X11ConnectResult::Refused:
      return "X display " + quoted + " refused the connection" +
             (X11Refusal().empty() ? std::string() : ": " + X11Refusal());
    case X11ConnectResult::NoServer:
    case X11ConnectResult::Ok:
      break;
  }
  return "cannot open X display " + quoted;
}

}  // namespace

bool ConnectClipboard() {
  // NOTE: libwayland falls back to "wayland-0" when WAYLAND_DISPLAY is unset; a session without it
  // is no Wayland session.
  std::string trouble;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    const WaylandConnectResult result = ConnectWayland();
    if (result == WaylandConnectResult::Ok) {
      board.Kind = Transport::Wayland;
      return true;
    }
    // GNOME offers no data-control: its X11 clipboard, through Xwayland, is the way there.
    trouble = WaylandTrouble(result, wayland) + "; ";
  }
  const X11ConnectResult result = ConnectX11();
  if (result == X11ConnectResult::Ok) {
    board.Kind = Transport::X11;
    return true;
  }
  if (trouble.empty() && result == X11ConnectResult::NotSet) {
    std::fprintf(stderr, "dibsnap: WAYLAND_DISPLAY and DISPLAY are not set\n");
    return false;
  }
  std::fprintf(stderr, "dibsnap: %s%s\n", trouble.c_str(), X11Trouble(result).c_str());
  return false;
}

BOOL OpenClipboard(HWND) {
  SelectionModel& model = board.Model;
  if (model.Open) return FALSE;
  if (!Connected() && !Reconnect()) return FALSE;
  if (!Pump()) return FALSE;
  NoteSelection(&model, CurrentSelection());
  model.Open = true;
  model.ListedThisPass = false;
  return TRUE;
}

UINT EnumClipboardFormats(UINT format) {
  SelectionModel& model = board.Model;
  if (!model.Open) return 0;
  if (format == 0 && model.Changed) Refresh();
  model.ListedThisPass = true;
  return NextFormat(model, format);
}

HANDLE GetClipboardData(UINT format) {
  if (!board.Model.Open || format != CF_DIB) return nullptr;
  return TakeImage(&board.Model);
}

BOOL EmptyClipboard() {
  SelectionModel& model = board.Model;
  if (!model.Open) return FALSE;
  ReleaseBlock(&model);
  if (!model.ListedThisPass) {
    // The start-up clearing empties whatever is there. What it discards is read first, so that it
    // is not taken when a clipboard manager puts it back.
    Refresh();
    NoteDiscarded(&model);
    Clear(0);
  } else {
    // Only the selection that was read is emptied: a newer copy stays for the next pass.
    Pump();
    NoteSelection(&model, CurrentSelection());
    if (!MayEmpty(model) || !Clear(model.Listed.Offer)) return FALSE;
  }
  ForgetListing(&model);
  return TRUE;
}

BOOL CloseClipboard() {
  SelectionModel& model = board.Model;
  if (!model.Open) return FALSE;
  ReleaseBlock(&model);
  model.Open = false;
  model.ListedThisPass = false;
  return TRUE;
}

LPVOID GlobalLock(HGLOBAL memory) { return IsBlock(board.Model, memory) ? board.Model.Block.data() : nullptr; }

BOOL GlobalUnlock(HGLOBAL memory) { return IsBlock(board.Model, memory) ? TRUE : FALSE; }

SIZE_T GlobalSize(HGLOBAL memory) { return IsBlock(board.Model, memory) ? board.Model.Block.size() : 0; }
