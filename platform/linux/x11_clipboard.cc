// The clipboard seam on X11: the CLIPBOARD selection read over xcb, with XFixes telling when its
// owner changes. CF_DIB stands for the best image target the owner offers, turned into a packed
// DIB; every other target is a format of its own, so text is seen and left alone.
#include <poll.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard_data.h"
#include "platform/linux/incr.h"

namespace {

// Longest wait for the X server's own replies while connecting.
constexpr std::int64_t kSetupWaitMs = 2000;
// Most bytes of a TARGETS answer read: 4096 targets.
constexpr std::size_t kTargetsLimit = 16 * 1024;
// Format numbers given to targets that are not images, in the order the owner lists them.
constexpr UINT kFirstOtherFormat = 0xC000;

enum AtomName { kClipboard, kTargets, kIncr, kMultiple, kTimestamp, kSaveTargets, kProperty, kAtomCount };
constexpr const char* kAtomNames[kAtomCount] = {"CLIPBOARD", "TARGETS",      "INCR",
                                                "MULTIPLE",  "TIMESTAMP",    "SAVE_TARGETS",
                                                "DIBSNAP_SELECTION"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply or event from libxcb, freed on every way out.
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

std::int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the owner of the selection offered when it was last read.
struct Listing {
  std::vector<UINT> Formats;        // CF_DIB first when an image is offered
  std::vector<std::uint8_t> Image;  // the offered image's bytes, until taken
  ImageDigest Digest;
  xcb_timestamp_t SelectionTime = 0;  // of the selection that was read
  bool SelectionTimeKnown = false;
};

struct X11Clipboard {
  std::string DisplayName;
  bool Named = false;  // ConnectClipboard succeeded: reconnect to DisplayName when the link breaks
  xcb_connection_t* Connection = nullptr;
  xcb_window_t Window = XCB_NONE;
  xcb_atom_t Atoms[kAtomCount] = {};
  std::uint8_t SelectionEvent = 0;  // the response type of XFixes' SelectionNotify
  std::unordered_map<xcb_atom_t, int> Ranks;  // ImageTargetRank of every atom named so far

  // The selection as XFixes last reported it.
  xcb_window_t Owner = XCB_NONE;
  xcb_timestamp_t SelectionTime = 0;
  bool SelectionTimeKnown = false;
  bool Changed = true;

  Listing Listed;
  bool Open = false;
  bool ListedThisPass = false;

  std::vector<std::uint8_t> Block;  // the CF_DIB block handed out
  bool BlockLive = false;

  ImageDigest LastTaken;
  bool HaveLastTaken = false;
};

// NOTE: the seam's operations take no context, as the Windows clipboard is one per session; the
// connection and what it knows live here.
X11Clipboard clip;

void ReleaseBlock() {
  clip.BlockLive = false;
  std::vector<std::uint8_t>().swap(clip.Block);
}

// Drops the connection and everything learnt over it.
void Disconnect() {
  if (clip.Connection != nullptr) xcb_disconnect(clip.Connection);
  clip.Connection = nullptr;
  clip.Window = XCB_NONE;
  clip.SelectionEvent = 0;
  clip.Ranks.clear();
  clip.Owner = XCB_NONE;
  clip.SelectionTimeKnown = false;
  clip.Changed = true;
  clip.Listed = Listing{};
  ReleaseBlock();
}

// Waits until the connection has bytes to read or the deadline passes; false for the deadline or
// a broken link.
bool WaitReadable(std::int64_t deadlineMs) {
  const std::int64_t left = deadlineMs - NowMs();
  if (left <= 0 || xcb_connection_has_error(clip.Connection)) return false;
  pollfd fd{xcb_get_file_descriptor(clip.Connection), POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
  return ready > 0 || (ready < 0 && errno == EINTR);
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
    if (!WaitReadable(deadlineMs)) {
      xcb_discard_reply(clip.Connection, sequence);
      return nullptr;
    }
  }
}

template <typename Reply, typename Cookie>
XcbPtr<Reply> Await(Cookie cookie, std::int64_t deadlineMs) {
  return XcbPtr<Reply>(static_cast<Reply*>(AwaitReply(cookie.sequence, deadlineMs)));
}

// Notes what an event says about the selection; nothing else matters outside a transfer.
void NoteEvent(const xcb_generic_event_t* event) {
  if (clip.SelectionEvent == 0 || (event->response_type & 0x7f) != clip.SelectionEvent) return;
  const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
  if (notify->selection != clip.Atoms[kClipboard]) return;
  clip.Owner = notify->owner;
  clip.SelectionTime = notify->selection_timestamp;
  clip.SelectionTimeKnown = true;
  clip.Changed = true;
}

void DrainEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(clip.Connection)) {
    NoteEvent(event);
    std::free(event);
  }
}

// The next event, or nullptr when the deadline passes or the link breaks.
XcbPtr<xcb_generic_event_t> NextEvent(std::int64_t deadlineMs) {
  xcb_flush(clip.Connection);
  for (;;) {
    if (xcb_generic_event_t* event = xcb_poll_for_event(clip.Connection)) return XcbPtr<xcb_generic_event_t>(event);
    if (!WaitReadable(deadlineMs)) return nullptr;
  }
}

enum class ConnectResult { Ok, NoServer, NoXfixes };

// Connects to DisplayName: our window, the atoms, and XFixes reporting every change of owner.
ConnectResult Connect() {
  Disconnect();
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(clip.DisplayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return ConnectResult::NoServer;
  }
  clip.Connection = connection;
  const std::int64_t deadline = NowMs() + kSetupWaitMs;

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) {
    Disconnect();
    return ConnectResult::NoServer;
  }
  const xcb_window_t root = screens.data->root;

  // NOTE: libxcb fetches extension data with a wait of its own; asking before the atoms means the
  // answer is in by the time their replies are, so that wait never blocks.
  xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
  xcb_intern_atom_cookie_t atomCookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i) {
    atomCookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  bool atomsKnown = true;
  for (int i = 0; i < kAtomCount; ++i) {
    auto reply = Await<xcb_intern_atom_reply_t>(atomCookies[i], deadline);
    atomsKnown = atomsKnown && reply != nullptr;
    if (reply != nullptr) clip.Atoms[i] = reply->atom;
  }
  if (!atomsKnown) {
    Disconnect();
    return ConnectResult::NoServer;
  }
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (xfixes == nullptr || !xfixes->present) {
    Disconnect();
    return ConnectResult::NoXfixes;
  }
  if (Await<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(connection, 5, 0), deadline) == nullptr) {
    Disconnect();
    return ConnectResult::NoXfixes;
  }
  clip.SelectionEvent = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);

  clip.Window = xcb_generate_id(connection);
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, 0, clip.Window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  xcb_xfixes_select_selection_input(connection, clip.Window, clip.Atoms[kClipboard],
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  auto owner = Await<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner(connection, clip.Atoms[kClipboard]), deadline);
  if (owner == nullptr) {
    Disconnect();
    return ConnectResult::NoServer;
  }
  clip.Owner = owner->owner;
  clip.Changed = true;
  return ConnectResult::Ok;
}

// A property of our window as read, and the reply that holds its bytes.
struct PropertyRead {
  XcbPtr<xcb_get_property_reply_t> Reply;
  PropertyValue Value;
};

// Reads up to units 4-byte units of our window's property, deleting it when deleteIt and it was
// read whole; false when the server does not answer in time.
bool ReadProperty(bool deleteIt, std::uint32_t units, std::int64_t deadlineMs, PropertyRead* read) {
  read->Reply = Await<xcb_get_property_reply_t>(
      xcb_get_property(clip.Connection, deleteIt ? 1 : 0, clip.Window, clip.Atoms[kProperty],
                       XCB_GET_PROPERTY_TYPE_ANY, 0, units),
      deadlineMs);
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

// Asks the owner of the selection for target and reads its answer into transfer, following INCR.
// False when the owner refuses, falls silent for TransferQuietMs, takes longer than
// TransferTotalMs in all, or sends more than limit bytes.
bool Convert(xcb_atom_t target, std::size_t limit, Transfer* transfer) {
  xcb_connection_t* c = clip.Connection;
  const xcb_atom_t property = clip.Atoms[kProperty];
  TransferClock clock = StartTransferClock(NowMs());
  xcb_delete_property(c, clip.Window, property);
  xcb_convert_selection(c, clip.Window, clip.Atoms[kClipboard], target, property, XCB_CURRENT_TIME);

  xcb_atom_t answered = XCB_NONE;
  for (;;) {
    auto event = NextEvent(TransferDeadline(clock));
    if (event == nullptr) return false;
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (notify->requestor == clip.Window && notify->selection == clip.Atoms[kClipboard] &&
          notify->target == target) {
        answered = notify->property;
        break;
      }
    } else {
      NoteEvent(event.get());
    }
  }
  if (answered != property) return false;  // refused, or put where it was not asked

  {
    PropertyRead first;
    if (!ReadProperty(false, ReadUnits(limit), TransferDeadline(clock), &first)) return false;
    *transfer = BeginTransfer(first.Value, clip.Atoms[kIncr], limit);
  }
  // Done with the value, or, for INCR, ready for the first chunk.
  xcb_delete_property(c, clip.Window, property);
  NoteProgress(&clock, NowMs());

  while (transfer->Status == TransferStatus::Receiving) {
    auto event = NextEvent(TransferDeadline(clock));
    if (event == nullptr) break;
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
      NoteEvent(event.get());
      continue;
    }
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window != clip.Window || notify->atom != property || notify->state != XCB_PROPERTY_NEW_VALUE)
      continue;
    PropertyRead chunk;
    if (!ReadProperty(true, NextChunkUnits(*transfer), TransferDeadline(clock), &chunk)) break;
    AddIncrChunk(transfer, chunk.Value);
    if (chunk.Value.Exists) NoteProgress(&clock, NowMs());
  }
  if (transfer->Status != TransferStatus::Complete) {
    xcb_delete_property(c, clip.Window, property);  // what is left of a chunk too large
    xcb_flush(c);
    transfer->Status = TransferStatus::Failed;
    std::vector<std::uint8_t>().swap(transfer->Data);
    return false;
  }
  return true;
}

// The ImageTargetRank of each atom, naming the atoms not seen before.
std::vector<int> RanksOf(const std::vector<xcb_atom_t>& atoms, std::int64_t deadlineMs) {
  std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
  std::unordered_set<xcb_atom_t> seen;
  for (xcb_atom_t atom : atoms) {
    if (atom == XCB_NONE || clip.Ranks.count(atom) != 0 || !seen.insert(atom).second) continue;
    asked.emplace_back(atom, xcb_get_atom_name(clip.Connection, atom));
  }
  for (const auto& [atom, cookie] : asked) {
    auto reply = Await<xcb_get_atom_name_reply_t>(cookie, deadlineMs);
    if (reply == nullptr) continue;
    const std::string_view name(xcb_get_atom_name_name(reply.get()),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    clip.Ranks[atom] = ImageTargetRank(name);
  }
  std::vector<int> ranks;
  ranks.reserve(atoms.size());
  for (xcb_atom_t atom : atoms) {
    const auto known = clip.Ranks.find(atom);
    ranks.push_back(known == clip.Ranks.end() ? -1 : known->second);
  }
  return ranks;
}

bool IsMetaTarget(xcb_atom_t atom) {
  return atom == XCB_NONE || atom == clip.Atoms[kTargets] || atom == clip.Atoms[kMultiple] ||
         atom == clip.Atoms[kTimestamp] || atom == clip.Atoms[kSaveTargets];
}

// Reads what the owner offers now: its targets, and the bytes of its best image, unless they are
// those of the image taken last.
void Refresh() {
  clip.Changed = false;
  Listing listing;
  listing.SelectionTime = clip.SelectionTime;
  listing.SelectionTimeKnown = clip.SelectionTimeKnown;

  std::vector<xcb_atom_t> targets;
  Transfer answer;
  if (clip.Owner != XCB_NONE && Convert(clip.Atoms[kTargets], kTargetsLimit, &answer) && answer.Format == 32) {
    targets.resize(answer.Data.size() / 4);
    std::memcpy(targets.data(), answer.Data.data(), targets.size() * 4);
  }
  const std::vector<int> ranks = RanksOf(targets, NowMs() + TransferQuietMs);

  std::size_t best = targets.size();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ranks[i] >= 0 && (best == targets.size() || ranks[i] < ranks[best])) best = i;
  }
  if (best < targets.size()) {
    Transfer image;
    const bool read = Convert(targets[best], MaxClipboardBytes, &image) && image.Format == 8;
    const ImageDigest digest = read ? DigestOf(image.Data.data(), image.Data.size()) : ImageDigest{};
    // NOTE: a clipboard manager puts the last content back when the clipboard is emptied; the
    // very image taken last is left where it is rather than written again.
    if (!read || !clip.HaveLastTaken || !(digest == clip.LastTaken)) {
      listing.Formats.push_back(CF_DIB);
      if (read) {
        listing.Image.swap(image.Data);
        listing.Digest = digest;
      }
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ranks[i] < 0 && !IsMetaTarget(targets[i])) listing.Formats.push_back(kFirstOtherFormat + static_cast<UINT>(i));
  }
  clip.Listed = std::move(listing);
}

bool IsOurBlock(HGLOBAL memory) { return clip.BlockLive && memory == &clip.Block; }

}  // namespace

bool ConnectClipboard() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fputs("dibsnap: DISPLAY is not set\n", stderr);
    return false;
  }
  clip.DisplayName = display;
  switch (Connect()) {
    case ConnectResult::Ok:
      clip.Named = true;
      return true;
    case ConnectResult::NoXfixes:
      std::fprintf(stderr, "dibsnap: X display \"%s\" has no XFIXES extension\n", display);
      return false;
    case ConnectResult::NoServer:
      break;
  }
  std::fprintf(stderr, "dibsnap: cannot open X display \"%s\"\n", display);
  return false;
}

BOOL OpenClipboard(HWND) {
  if (clip.Open) return FALSE;
  if (clip.Connection != nullptr && xcb_connection_has_error(clip.Connection)) Disconnect();
  if (clip.Connection == nullptr && (!clip.Named || Connect() != ConnectResult::Ok)) return FALSE;
  DrainEvents();
  if (xcb_connection_has_error(clip.Connection)) {
    Disconnect();
    return FALSE;
  }
  clip.Open = true;
  clip.ListedThisPass = false;
  return TRUE;
}

UINT EnumClipboardFormats(UINT format) {
  if (!clip.Open) return 0;
  if (format == 0 && clip.Changed) Refresh();
  clip.ListedThisPass = true;
  const std::vector<UINT>& formats = clip.Listed.Formats;
  if (format == 0) return formats.empty() ? 0 : formats.front();
  auto at = std::find(formats.begin(), formats.end(), format);
  if (at == formats.end() || ++at == formats.end()) return 0;
  return *at;
}

HANDLE GetClipboardData(UINT format) {
  if (!clip.Open || format != CF_DIB) return nullptr;
  std::vector<UINT>& formats = clip.Listed.Formats;
  const auto offered = std::find(formats.begin(), formats.end(), CF_DIB);
  if (offered == formats.end()) return nullptr;
  formats.erase(offered);  // an image is taken once, whatever becomes of it
  std::vector<std::uint8_t> image;
  image.swap(clip.Listed.Image);
  if (image.empty()) return nullptr;
  clip.LastTaken = clip.Listed.Digest;
  clip.HaveLastTaken = true;
  ReleaseBlock();
  if (!PackedDibFromClipboardData(image.data(), image.size(), &clip.Block)) return nullptr;
  clip.BlockLive = true;
  return &clip.Block;
}

BOOL EmptyClipboard() {
  if (!clip.Open) return FALSE;
  ReleaseBlock();
  // NOTE: emptying names the time of the selection that was read, so that the server ignores it
  // when a newer copy has replaced that one meanwhile. Only the start-up clearing, which reads
  // nothing, empties whatever is there now.
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  if (clip.ListedThisPass) {
    if (!clip.Listed.SelectionTimeKnown) return FALSE;
    time = clip.Listed.SelectionTime;
  }
  xcb_set_selection_owner(clip.Connection, XCB_NONE, clip.Atoms[kClipboard], time);
  // NOTE: a round trip, so that the server has done it before we go on: a request flushed just
  // before the process exits can be dropped with the connection.
  std::free(AwaitReply(xcb_get_input_focus(clip.Connection).sequence, NowMs() + TransferQuietMs));
  clip.Listed.Formats.clear();
  std::vector<std::uint8_t>().swap(clip.Listed.Image);
  return TRUE;
}

BOOL CloseClipboard() {
  if (!clip.Open) return FALSE;
  ReleaseBlock();
  clip.Open = false;
  clip.ListedThisPass = false;
  xcb_flush(clip.Connection);
  return TRUE;
}

LPVOID GlobalLock(HGLOBAL memory) { return IsOurBlock(memory) ? clip.Block.data() : nullptr; }

BOOL GlobalUnlock(HGLOBAL memory) { return IsOurBlock(memory) ? TRUE : FALSE; }

SIZE_T GlobalSize(HGLOBAL memory) { return IsOurBlock(memory) ? clip.Block.size() : 0; }
