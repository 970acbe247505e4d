// The clipboard seam on Linux: the selection model fed by the transport the desktop offers, the
// Wayland compositor's data-control protocol or the X server. CF_DIB stands for the best image the
// selection offers, turned into a packed DIB; every other target is a format of its own, so text is
// seen and left alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/clipboard_data.h"
#include "platform/linux/clipboard/selection_model.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/terminal/wait.h"

namespace {

// Most selections one pass follows when each replaces the last while it is being read.
constexpr int kMostSelectionsPerPass = 8;

// NOTE: the seam's operations take no context, as the Windows clipboard is one per session; the
// transport chosen at connect, the model and the seam's own state of a pass live here.
struct LinuxClipboard {
  const TransportOps* Transport = nullptr;
  SelectionModel Model;
  bool Open = false;
  bool WalkedThisPass = false;  // the formats were walked: an emptying is the watch's, after a take
  DibBytes Block;               // the CF_DIB block handed out
  bool BlockLive = false;
  // When a pass last looked at the clipboard (opened it); the next pass begins no sooner than
  // MinPassGapMs after that.
  std::int64_t LastLookMs = INT64_MIN;
  SelectionReport LastSeen;  // the selection as the transport last reported it while connected
  bool HandedOut = false;       // this pass handed the image out and has not emptied the clipboard
  // What the model knew of the pictures read before that: a picture whose save failed stays on
  // the clipboard, so it is not one taken.
  PicturesRead Before;
};
LinuxClipboard board;

bool Connected() { return board.Transport != nullptr && board.Transport->Connected(); }

void ReleaseBlock() {
  board.BlockLive = false;
  DibBytes().swap(board.Block);
}

bool IsBlock(HGLOBAL memory) { return board.BlockLive && memory == &board.Block; }

// The selection the transport reports now, kept as the last one seen while the link is up.
SelectionReport CurrentSelection() {
  const SelectionReport now = board.Transport->Current();
  if (board.Transport->Connected()) board.LastSeen = now;
  return now;
}

// Notes the selection the transport reports now in the model, while the link is up: with it
// broken, the model keeps the selection seen last.
void NoteCurrentSelection() {
  if (board.Transport->Connected()) NoteSelection(&board.Model, CurrentSelection());
}

// Reads what selection, the current one, offers: its targets, and its best image.
Answer ReadSelection(const SelectionReport& selection) {
  SelectionModel& model = board.Model;
  const TransportOps& transport = *board.Transport;
  model.Unread = false;
  model.ReadAgain = false;
  model.Content = SelectionContent{};
  const std::uint64_t offer = selection.Id;
  std::vector<std::string> targets;
  if (offer != 0) {
    const Answer end = transport.ListTargets(offer, &targets);
    if (ReadAgainLater(end, false)) return end;
  }
  const int image = ImageTargetIndex(targets);
  Answer read = Answer::Complete;
  std::vector<std::uint8_t> bytes;
  if (image >= 0) {
    read = transport.ReadBytes(offer, targets[static_cast<std::size_t>(image)], MaxClipboardBytes, &bytes);
    if (ReadAgainLater(read, true)) return read;
  }
  KeepContent(&model, ContentOf(model, selection, targets, image, read, bytes));
  if (offer != 0 && transport.Known != nullptr) transport.Known(offer);
  // The capture whose emptying the broken link stopped, found again: emptied now.
  if (SettleEmptyingOwed(&model) && transport.Clear(offer)) ForgetContent(&model);
  return Answer::Complete;
}

// Reads the current selection, following each newer copy that replaces it while it is read. What
// could not be read (ReadAgainLater: an owner that did not list its targets, a key, a broken link)
// is read again on a later pass.
void Refresh() {
  for (int selections = 0; selections < kMostSelectionsPerPass; ++selections) {
    NoteCurrentSelection();
    const Answer end = ReadSelection(board.Model.Current);
    if (end == Answer::Complete) return;
    if (end != Answer::Superseded) break;
  }
  board.Model.ReadAgain = true;
}

// Empties the clipboard if it still holds the selection that was read: a newer copy stays for the
// next pass.
bool EmptyRead() {
  SelectionModel& model = board.Model;
  const TransportOps& transport = *board.Transport;
  if (transport.Pump()) NoteSelection(&model, CurrentSelection());
  if (!MayEmpty(model) || !transport.Clear(model.Content.Offer)) {
    // NOTE: the link broke before the selection read was emptied: the selection it finds when it
    // comes back may be that one still, to be emptied then (SettleEmptyingOwed).
    if (!transport.Connected() && model.Content.Identified) model.EmptyingOwed = true;
    return false;
  }
  model.EmptyingOwed = false;
  ForgetContent(&model);
  return true;
}

}  // namespace

bool ConnectClipboard() {
  board = LinuxClipboard{};
  // NOTE: a transport that cannot start hands on to the next (GNOME's Wayland offers no
  // data-control: its X11 clipboard, through Xwayland, is the way there). Those before the first
  // one whose display the environment names are no part of this session and say nothing; when none
  // is named, the line names every variable.
  std::string why;
  std::string unset;
  int unsetCount = 0;
  for (const TransportOps* transport : Transports()) {
    std::string trouble;
    switch (transport->Connect(&trouble)) {
      case ConnectEnd::Connected:
        board.Transport = transport;
        return true;
      case ConnectEnd::Unset:
        unset += (unsetCount++ == 0 ? "" : " and ") + trouble;
        if (why.empty()) continue;
        trouble += " is not set";
        break;
      case ConnectEnd::Failed:
        break;
    }
    why += (why.empty() ? "" : "; ") + trouble;
  }
  if (why.empty()) why = unset + (unsetCount == 1 ? " is not set" : " are not set");
  std::fprintf(stderr, "dibsnap: %s\n", why.c_str());
  return false;
}

const TransportOps* ConnectedTransport() { return board.Transport; }

namespace {

// When the pass after a sleep that began at sleepStartMs begins, for a clipboard that changed at
// newsMs: at once, but no sooner than MinPassGapMs after the last pass looked at the clipboard
// (lastLookMs) and never later than intervalMs after the sleep began; without news (-1) after
// intervalMs.
std::int64_t PassStartMs(std::int64_t lastLookMs, std::int64_t sleepStartMs, std::int64_t intervalMs,
                         std::int64_t newsMs) {
  const std::int64_t latest = sleepStartMs + intervalMs;
  if (newsMs < 0) return latest;
  const std::int64_t paced = lastLookMs == INT64_MIN ? newsMs : lastLookMs + std::min(MinPassGapMs, intervalMs);
  return std::min(latest, std::max(newsMs, paced));
}

// Whether the clipboard holds a selection no pass has read yet: one the transport reports beside
// the one the model knows, or one the model has noted and not read (a copy made while the last
// capture was being saved, seen as that pass emptied the clipboard).
bool HasNews() {
  const SelectionReport now = CurrentSelection();
  if (now.Id == 0) return false;
  return now.Id != board.Model.Current.Id || board.Model.Unread;
}

}  // namespace

// NOTE: the wait between passes ends as soon as the display reports a new selection, so that a
// copy is read while its owner still has it (a screenshot tool that copies and exits, a fast hand
// copying several times a second); a key ends it too. A copy made while the last capture was
// being saved is news already: the next pass begins as soon as the pacing allows, which counts
// from the last look at the clipboard, so a save longer than the gap is no wait at all. The watch
// loop itself is the same as on every platform.
void Sleep(DWORD milliseconds) {
  const std::int64_t start = NowMs();
  const std::int64_t latest = start + milliseconds;
  std::int64_t news = -1;
  while (news < 0 && Connected()) {
    if (HasNews()) {
      news = NowMs();
      break;
    }
    const WaitEnd end = board.Transport->Wait(latest);
    if (end == WaitEnd::Key || end == WaitEnd::Deadline) return;
  }
  WaitFor key{-1, 0, -1, true};
  WaitUntil(&key, PassStartMs(board.LastLookMs, start, milliseconds, news));
}

BOOL OpenClipboard(HWND) {
  if (board.Open || board.Transport == nullptr) return FALSE;
  const TransportOps& transport = *board.Transport;
  std::string trouble;
  if (!transport.Connected()) {
    // NOTE: what the model knows stays as it was when the link broke: the selection found when it
    // comes back may be that one.
    NoteLinkBroke(&board.Model, board.LastSeen);
    if (transport.Connect(&trouble) != ConnectEnd::Connected) return FALSE;
  }
  if (!transport.Pump()) return FALSE;
  NoteSelection(&board.Model, CurrentSelection());
  board.LastLookMs = NowMs();
  board.Open = true;
  board.WalkedThisPass = false;
  return TRUE;
}

UINT EnumClipboardFormats(UINT format) {
  SelectionModel& model = board.Model;
  if (!board.Open) return 0;
  if (format == 0 && ToRead(model)) {
    Refresh();
    // The same copy handed over to a new owner is emptied as the copy was, and written no more.
    if (!ToRead(model) && model.Content.Again == Repeat::HandOver) EmptyRead();
  }
  board.WalkedThisPass = true;
  return NextFormat(model, format);
}

HANDLE GetClipboardData(UINT format) {
  if (!board.Open || format != CF_DIB) return nullptr;
  ReleaseBlock();
  const SelectionModel& model = board.Model;
  const PicturesRead before = model.Pictures;
  if (!TakeImage(&board.Model, &board.Block)) return nullptr;
  if (!board.HandedOut) board.Before = before;
  board.HandedOut = true;
  if (board.Block.empty()) return nullptr;
  board.BlockLive = true;
  return &board.Block;
}

BOOL EmptyClipboard() {
  SelectionModel& model = board.Model;
  if (!board.Open) return FALSE;
  const TransportOps& transport = *board.Transport;
  ReleaseBlock();
  board.HandedOut = false;  // the watch empties after a capture it does not keep
  if (!board.WalkedThisPass) {
    // The start-up clearing empties the selection there at the start. What it discards is read
    // first, so that it is not taken when a clipboard manager puts it back.
    // NOTE: a newer copy that replaces it meanwhile is the user's: the read ends at once, and that
    // copy is left for the watch, unread here and not emptied. With no selection there is nothing
    // to empty; weston's X11 bridge crashes on an emptying of a CLIPBOARD nobody owns. With the
    // link broken meanwhile nothing is discarded: what is found when it comes back is told by what
    // was read (NoteLinkBroke).
    const SelectionReport start = model.Current;
    if (start.Id == 0) return TRUE;
    const Answer read = ReadSelection(start);
    if (!transport.Connected()) return FALSE;
    if (read == Answer::Complete) NoteDiscarded(&model);
    transport.Clear(start.Id);
    if (transport.Pump()) NoteSelection(&model, CurrentSelection());
    ForgetContent(&model);
    return TRUE;
  }
  // Only the selection that was read is emptied.
  return EmptyRead() ? TRUE : FALSE;
}

BOOL CloseClipboard() {
  if (!board.Open) return FALSE;
  ReleaseBlock();
  if (board.HandedOut) {
    // The image was taken but left on the clipboard (its save failed): it is not the last picture,
    // so the same picture copied again is a copy, not one put back.
    SelectionModel& model = board.Model;
    model.Pictures = std::move(board.Before);
    board.HandedOut = false;
  }
  board.Open = false;
  board.WalkedThisPass = false;
  return TRUE;
}

// NOTE: Windows counts every change of the clipboard; the transport's count of selections stands
// for it, so every copy, the same picture copied again too, gives a new number. While the clipboard
// is open the number is that of the selection read, whatever has been copied since.
DWORD GetClipboardSequenceNumber() {
  if (board.Open) return static_cast<DWORD>(board.Model.Content.Ordinal);
  if (!Connected() || !board.Transport->Pump()) return 0;
  return static_cast<DWORD>(board.Transport->Current().Ordinal);
}

LPVOID GlobalLock(HGLOBAL memory) { return IsBlock(memory) ? board.Block.data() : nullptr; }

BOOL GlobalUnlock(HGLOBAL memory) { return IsBlock(memory) ? TRUE : FALSE; }

SIZE_T GlobalSize(HGLOBAL memory) { return IsBlock(memory) ? board.Block.size() : 0; }
