// The X11 transport: the CLIPBOARD selection read over xcb, with XFixes telling when its owner
// changes.
#include "platform/linux/clipboard/x11_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/incr.h"
#include "platform/linux/clipboard/selection_ledger.h"
#include "platform/linux/clipboard/x11_manager.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/wait.h"

namespace {

// Most bytes of a TARGETS answer read: 4096 targets.
constexpr std::size_t kTargetsLimit = 16 * 1024;
// Most times an emptying the server ignored is asked again.
constexpr int kMostEmptyingAttempts = 4;
// Most transfer windows kept after their transfers were given up.
constexpr std::size_t kMostRetiredWindows = 8;

enum AtomName {
  kClipboard,
  kTargets,
  kIncr,
  kMultiple,
  kTimestamp,
  kSaveTargets,
  kProperty,
  kClipboardManager,
  kManager,
  kNull,
  kWindowManager,
  kAtomCount
};
constexpr const char* kAtomNames[kAtomCount] = {"CLIPBOARD",    "TARGETS",           "INCR",
                                                "MULTIPLE",     "TIMESTAMP",         "SAVE_TARGETS",
                                                "DIBSNAP_SELECTION", "CLIPBOARD_MANAGER", "MANAGER",
                                                "NULL",         "WM_S0"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply or event from libxcb, freed on every way out.
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// The selection as this client knows it: its owner, and a time that names it to the server.
struct Selection {
  xcb_window_t Owner = XCB_NONE;
  // NOTE: Exact: the selection's own time, as XFixes reported it. Otherwise the server's time
  // taken once XFixes reported every change: no later than the selection's own time and earlier
  // than that of any copy made after it.
  xcb_timestamp_t Time = 0;
  bool Exact = false;
};

struct X11Clipboard {
  std::string DisplayName;
  std::string Refusal;  // the server's reason, when it refused the last connection
  xcb_connection_t* Connection = nullptr;
  xcb_window_t Window = XCB_NONE;          // XFixes events and the server's time come here
  xcb_window_t TransferWindow = XCB_NONE;  // owners answer here
  std::deque<xcb_window_t> RetiredWindows;  // given-up transfers, left alone
  xcb_atom_t Atoms[kAtomCount] = {};
  std::uint8_t SelectionEvent = 0;  // the response type of XFixes' SelectionNotify
  std::unordered_map<xcb_atom_t, std::string> Names;  // of every atom named so far

  Selection Current;             // as XFixes last reported it
  xcb_window_t ManagerOwner = XCB_NONE;  // of CLIPBOARD_MANAGER, likewise
  // NOTE: dibsnap empties the clipboard by owning it with nothing on it (see OwnEmptySelection);
  // the time it became the owner, as XFixes reported it, while it is.
  xcb_timestamp_t OwnedSince = 0;
  std::uint64_t Generation = 1;  // counts the selections seen; names the current one
  // NOTE: on the server's clock, which wraps: its differences are right modulo 2^32.
  SelectionLedger<xcb_timestamp_t> Ledger;  // our own empty ownership counts as no owner
  // The latest server time learnt (from an event), and the monotonic time it was learnt at: the
  // ledger's times carried over a break are turned into monotonic ones by them.
  xcb_timestamp_t ServerTimeSeen = 0;
  std::int64_t ServerTimeSeenMs = -1;
  std::unordered_map<std::string, xcb_atom_t> Targets;  // of the targets read last, by name

  // Connected beside a Wayland capture: the compositor's Xwayland, whose clipboard only follows
  // the Wayland one's emptying where dibsnap makes it; never its clipboard manager.
  bool Beside = false;
  X11Manager Manager;          // dibsnap as the clipboard manager, while nobody else is
  std::uint64_t Read = 0;      // the generation of the selection the seam has read last
  // Since when the owner of the selection named PendingGeneration has been answering Pending.
  std::uint64_t PendingGeneration = 0;
  std::int64_t PendingSinceMs = 0;
};

// NOTE: the transport's operations take no context, as the clipboard is one per session; the
// connection and what it knows live here.
X11Clipboard clip;

// Notes that the server's clock read time at this moment.
void NoteServerTime(xcb_timestamp_t time) {
  clip.ServerTimeSeen = time;
  clip.ServerTimeSeenMs = NowMs();
}

// Drops the connection and everything learnt over it, but for what the ledger carries over a
// break: since when the clipboard has been empty, on the monotonic clock.
void Disconnect() {
  if (clip.Connection != nullptr && clip.Window != XCB_NONE) {
    const std::int64_t now = NowMs();
    std::int64_t emptySince = now;
    if (clip.Ledger.EmptyKnown && clip.ServerTimeSeenMs >= 0) {
      const auto before = static_cast<std::int32_t>(clip.ServerTimeSeen - clip.Ledger.EmptySince);
      emptySince = clip.ServerTimeSeenMs - std::max<std::int64_t>(before, 0);
    }
    NoteBreak(&clip.Ledger, now, emptySince);
  }
  CutOnStop(-1);
  if (clip.Connection != nullptr) xcb_disconnect(clip.Connection);
  clip.Connection = nullptr;
  clip.Window = XCB_NONE;
  clip.TransferWindow = XCB_NONE;
  clip.RetiredWindows.clear();
  clip.SelectionEvent = 0;
  clip.Names.clear();
  clip.Targets.clear();
  clip.Current = Selection{};
  clip.ServerTimeSeenMs = -1;
  clip.ManagerOwner = XCB_NONE;
  ForgetManager(&clip.Manager);
  ++clip.Generation;
}

xcb_window_t MakeWindow(xcb_window_t parent) {
  const xcb_window_t window = xcb_generate_id(clip.Connection);
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(clip.Connection, 0, window, parent, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  return window;
}

// Gives up the transfer window after a transfer that did not end cleanly: the owner's late replies
// and chunks go to it, never into a later transfer. Its property is left alone, so an INCR owner
// is not asked for more.
void RetireTransferWindow() {
  if (clip.Connection == nullptr || clip.TransferWindow == XCB_NONE) return;
  clip.RetiredWindows.push_back(clip.TransferWindow);
  while (clip.RetiredWindows.size() > kMostRetiredWindows) {
    xcb_destroy_window(clip.Connection, clip.RetiredWindows.front());
    clip.RetiredWindows.pop_front();
  }
  clip.TransferWindow = MakeWindow(clip.Window);
}

// Destroys the windows of given-up transfers once their owner has lost the selection.
void ForgetRetiredWindows() {
  for (xcb_window_t window : clip.RetiredWindows) xcb_destroy_window(clip.Connection, window);
  clip.RetiredWindows.clear();
}

// Waits until the connection has bytes to read or the deadline passes. With watchKey, a key
// waiting on the terminal ends the wait too.
WaitEnd WaitReadable(std::int64_t deadlineMs, bool watchKey) {
  if (xcb_connection_has_error(clip.Connection)) return WaitEnd::Broken;
  WaitFor what{xcb_get_file_descriptor(clip.Connection), POLLIN, -1, watchKey};
  return WaitUntil(&what, deadlineMs);
}

// The reply to request sequence, or nullptr when the server answered with an error, the link broke
// or the deadline passed.
void* AwaitReply(unsigned int sequence, std::int64_t deadlineMs) {
  xcb_flush(clip.Connection);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(clip.Connection, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    if (WaitReadable(deadlineMs, false) != WaitEnd::Ready) {
      xcb_discard_reply(clip.Connection, sequence);
      return nullptr;
    }
  }
}

template <typename Reply, typename Cookie>
XcbPtr<Reply> Await(Cookie cookie, std::int64_t deadlineMs) {
  return XcbPtr<Reply>(static_cast<Reply*>(AwaitReply(cookie.sequence, deadlineMs)));
}

// Notes that the selection's owner became owner at server time now: how long the clipboard had
// been empty before an owner came. Our own ownership is an empty clipboard, emptied by us.
void NoteOwner(xcb_window_t owner, xcb_timestamp_t now) {
  const bool ours = owner != XCB_NONE && owner == clip.Window;
  NoteSelectionChange(&clip.Ledger, now, owner == XCB_NONE || ours, ours);
}

// Whether dibsnap's own window owns the empty clipboard, as XFixes last reported it.
bool OwnsEmptySelection() { return clip.Window != XCB_NONE && clip.Current.Owner == clip.Window; }

// Answers a request for the clipboard that dibsnap owns empty: TARGETS lists TARGETS and TIMESTAMP,
// TIMESTAMP is the time it became the owner, and everything else is refused, as is a request that
// names a time before that or another selection.
void AnswerSelectionRequest(const xcb_selection_request_event_t& request) {
  xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;  // an old client
  const bool ours = OwnsEmptySelection() && request.owner == clip.Window &&
                    request.selection == clip.Atoms[kClipboard] &&
                    (request.time == XCB_CURRENT_TIME || request.time >= clip.OwnedSince);
  if (ours && request.target == clip.Atoms[kTargets]) {
    const xcb_atom_t targets[] = {clip.Atoms[kTargets], clip.Atoms[kTimestamp]};
    xcb_change_property(clip.Connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                        targets);
  } else if (ours && request.target == clip.Atoms[kTimestamp]) {
    xcb_change_property(clip.Connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                        &clip.OwnedSince);
  } else {
    property = XCB_NONE;
  }
  NotifyRequestor(clip.Connection, request, property);
}

// Notes what an event says about the selection and answers requests for the clipboard dibsnap
// owns; nothing else matters outside a transfer.
void NoteEvent(const xcb_generic_event_t* event) {
  if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
    const auto& request = *reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (IsManagerRequest(clip.Manager, request)) {
      const std::uint64_t selection = clip.Generation;
      const bool nothingToRead = clip.Current.Owner == XCB_NONE || OwnsEmptySelection() || clip.Read == selection;
      AnswerManagerRequest(&clip.Manager, request, selection, nothingToRead, NowMs());
    } else {
      AnswerSelectionRequest(request);
    }
    return;
  }
  if (clip.SelectionEvent == 0 || (event->response_type & 0x7f) != clip.SelectionEvent) return;
  const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
  if (notify->selection == clip.Atoms[kClipboardManager]) {
    clip.ManagerOwner = notify->owner;
    NoteManagerOwner(&clip.Manager, notify->owner, notify->selection_timestamp, notify->timestamp);
    return;
  }
  if (notify->selection != clip.Atoms[kClipboard]) return;
  if (notify->owner != clip.Current.Owner) ForgetRetiredWindows();
  if (notify->owner == clip.Window && notify->owner != XCB_NONE) clip.OwnedSince = notify->selection_timestamp;
  NoteServerTime(notify->timestamp);
  NoteOwner(notify->owner, notify->timestamp);
  clip.Current = Selection{notify->owner, notify->selection_timestamp, true};
  ++clip.Generation;
  // A program handing over a selection that is replaced has nothing left to wait for.
  SettleHandOvers(&clip.Manager, clip.Generation, clip.Read, NowMs());
}

void DrainEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(clip.Connection)) {
    NoteEvent(event);
    std::free(event);
  }
}

// The next event into event, unless the deadline passes, the link breaks or (with watchKey) a key
// is pressed first.
WaitEnd NextEvent(std::int64_t deadlineMs, bool watchKey, XcbPtr<xcb_generic_event_t>* event) {
  xcb_flush(clip.Connection);
  for (;;) {
    if (xcb_generic_event_t* next = xcb_poll_for_event(clip.Connection)) {
      event->reset(next);
      return WaitEnd::Ready;
    }
    const WaitEnd end = WaitReadable(deadlineMs, watchKey);
    if (end != WaitEnd::Ready) return end;
  }
}

// The server's time now: the time of the PropertyNotify that an empty append to our own window
// brings. False when the server does not answer in time.
bool ServerTime(std::int64_t deadlineMs, xcb_timestamp_t* time) {
  xcb_change_property(clip.Connection, XCB_PROP_MODE_APPEND, clip.Window, clip.Atoms[kProperty], XCB_ATOM_INTEGER,
                      32, 0, nullptr);
  for (;;) {
    XcbPtr<xcb_generic_event_t> event;
    if (NextEvent(deadlineMs, false, &event) != WaitEnd::Ready) return false;
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (notify->window == clip.Window && notify->atom == clip.Atoms[kProperty]) {
        *time = notify->time;
        NoteServerTime(notify->time);
        return true;
      }
    }
    NoteEvent(event.get());
  }
}

// Finds the root window of screen number screen.
bool FindRoot(int screen, xcb_window_t* root) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(clip.Connection));
  for (int i = 0; i < screen && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return false;
  *root = screens.data->root;
  return true;
}

// Names the atoms of kAtomNames by the deadline.
// NOTE: libxcb fetches extension data with a wait of its own; asking for XFixes' along with the
// atoms means the answer is in by the time their replies are, so that wait never blocks.
bool InternAtoms(std::int64_t deadlineMs) {
  xcb_prefetch_extension_data(clip.Connection, &xcb_xfixes_id);
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(clip.Connection, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  bool known = true;
  for (int i = 0; i < kAtomCount; ++i) {
    auto reply = Await<xcb_intern_atom_reply_t>(cookies[i], deadlineMs);
    known = known && reply != nullptr;
    if (reply != nullptr) clip.Atoms[i] = reply->atom;
  }
  return known;
}

// Starts XFixes: the extension is there, speaks version 5, and its selection events are known.
bool StartXfixes(std::int64_t deadlineMs) {
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(clip.Connection, &xcb_xfixes_id);
  if (xfixes == nullptr || !xfixes->present) return false;
  if (Await<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(clip.Connection, 5, 0), deadlineMs) == nullptr) {
    return false;
  }
  clip.SelectionEvent = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  return true;
}

// Makes our windows under root, has XFixes report every change of the selection's owner and of
// the clipboard manager to them, and learns both owners now, the selection's with a time that names
// it; false when the server does not answer.
bool WatchSelection(xcb_window_t root, std::int64_t deadlineMs) {
  clip.Window = MakeWindow(root);
  clip.TransferWindow = MakeWindow(clip.Window);
  const xcb_window_t managerWindow = MakeWindow(root);
  for (const AtomName watched : {kClipboard, kClipboardManager}) {
    xcb_xfixes_select_selection_input(clip.Connection, clip.Window, clip.Atoms[watched],
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }
  const auto managerCookie = xcb_get_selection_owner(clip.Connection, clip.Atoms[kClipboardManager]);
  auto owner = Await<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner(clip.Connection, clip.Atoms[kClipboard]), deadlineMs);
  auto manager = Await<xcb_get_selection_owner_reply_t>(managerCookie, deadlineMs);
  if (owner == nullptr || manager == nullptr) return false;
  // The server's reports of a newer manager are handled while its time is asked for.
  clip.ManagerOwner = manager->owner;
  xcb_timestamp_t now = 0;
  if (!ServerTime(deadlineMs, &now)) return false;
  ManagerAtoms atoms;
  atoms.ClipboardManager = clip.Atoms[kClipboardManager];
  atoms.SaveTargets = clip.Atoms[kSaveTargets];
  atoms.Targets = clip.Atoms[kTargets];
  atoms.Timestamp = clip.Atoms[kTimestamp];
  atoms.Manager = clip.Atoms[kManager];
  atoms.Null = clip.Atoms[kNull];
  // NOTE: the manager starts from the newest owner known, reports handled while the time was asked
  // for included.
  if (!clip.Beside) StartManager(&clip.Manager, clip.Connection, root, managerWindow, atoms, clip.ManagerOwner, now);
  // NOTE: an event that came while asking is newer than what the owner reply said.
  if (!clip.Current.Exact) {
    clip.Current = Selection{owner->owner, now, false};
    NoteConnected(&clip.Ledger, now, NowMs(), owner->owner == XCB_NONE);
  } else {
    clip.Ledger.EverConnected = true;
    clip.Ledger.EmptyFromAtBreakMs = -1;
  }
  ++clip.Generation;
  return true;
}

// Connects to DisplayName: the server's setup within the deadline, then its root window, the
// atoms, XFixes, our windows and the selection's owner.
X11ConnectResult Connect() {
  Disconnect();
  clip.Refusal.clear();
  const std::int64_t deadline = NowMs() + ServerWaitMs;
  int screen = 0;
  const X11ConnectResult opened = OpenDisplay(clip.DisplayName, deadline, &clip.Connection, &screen, &clip.Refusal);
  if (opened != X11ConnectResult::Ok) return opened;
  xcb_window_t root = XCB_NONE;
  X11ConnectResult result = X11ConnectResult::Ok;
  if (!FindRoot(screen, &root)) {
    result = X11ConnectResult::NoServer;
  } else if (!InternAtoms(deadline)) {
    result = X11ConnectResult::NoAnswer;
  } else if (!StartXfixes(deadline)) {
    result = X11ConnectResult::NoXfixes;
  } else if (!WatchSelection(root, deadline)) {
    result = X11ConnectResult::NoAnswer;
  }
  if (result != X11ConnectResult::Ok) {
    Disconnect();
  } else if (!clip.Beside) {
    // NOTE: stopped, dibsnap would hold up every program that asks the clipboard it owns empty, and
    // every program handing its clipboard to the manager as it exits: a stop ends the connection,
    // which is made anew once dibsnap continues.
    CutOnStop(xcb_get_file_descriptor(clip.Connection));
  }
  return result;
}

// A property of the transfer window as read, and the reply that holds its bytes.
struct PropertyRead {
  XcbPtr<xcb_get_property_reply_t> Reply;
  PropertyValue Value;
};

// Reads up to units 4-byte units of the transfer window's property, deleting it when deleteIt and
// it was read whole; false when the server does not answer in time.
bool ReadProperty(bool deleteIt, std::uint32_t units, PropertyRead* read) {
  read->Reply = Await<xcb_get_property_reply_t>(
      xcb_get_property(clip.Connection, deleteIt ? 1 : 0, clip.TransferWindow, clip.Atoms[kProperty],
                       XCB_GET_PROPERTY_TYPE_ANY, 0, units),
      NowMs() + ServerWaitMs);
  if (read->Reply == nullptr) return false;
  const xcb_get_property_reply_t& reply = *read->Reply;
  PropertyValue& value = read->Value;
  value.Exists = reply.type != XCB_NONE;
  value.Type = reply.type;
  value.Format = reply.format;
  value.Bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(read->Reply.get()));
  // NOTE: the size the header claims is held to the bytes the reply really carries.
  const std::uint64_t claimed = std::uint64_t{reply.value_len} * (reply.format / 8);
  value.Size = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, std::uint64_t{reply.length} * 4));
  value.BytesAfter = reply.bytes_after;
  return true;
}

Answer EndOfWait(WaitEnd end, Answer atDeadline) {
  switch (end) {
    case WaitEnd::Key:
      return Answer::Key;
    case WaitEnd::Deadline:
      return atDeadline;
    case WaitEnd::Broken:
    case WaitEnd::Ready:
      break;
  }
  return Answer::Broken;
}

// Waits for the next event that is not about the selection; Superseded when one says that the
// selection changed from the one named generation.
Answer NextTransferEvent(std::uint64_t generation, std::int64_t deadlineMs, Answer atDeadline,
                         XcbPtr<xcb_generic_event_t>* event) {
  for (;;) {
    const WaitEnd end = NextEvent(deadlineMs, true, event);
    if (end != WaitEnd::Ready) return EndOfWait(end, atDeadline);
    NoteEvent(event->get());
    if (clip.Generation != generation) return Answer::Superseded;
    if (((*event)->response_type & 0x7f) != clip.SelectionEvent || clip.SelectionEvent == 0) return Answer::Complete;
  }
}

// Whether the selection's owner is a clipboard manager other than dibsnap (the owner of
// CLIPBOARD_MANAGER, as XFixes last reported it).
// NOTE: a GTK program that exits hands its clipboard to the manager (SAVE_TARGETS): the manager
// takes the selection as soon as it has asked for the program's formats, and refuses them until
// their transfers are in. Only then does it tell the program, which waits up to 10 s for that
// before it exits; the manager's selection emptied meanwhile makes it give up the save without
// telling the program, so the program hangs, and the image is lost.
bool OwnerIsClipboardManager() {
  const xcb_window_t manager = OtherManager(clip.Manager);
  return manager != XCB_NONE && manager == clip.Current.Owner;
}

// Pending while the clipboard manager owns the selection and is still saving a program's
// clipboard, for PendingMostMs from the first Pending of this selection; Failed after that.
Answer PendingOrFailed() {
  const std::int64_t now = NowMs();
  if (clip.PendingGeneration != clip.Generation) {
    clip.PendingGeneration = clip.Generation;
    clip.PendingSinceMs = now;
  }
  return now - clip.PendingSinceMs < PendingMostMs ? Answer::Pending : Answer::Failed;
}

// Waits for the owner's SelectionNotify for target, within FirstReplyMs: Complete with the property
// it names (XCB_NONE when it refused) in *answered; otherwise how the wait ended, the transfer
// window given up.
Answer AwaitOwnerReply(std::uint64_t generation, xcb_atom_t target, xcb_atom_t* answered) {
  const std::int64_t replyDeadline = NowMs() + FirstReplyMs;
  for (;;) {
    XcbPtr<xcb_generic_event_t> event;
    const Answer end = NextTransferEvent(generation, replyDeadline, Answer::Silent, &event);
    if (end != Answer::Complete) {
      RetireTransferWindow();
      return end;
    }
    if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
    if (notify->requestor == clip.TransferWindow && notify->selection == clip.Atoms[kClipboard] &&
        notify->target == target) {
      *answered = notify->property;
      return Answer::Complete;
    }
  }
}

// Reads the INCR chunks of transfer as the owner puts them, each within the transfer's deadline,
// until it is no longer Receiving: Complete then, or how a wait or a read ended first.
Answer ReceiveChunks(std::uint64_t generation, TransferClock* clock, Transfer* transfer) {
  const xcb_window_t window = clip.TransferWindow;
  const xcb_atom_t property = clip.Atoms[kProperty];
  while (transfer->Status == TransferStatus::Receiving) {
    XcbPtr<xcb_generic_event_t> event;
    const Answer end = NextTransferEvent(generation, TransferDeadline(*clock), Answer::Failed, &event);
    if (end != Answer::Complete) return end;
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window != window || notify->atom != property || notify->state != XCB_PROPERTY_NEW_VALUE) continue;
    PropertyRead chunk;
    if (!ReadProperty(true, NextChunkUnits(*transfer), &chunk)) return Answer::Broken;
    AddIncrChunk(transfer, chunk.Value);
    if (chunk.Value.Exists) NoteProgress(clock, NowMs());
  }
  return Answer::Complete;
}

// Gives up a transfer that did not complete, whose last wait or read ended with end: what that
// comes to.
Answer GiveUpTransfer(Answer end, const TransferClock& clock, Transfer* transfer) {
  // NOTE: the chunk left in the property stays there: deleting it would ask the owner for the next
  // one, which would then come into nothing of ours.
  RetireTransferWindow();
  const bool stalled = end == Answer::Failed && NowMs() - clock.ProgressMs >= TransferQuietMs;
  transfer->Status = TransferStatus::Failed;
  std::vector<std::uint8_t>().swap(transfer->Data);
  // NOTE: a clipboard manager that answers while it is still saving a program's clipboard sends the
  // rest once that is in: read again, nothing emptied. Any other owner that stalls failed; a
  // program that stalls because it is handing its clipboard over to the manager has the manager
  // take the selection after that, with the picture, at a later time than the emptying's.
  if (stalled && OwnerIsClipboardManager()) return PendingOrFailed();
  return end == Answer::Complete ? Answer::Failed : end;
}

// Asks the owner of the selection for target and reads its answer into transfer, following INCR.
// The owner has FirstReplyMs to reply, TransferQuietMs between chunks and TransferTotalMs for the
// whole transfer; it may send at most limit bytes. A key press or a newer copy ends every wait.
Answer Convert(xcb_atom_t target, std::size_t limit, Transfer* transfer) {
  const std::uint64_t generation = clip.Generation;
  const xcb_atom_t property = clip.Atoms[kProperty];
  // NOTE: the selection's own time, so that an owner that took the selection since refuses
  // rather than answering for a listing that was not its own.
  xcb_convert_selection(clip.Connection, clip.TransferWindow, clip.Atoms[kClipboard], target, property,
                        clip.Current.Time);
  xcb_atom_t answered = XCB_NONE;
  const Answer reply = AwaitOwnerReply(generation, target, &answered);
  if (reply != Answer::Complete) return reply;
  if (answered != property) return Answer::Refused;  // refused, or put where it was not asked

  TransferClock clock = StartTransferClock(NowMs());
  {
    PropertyRead first;
    if (!ReadProperty(false, ReadUnits(limit), &first)) return Answer::Broken;
    *transfer = BeginTransfer(first.Value, clip.Atoms[kIncr], limit);
  }
  if (transfer->Status == TransferStatus::Failed) {
    RetireTransferWindow();
    return Answer::Failed;
  }
  // Done with the value, or, for INCR, ready for the first chunk.
  xcb_delete_property(clip.Connection, clip.TransferWindow, property);
  const Answer end = ReceiveChunks(generation, &clock, transfer);
  if (transfer->Status != TransferStatus::Complete) return GiveUpTransfer(end, clock, transfer);
  return Answer::Complete;
}

// The name of each atom, asking the server for those not seen before ("" for one it does not name).
std::vector<std::string> NamesOf(const std::vector<xcb_atom_t>& atoms, std::int64_t deadlineMs) {
  std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
  std::unordered_set<xcb_atom_t> seen;
  for (xcb_atom_t atom : atoms) {
    if (atom == XCB_NONE || clip.Names.count(atom) != 0 || !seen.insert(atom).second) continue;
    asked.emplace_back(atom, xcb_get_atom_name(clip.Connection, atom));
  }
  for (const auto& [atom, cookie] : asked) {
    auto reply = Await<xcb_get_atom_name_reply_t>(cookie, deadlineMs);
    if (reply == nullptr) continue;
    clip.Names[atom].assign(xcb_get_atom_name_name(reply.get()),
                            static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }
  std::vector<std::string> names;
  names.reserve(atoms.size());
  for (xcb_atom_t atom : atoms) {
    const auto known = clip.Names.find(atom);
    names.push_back(known == clip.Names.end() ? std::string() : known->second);
  }
  return names;
}

// Empties the clipboard at time by making dibsnap's own window the owner of an empty one, and
// waits until the server has done it; the server leaves a newer owner alone.
// NOTE: an owner of None does not reach every clipboard behind the X server: mutter's Wayland
// clipboard keeps listing the image after it (and its clipboard manager offers it again), while an
// X11 owner that offers only TARGETS and TIMESTAMP empties it at once, and it stays empty once
// that owner goes away. The previous owner is told by SelectionClear either way. False when the
// server did not answer by the deadline.
bool OwnEmptySelection(xcb_timestamp_t time, std::int64_t deadlineMs) {
  xcb_set_selection_owner(clip.Connection, clip.Window, clip.Atoms[kClipboard], time);
  // NOTE: a round trip, so that the server has done it before we go on (a request flushed just
  // before the process exits can be dropped with the connection), and so that XFixes' report of
  // the new owner is in when the events are drained.
  void* reply = AwaitReply(xcb_get_input_focus(clip.Connection).sequence, deadlineMs);
  std::free(reply);
  DrainEvents();
  return reply != nullptr;
}


}  // namespace

X11ConnectResult ConnectX11() {
  if (clip.DisplayName.empty()) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return X11ConnectResult::NotSet;
    clip.DisplayName = display;
    std::atexit(StopX11Manager);
  }
  return Connect();
}

namespace {

// ConnectX11 as the seam calls it, with the line that says why it failed.
ConnectEnd ConnectForSeam(std::string* trouble) {
  const X11ConnectResult result = ConnectX11();
  if (result == X11ConnectResult::Ok) return ConnectEnd::Connected;
  *trouble = "DISPLAY";
  if (result == X11ConnectResult::NotSet) return ConnectEnd::Unset;
  const std::string display = "X display \"" + clip.DisplayName + "\"";
  const std::string reason = clip.Refusal.empty() ? "" : ": " + clip.Refusal;
  *trouble = result == X11ConnectResult::NoXfixes   ? display + " has no XFIXES extension"
             : result == X11ConnectResult::NoAnswer ? display + " does not answer"
             : result == X11ConnectResult::Refused  ? display + " refused the connection" + reason
                                                    : "cannot open " + display;
  return ConnectEnd::Failed;
}

}  // namespace

void DisconnectX11() { Disconnect(); }

bool X11Connected() { return clip.Connection != nullptr && !xcb_connection_has_error(clip.Connection); }

bool PumpX11() {
  if (clip.Connection == nullptr) return false;
  DrainEvents();
  SettleHandOvers(&clip.Manager, clip.Generation, clip.Read, NowMs());
  if (!xcb_connection_has_error(clip.Connection)) return true;
  Disconnect();
  return false;
}

SelectionReport CurrentX11Selection() {
  if (clip.Connection == nullptr || clip.Current.Owner == XCB_NONE || OwnsEmptySelection()) return SelectionReport{};
  const bool byManager = clip.ManagerOwner != XCB_NONE && clip.ManagerOwner == clip.Current.Owner;
  return ReportOf(clip.Ledger, clip.Generation, byManager);
}

WaitEnd WaitX11(std::int64_t deadlineMs) {
  if (clip.Connection == nullptr) return WaitEnd::Broken;
  const std::uint64_t generation = clip.Generation;
  // NOTE: events read in along with a reply wait in libxcb's queue, where no poll sees them; what
  // is still in the socket, the poll does.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(clip.Connection)) {
    NoteEvent(event);
    std::free(event);
  }
  for (;;) {
    if (clip.Generation != generation) return WaitEnd::Ready;
    SettleHandOvers(&clip.Manager, clip.Generation, clip.Read, NowMs());
    xcb_flush(clip.Connection);
    const WaitEnd end = WaitReadable(deadlineMs, true);
    if (end != WaitEnd::Ready) return end;
    if (!PumpX11()) return WaitEnd::Broken;
  }
}

Answer ListX11Targets(std::uint64_t offer, std::vector<std::string>* targets) {
  targets->clear();
  if (!X11Connected()) return Answer::Broken;
  if (offer != CurrentX11Selection().Id || offer == 0) return Answer::Superseded;
  Transfer answer;
  const Answer end = Convert(clip.Atoms[kTargets], kTargetsLimit, &answer);
  if (end != Answer::Complete) return end;
  std::vector<xcb_atom_t> atoms;
  if (answer.Format == 32) {
    atoms.resize(answer.Data.size() / 4);
    std::memcpy(atoms.data(), answer.Data.data(), atoms.size() * 4);
  }
  *targets = NamesOf(atoms, NowMs() + ServerWaitMs);
  clip.Targets.clear();
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!(*targets)[i].empty()) clip.Targets.emplace((*targets)[i], atoms[i]);
  }
  return Answer::Complete;
}

Answer ReadX11Bytes(std::uint64_t offer, const std::string& target, std::size_t limit,
                    std::vector<std::uint8_t>* data) {
  data->clear();
  if (!X11Connected()) return Answer::Broken;
  if (offer != CurrentX11Selection().Id || offer == 0) return Answer::Superseded;
  const auto atom = clip.Targets.find(target);
  if (atom == clip.Targets.end()) return Answer::Refused;
  Transfer transfer;
  const Answer end = Convert(atom->second, limit, &transfer);
  if (end == Answer::Refused && OwnerIsClipboardManager()) return PendingOrFailed();
  if (end != Answer::Complete) return end;
  if (transfer.Format != 8) return Answer::Failed;
  data->swap(transfer.Data);
  return Answer::Complete;
}

bool ClearX11Selection(std::uint64_t offer) {
  if (!X11Connected()) return false;
  if (offer == 0) {
    OwnEmptySelection(XCB_CURRENT_TIME, NowMs() + ServerWaitMs);
    return X11Connected() && OwnsEmptySelection();
  }
  DrainEvents();
  if (offer != CurrentX11Selection().Id) return false;
  // NOTE: Qt 5 ignores an emptying whose time is not later than its own selection time, and would
  // go on believing it owns the clipboard; one millisecond later is the earliest time it honours. A
  // copy made within that millisecond would be emptied with it. A time learnt from the server is
  // later than the selection's own already.
  const Selection read = clip.Current;
  const xcb_timestamp_t time = read.Exact ? read.Time + 1 : read.Time;
  // NOTE: the server ignores a request whose time is ahead of its own clock, and a pass that began
  // as the copy was made can empty it within the copy's own millisecond: that emptying is asked
  // again, a few milliseconds on, while the clipboard is still the copy read. The attempts share
  // one server wait: a server that stopped answering is waited for once, not once per attempt,
  // and the key is looked at again when that wait ends.
  const std::int64_t deadline = NowMs() + ServerWaitMs;
  for (int attempt = 0; attempt < kMostEmptyingAttempts; ++attempt) {
    if (attempt > 0) {
      WaitFor pause;
      WaitUntil(&pause, NowMs() + 2);
    }
    if (!OwnEmptySelection(time, deadline) || !X11Connected()) return false;
    if (OwnsEmptySelection()) return true;
    if (offer != CurrentX11Selection().Id) return false;  // a newer copy came first
  }
  return false;
}

void KnownX11Selection(std::uint64_t offer) {
  if (!X11Connected() || offer != clip.Generation) return;
  clip.Read = offer;
  SettleHandOvers(&clip.Manager, clip.Generation, clip.Read, NowMs());
}

namespace {

// The process at the other end of local socket fd (the one that listens on it), or 0.
int PeerProcess(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return 0;
  return peer.pid;
}

// Whether the server at the other end of the connection is the Xwayland of the compositor whose
// process is compositor: Xwayland itself holds the socket, or the compositor does, which listens
// for its Xwayland and starts it on demand (wlroots, KWin, mutter).
// NOTE: only the compositor's own X server takes part in its clipboard; any other server DISPLAY
// names (a nested one, one forwarded over ssh, reached by TCP) is left alone. Xwayland before 23.1
// has no extension that names it.
bool ServerIsXwayland(int compositor) {
  const int server = PeerProcess(xcb_get_file_descriptor(clip.Connection));
  if (server == 0) return false;
  if (server == compositor) return true;
  char name[32] = {};
  const std::string path = "/proc/" + std::to_string(server) + "/comm";
  std::FILE* comm = std::fopen(path.c_str(), "re");
  if (comm == nullptr) return false;
  const bool read = std::fgets(name, sizeof name, comm) != nullptr;
  std::fclose(comm);
  return read && std::strcmp(name, "Xwayland\n") == 0;
}

}  // namespace

bool ConnectX11Beside(int compositorFd) {
  clip.Beside = true;
  if (ConnectX11() != X11ConnectResult::Ok) return false;
  if (ServerIsXwayland(PeerProcess(compositorFd))) return true;
  Disconnect();
  return false;
}

std::uint64_t X11SelectionBeside() {
  if (!PumpX11() || clip.Current.Owner == XCB_NONE || OwnsEmptySelection()) return 0;
  // NOTE: the compositor's window manager owns the X11 clipboard for a Wayland program's copy;
  // its windows are its connection's, one resource base.
  auto wm = Await<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner(clip.Connection, clip.Atoms[kWindowManager]), NowMs() + ServerWaitMs);
  if (wm == nullptr) return 0;
  const std::uint32_t base = ~xcb_get_setup(clip.Connection)->resource_id_mask;
  if (wm->owner != XCB_NONE && (wm->owner & base) == (clip.Current.Owner & base)) return 0;
  return clip.Generation;
}

void EmptyX11Beside(std::uint64_t selection) {
  if (!PumpX11() || selection != clip.Generation || clip.Current.Owner == XCB_NONE) return;
  // NOTE: an owner of None, not an empty one of ours: wlroots hands an X11 owner on to Wayland as
  // a new selection even when it offers nothing, while None leaves the Wayland clipboard empty.
  // The time is that of the copy read (see ClearX11Selection): a newer copy is left alone.
  const Selection read = clip.Current;
  xcb_set_selection_owner(clip.Connection, XCB_NONE, clip.Atoms[kClipboard], read.Exact ? read.Time + 1 : read.Time);
  std::free(AwaitReply(xcb_get_input_focus(clip.Connection).sequence, NowMs() + ServerWaitMs));
  PumpX11();
}

void StopX11Manager() {
  if (X11Connected()) StopManager(&clip.Manager);
}

const TransportOps X11Transport = {
    ConnectForSeam,
    X11Connected,
    PumpX11,
    CurrentX11Selection,
    ListX11Targets,
    ReadX11Bytes,
    ClearX11Selection,
    WaitX11,
    KnownX11Selection,
};
