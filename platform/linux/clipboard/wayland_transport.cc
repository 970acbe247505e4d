// The Wayland transport: one seat's selection read and cleared through data-control, ext where the
// compositor offers it, else wlr. The two protocols carry the same messages in the same order, so
// one set of requests and handlers serves both; only the interfaces are chosen at bind.
#include "platform/linux/clipboard/wayland_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "clipboard/clipboard_seam.h"
#include "ext-data-control-v1-client.h"
#include "platform/linux/clipboard/selection_ledger.h"
#include "platform/linux/clipboard/socket_connect.h"
#include "platform/linux/terminal/wait.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace {

// Most MIME types kept of one offer.
constexpr std::size_t kMostMimeTypes = 1024;
// Most offers kept that the compositor introduced but has not yet named as a selection.
constexpr std::size_t kMostPendingOffers = 4;
// Most bytes one read from an owner's pipe asks for.
constexpr std::size_t kReadChunk = 64 * 1024;
// Most wakeups one PumpWayland handles, so that a flood of events cannot hold it.
constexpr int kMostPumpSteps = 64;

// The interfaces of one data-control protocol, and the newest version whose messages we handle.
struct DataControlProtocol {
  const wl_interface* Manager;
  const wl_interface* Device;
  const wl_interface* Offer;
  std::uint32_t MostVersion;
};

// In order of preference.
constexpr DataControlProtocol kProtocols[] = {
    {&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
     &ext_data_control_offer_v1_interface, 1},
    {&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
     &zwlr_data_control_offer_v1_interface, 2},
};
constexpr std::size_t kProtocolCount = std::size(kProtocols);

// NOTE: requests go out through wl_proxy_marshal_flags with the interfaces bound, and events come
// into the listeners below, so one path serves both protocols; these hold the two to the same
// opcodes and the same event order.
constexpr std::uint32_t kGetDataDevice = ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE;
constexpr std::uint32_t kSetSelection = ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION;
constexpr std::uint32_t kReceive = ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE;
constexpr std::uint32_t kOfferDestroy = ZWLR_DATA_CONTROL_OFFER_V1_DESTROY;
static_assert(kGetDataDevice == EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(kSetSelection == EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(kReceive == EXT_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(kOfferDestroy == EXT_DATA_CONTROL_OFFER_V1_DESTROY);

// The events of a data-control device, as either protocol's generated listener lays them out.
struct DeviceListener {
  void (*DataOffer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*Selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*Finished)(void* data, wl_proxy* device);
  void (*PrimarySelection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct OfferListener {
  void (*Offer)(void* data, wl_proxy* offer, const char* mimeType);
};
#define DIBSNAP_SAME_SLOT(ours, theirs, field, theirField)                 \
  (offsetof(ours, field) == offsetof(zwlr_##theirs, theirField) && \
   offsetof(ours, field) == offsetof(ext_##theirs, theirField))
static_assert(sizeof(DeviceListener) == sizeof(zwlr_data_control_device_v1_listener) &&
              sizeof(DeviceListener) == sizeof(ext_data_control_device_v1_listener));
static_assert(DIBSNAP_SAME_SLOT(DeviceListener, data_control_device_v1_listener, DataOffer, data_offer));
static_assert(DIBSNAP_SAME_SLOT(DeviceListener, data_control_device_v1_listener, Selection, selection));
static_assert(DIBSNAP_SAME_SLOT(DeviceListener, data_control_device_v1_listener, Finished, finished));
static_assert(DIBSNAP_SAME_SLOT(DeviceListener, data_control_device_v1_listener, PrimarySelection, primary_selection));
static_assert(sizeof(OfferListener) == sizeof(zwlr_data_control_offer_v1_listener) &&
              sizeof(OfferListener) == sizeof(ext_data_control_offer_v1_listener));
#undef DIBSNAP_SAME_SLOT

// A global the registry announced.
struct Global {
  bool Seen = false;
  std::uint32_t Name = 0;
  std::uint32_t Version = 0;
};

// An offer the compositor made, with the MIME types it listed.
struct Offer {
  wl_proxy* Proxy = nullptr;
  std::uint64_t Id = 0;
  std::vector<std::string> MimeTypes;
};

struct WaylandClipboard {
  wl_display* Display = nullptr;
  wl_registry* Registry = nullptr;
  Global SeatGlobal;
  Global ManagerGlobals[kProtocolCount];

  const DataControlProtocol* Protocol = nullptr;  // as bound
  wl_seat* Seat = nullptr;
  wl_proxy* Manager = nullptr;
  wl_proxy* Device = nullptr;
  std::uint32_t SeatName = 0;     // the globals bound
  std::uint32_t ManagerName = 0;

  std::vector<Offer> Pending;  // introduced by data_offer, not yet named by a selection event
  Offer Current;               // the selection
  bool Lost = false;           // the device finished, or its seat or manager went away
  // While our set_selection(NULL) is answered: whether the compositor has named an empty
  // selection yet, and whether it named a new offer before that (a copy our clear then emptied).
  bool Clearing = false;
  bool ClearNamed = false;
  bool ClearTookANewer = false;
  std::uint64_t LastOfferId = 0;  // kept across connections, so an old id never names a new offer
  SelectionLedger<std::int64_t> Ledger;  // on the monotonic clock (NowMs)
  bool Connecting = false;  // the selection named now is the one the connect finds
  // When the events being handled reached us: when the connection became readable, as far as
  // a wait saw it; for events that were waiting already when we came to read (after a save), the
  // last moment the connection was seen with nothing to read (QuietMs), which is no later.
  std::int64_t ArrivedMs = 0;
  std::int64_t QuietMs = 0;
};

// NOTE: the transport's operations take no context, as the compositor's clipboard is one per
// session; the connection and what it knows live here.
WaylandClipboard way;

// A file descriptor, closed on every way out.
struct Fd {
  int Value = -1;
  Fd() = default;
  explicit Fd(int value) : Value(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (Value >= 0) close(Value);
    Value = -1;
  }
};

void DropLog(const char*, va_list) {}

void DestroyOffer(Offer* offer) {
  if (offer->Proxy != nullptr) {
    wl_proxy_marshal_flags(offer->Proxy, kOfferDestroy, nullptr, wl_proxy_get_version(offer->Proxy),
                           WL_MARSHAL_FLAG_DESTROY);
  }
  *offer = Offer{};
}

// The pending offer whose proxy is proxy, taken out of the pending list; an empty offer if none.
Offer TakePending(wl_proxy* proxy) {
  for (auto at = way.Pending.begin(); at != way.Pending.end(); ++at) {
    if (at->Proxy == proxy) {
      Offer taken = std::move(*at);
      way.Pending.erase(at);
      return taken;
    }
  }
  return Offer{};
}

void OnOfferMimeType(void*, wl_proxy* proxy, const char* mimeType) {
  Offer* offer = way.Current.Proxy == proxy ? &way.Current : nullptr;
  for (Offer& pending : way.Pending) {
    if (pending.Proxy == proxy) offer = &pending;
  }
  if (offer != nullptr && offer->MimeTypes.size() < kMostMimeTypes) offer->MimeTypes.emplace_back(mimeType);
}

constexpr OfferListener kOfferListener = {OnOfferMimeType};

void OnDataOffer(void*, wl_proxy*, wl_proxy* proxy) {
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&kOfferListener)),
                        nullptr);
  if (way.Pending.size() >= kMostPendingOffers) {
    DestroyOffer(&way.Pending.front());
    way.Pending.erase(way.Pending.begin());
  }
  way.Pending.push_back(Offer{proxy, ++way.LastOfferId, {}});
}

void OnSelection(void*, wl_proxy*, wl_proxy* proxy) {
  if (proxy != nullptr && proxy == way.Current.Proxy) return;
  if (way.Clearing) {
    if (proxy == nullptr) {
      way.ClearNamed = true;
    } else if (!way.ClearNamed) {
      way.ClearTookANewer = true;
    }
  }
  Offer next = TakePending(proxy);
  // NOTE: an offer never introduced by data_offer is still the compositor's object: it is kept, as
  // an offer with no types, so that it is destroyed like any other.
  if (proxy != nullptr && next.Proxy == nullptr) next = Offer{proxy, ++way.LastOfferId, {}};
  // NOTE: timed as it reached us, not as it is handled: a change made while a capture was being
  // written is handled after that.
  if (way.Connecting) {
    NoteConnected(&way.Ledger, way.ArrivedMs, way.ArrivedMs, proxy == nullptr);
  } else {
    NoteSelectionChange(&way.Ledger, way.ArrivedMs, proxy == nullptr, way.Clearing);
  }
  DestroyOffer(&way.Current);
  way.Current = std::move(next);
}

// dibsnap reads the clipboard only: a primary selection's offer is destroyed as soon as it is named.
void OnPrimarySelection(void*, wl_proxy*, wl_proxy* proxy) {
  if (proxy == nullptr || proxy == way.Current.Proxy) return;
  Offer primary = TakePending(proxy);
  if (primary.Proxy == nullptr) primary.Proxy = proxy;
  DestroyOffer(&primary);
}

void OnFinished(void*, wl_proxy*) { way.Lost = true; }

constexpr DeviceListener kDeviceListener = {OnDataOffer, OnSelection, OnFinished, OnPrimarySelection};

void OnGlobal(void*, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  Global* global = nullptr;
  if (std::strcmp(interface, wl_seat_interface.name) == 0) global = &way.SeatGlobal;
  for (std::size_t i = 0; i < kProtocolCount; ++i) {
    if (std::strcmp(interface, kProtocols[i].Manager->name) == 0) global = &way.ManagerGlobals[i];
  }
  if (global != nullptr && !global->Seen) *global = Global{true, name, version};
}

void OnGlobalRemove(void*, wl_registry*, std::uint32_t name) {
  if ((way.Seat != nullptr && name == way.SeatName) || (way.Manager != nullptr && name == way.ManagerName)) {
    way.Lost = true;
  }
}

constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

void OnSeatCapabilities(void*, wl_seat*, std::uint32_t) {}
void OnSeatName(void*, wl_seat*, const char*) {}
constexpr wl_seat_listener kSeatListener = {OnSeatCapabilities, OnSeatName};

void OnSyncDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener = {OnSyncDone};

// Drops the connection and everything learnt over it. The proxies are only freed here: the
// compositor forgets them with the connection.
void Disconnect() {
  for (Offer& offer : way.Pending) wl_proxy_destroy(offer.Proxy);
  if (way.Current.Proxy != nullptr) wl_proxy_destroy(way.Current.Proxy);
  if (way.Device != nullptr) wl_proxy_destroy(way.Device);
  if (way.Manager != nullptr) wl_proxy_destroy(way.Manager);
  if (way.Seat != nullptr) wl_seat_destroy(way.Seat);
  if (way.Registry != nullptr) wl_registry_destroy(way.Registry);
  if (way.Display != nullptr) wl_display_disconnect(way.Display);
  const std::uint64_t lastOfferId = way.LastOfferId;
  SelectionLedger<std::int64_t> ledger = way.Ledger;
  if (way.Device != nullptr) NoteBreak(&ledger, NowMs(), ledger.EmptySince);
  way = WaylandClipboard{};
  way.LastOfferId = lastOfferId;
  way.Ledger = ledger;
}

// NOTE: no SIGPIPE can come of a compositor gone: libwayland sends with MSG_NOSIGNAL (and
// MSG_DONTWAIT), and the only pipe we touch we read from.
// Waits until the compositor's events have been read and handled, or fd (unless -1) is readable,
// whichever comes first; else until the deadline passes, the link breaks or (with watchKey) a key
// waits on the terminal. Never blocks past the deadline; with a deadline already past it still
// takes what the socket holds. Broken too when the device was lost.
WaitEnd Step(int fd, std::int64_t deadlineMs, bool watchKey) {
  wl_display* display = way.Display;
  for (;;) {
    int dispatched = 0;
    while (wl_display_prepare_read(display) != 0) {
      const int count = wl_display_dispatch_pending(display);
      if (count < 0) return WaitEnd::Broken;
      dispatched += count;
    }
    if (dispatched > 0 || way.Lost) {
      wl_display_cancel_read(display);
      return way.Lost ? WaitEnd::Broken : WaitEnd::Ready;
    }
    bool flushed = true;
    if (wl_display_flush(display) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display);
        return WaitEnd::Broken;
      }
      flushed = false;
    }
    WaitFor what{wl_display_get_fd(display), static_cast<short>(POLLIN | (flushed ? 0 : POLLOUT)), fd, watchKey};
    const std::int64_t waited = NowMs();
    const WaitEnd end = WaitUntil(&what, deadlineMs);
    const std::int64_t woke = NowMs();
    if (end != WaitEnd::Ready) {
      wl_display_cancel_read(display);
      if (end == WaitEnd::Deadline) way.QuietMs = woke;
      return end;
    }
    if ((what.FdReady & (POLLIN | POLLERR | POLLHUP)) != 0) {
      way.ArrivedMs = woke > waited ? woke : std::min(way.QuietMs, woke);
      if (wl_display_read_events(display) < 0) return WaitEnd::Broken;
      way.QuietMs = NowMs();
      const int count = wl_display_dispatch_pending(display);
      if (count < 0 || way.Lost) return WaitEnd::Broken;
      dispatched = count;
    } else {
      wl_display_cancel_read(display);
      way.QuietMs = woke;  // the connection had nothing to read then
    }
    if (dispatched > 0 || what.OtherReady) return WaitEnd::Ready;
  }
}

// A wl_display.sync answered, with every event before its answer handled, by the deadline.
// NOTE: wl_display_roundtrip has no deadline, and a stopped compositor never answers it.
WaitEnd RoundTrip(std::int64_t deadlineMs) {
  bool done = false;
  wl_callback* callback = wl_display_sync(way.Display);
  if (callback == nullptr) return WaitEnd::Broken;
  wl_callback_add_listener(callback, &kSyncListener, &done);
  WaitEnd end = WaitEnd::Ready;
  while (!done && end == WaitEnd::Ready) end = Step(-1, deadlineMs, false);
  // NOTE: a late answer to a callback destroyed here is dropped by libwayland.
  wl_callback_destroy(callback);
  return done && end == WaitEnd::Ready ? WaitEnd::Ready : end;
}

// Handles what the compositor has sent, without waiting: Deadline once nothing is left, Ready
// when kMostPumpSteps wakeups were handled with more still coming, or Broken.
WaitEnd HandleWaiting() {
  for (int steps = 0; steps < kMostPumpSteps; ++steps) {
    const WaitEnd end = Step(-1, NowMs(), false);
    if (end != WaitEnd::Ready) return end;
  }
  return WaitEnd::Ready;
}

// A socket connected to the compositor's socket at path, blocking once connected, or -1 (with
// *answered false when it exists but takes no connection).
// NOTE: our own socket, not wl_display_connect's: its connect blocks without a deadline once a
// stopped compositor's backlog is full, and it falls back to wayland-0 when no name is given.
int ConnectCompositorSocket(const std::string& path, std::int64_t deadlineMs, bool* answered) {
  int fd = -1;
  const SocketEnd end = ConnectTo(UnixAddress(path, false), deadlineMs, &fd);
  *answered = end != SocketEnd::Deadline;
  if (end != SocketEnd::Connected) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The compositor's socket as libwayland names it: WAYLAND_DISPLAY itself when absolute, else in
// XDG_RUNTIME_DIR. Empty when there is no such place.
std::string SocketPath(const char* name) {
  if (name[0] == '/') return name;
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (runtimeDir == nullptr || runtimeDir[0] == '\0') return "";
  return std::string(runtimeDir) + "/" + name;
}

WaylandConnectResult Connect() {
  Disconnect();
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || name[0] == '\0') return WaylandConnectResult::NotSet;
  wl_log_set_handler_client(DropLog);
  const std::int64_t deadline = NowMs() + ServerWaitMs;
  way.QuietMs = way.ArrivedMs = NowMs();

  bool answered = true;
  const int fd = ConnectCompositorSocket(SocketPath(name), deadline, &answered);
  if (fd < 0) return answered ? WaylandConnectResult::NoCompositor : WaylandConnectResult::NoAnswer;
  way.Display = wl_display_connect_to_fd(fd);  // closes fd when it fails
  if (way.Display == nullptr) return WaylandConnectResult::NoCompositor;
  way.Registry = wl_display_get_registry(way.Display);
  if (way.Registry == nullptr) {
    Disconnect();
    return WaylandConnectResult::NoCompositor;
  }
  wl_registry_add_listener(way.Registry, &kRegistryListener, nullptr);
  WaitEnd end = RoundTrip(deadline);
  if (end != WaitEnd::Ready) {
    Disconnect();
    return end == WaitEnd::Deadline ? WaylandConnectResult::NoAnswer : WaylandConnectResult::NoCompositor;
  }

  std::size_t chosen = kProtocolCount;
  for (std::size_t i = kProtocolCount; i-- > 0;) {
    if (way.ManagerGlobals[i].Seen) chosen = i;
  }
  if (chosen == kProtocolCount || !way.SeatGlobal.Seen) {
    Disconnect();
    return chosen == kProtocolCount ? WaylandConnectResult::NoDataControl : WaylandConnectResult::NoSeat;
  }
  const DataControlProtocol& protocol = kProtocols[chosen];
  const Global& manager = way.ManagerGlobals[chosen];
  way.Protocol = &protocol;
  way.SeatName = way.SeatGlobal.Name;
  way.Seat = static_cast<wl_seat*>(
      wl_registry_bind(way.Registry, way.SeatName, &wl_seat_interface, std::min<std::uint32_t>(way.SeatGlobal.Version, 2)));
  way.ManagerName = manager.Name;
  way.Manager = static_cast<wl_proxy*>(
      wl_registry_bind(way.Registry, manager.Name, protocol.Manager, std::min(manager.Version, protocol.MostVersion)));
  if (way.Seat == nullptr || way.Manager == nullptr) {
    Disconnect();
    return WaylandConnectResult::NoCompositor;
  }
  wl_seat_add_listener(way.Seat, &kSeatListener, nullptr);
  way.Device = wl_proxy_marshal_flags(way.Manager, kGetDataDevice, protocol.Device, wl_proxy_get_version(way.Manager),
                                      0, nullptr, way.Seat);
  if (way.Device == nullptr) {
    Disconnect();
    return WaylandConnectResult::NoCompositor;
  }
  wl_proxy_add_listener(way.Device, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDeviceListener)),
                        nullptr);
  // The compositor names the selection as it makes the device.
  way.Connecting = true;
  end = RoundTrip(deadline);
  way.Connecting = false;
  if (end != WaitEnd::Ready) {
    Disconnect();
    return end == WaitEnd::Deadline ? WaylandConnectResult::NoAnswer : WaylandConnectResult::NoCompositor;
  }
  return WaylandConnectResult::Ok;
}

// How reading from an owner's pipe went.
enum class PipeRead { Progress, Nothing, End, TooMuch, Error };

// Reads what the pipe holds into data, never holding more than limit bytes.
PipeRead Drain(int fd, std::size_t limit, std::vector<std::uint8_t>* data) {
  PipeRead result = PipeRead::Nothing;
  for (;;) {
    const std::size_t held = data->size();
    const std::size_t room = limit - held;
    ssize_t count = 0;
    if (room == 0) {
      std::uint8_t extra = 0;
      count = read(fd, &extra, 1);
      if (count > 0) return PipeRead::TooMuch;
    } else {
      const std::size_t want = std::min(room, kReadChunk);
      if (data->capacity() < held + want) data->reserve(std::min(limit, std::max(held + want, data->capacity() * 2)));
      data->resize(held + want);
      count = read(fd, data->data() + held, want);
      data->resize(held + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    if (count > 0) {
      result = PipeRead::Progress;
    } else if (count == 0) {
      return PipeRead::End;
    } else if (errno == EAGAIN) {
      return result;
    } else if (errno != EINTR) {
      return PipeRead::Error;
    }
  }
}

// How a read of offer id that ended with no bytes at all is to be told. A compositor that sees a
// receive for an offer it has just replaced closes the pipe at once and names the new selection
// after that (wlroots does): one round trip tells a copy replaced from an owner that sent nothing.
Answer EmptyRead(std::uint64_t id) {
  const WaitEnd end = RoundTrip(NowMs() + ServerWaitMs);
  if (end != WaitEnd::Ready) return Answer::Broken;
  return way.Current.Id != id ? Answer::Superseded : Answer::Failed;
}

// ReadWaylandBytes with the connection known to be up and offer the selection.
Answer Receive(const Offer& offer, const std::string& mimeType, std::size_t limit, std::vector<std::uint8_t>* data) {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return Answer::Failed;
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  fcntl(readEnd.Value, F_SETFL, fcntl(readEnd.Value, F_GETFL) | O_NONBLOCK);
  const std::uint64_t id = offer.Id;
  wl_proxy_marshal_flags(offer.Proxy, kReceive, nullptr, wl_proxy_get_version(offer.Proxy), 0, mimeType.c_str(),
                         writeEnd.Value);
  // NOTE: libwayland sends a duplicate of the write end; ours is closed at once, so that the pipe
  // ends when the owner closes its copy.
  writeEnd.Close();
  if (wl_display_flush(way.Display) < 0 && errno != EAGAIN) return Answer::Broken;

  const std::int64_t startMs = NowMs();
  std::int64_t firstMs = -1;
  std::int64_t progressMs = -1;
  for (;;) {
    switch (Drain(readEnd.Value, limit, data)) {
      case PipeRead::Progress:
        progressMs = NowMs();
        if (firstMs < 0) firstMs = progressMs;
        break;
      case PipeRead::Nothing:
        break;
      case PipeRead::End:
        return data->empty() ? EmptyRead(id) : Answer::Complete;
      case PipeRead::TooMuch:
      case PipeRead::Error:
        return Answer::Failed;
    }
    const std::int64_t deadline = firstMs < 0 ? startMs + FirstReplyMs
                                              : std::min(progressMs + TransferQuietMs, firstMs + TransferTotalMs);
    const WaitEnd end = Step(readEnd.Value, deadline, true);
    if (end == WaitEnd::Broken) return Answer::Broken;
    if (way.Current.Id != id) return Answer::Superseded;
    if (end == WaitEnd::Key) return Answer::Key;
    if (end == WaitEnd::Deadline) return firstMs < 0 ? Answer::Silent : Answer::Failed;
  }
}

}  // namespace

WaylandConnectResult ConnectWayland() { return Connect(); }

namespace {

// ConnectWayland as the seam calls it, with the line that says why it failed.
ConnectEnd ConnectForSeam(std::string* trouble) {
  const WaylandConnectResult result = ConnectWayland();
  if (result == WaylandConnectResult::Ok) return ConnectEnd::Connected;
  *trouble = "WAYLAND_DISPLAY";
  if (result == WaylandConnectResult::NotSet) return ConnectEnd::Unset;
  const std::string display = std::string("Wayland display \"") + std::getenv("WAYLAND_DISPLAY") + "\"";
  const char* const what = result == WaylandConnectResult::NoDataControl ? " offers no data-control clipboard"
                           : result == WaylandConnectResult::NoSeat      ? " offers data-control but no seat"
                                                                         : " does not answer";
  *trouble = result == WaylandConnectResult::NoCompositor ? "cannot connect to " + display : display + what;
  return ConnectEnd::Failed;
}

}  // namespace

void DisconnectWayland() { Disconnect(); }

bool WaylandConnected() { return way.Display != nullptr; }

int WaylandConnectionFd() { return way.Display != nullptr ? wl_display_get_fd(way.Display) : -1; }

const char* WaylandDataControlInterface() {
  return way.Display != nullptr && way.Protocol != nullptr ? way.Protocol->Manager->name : "";
}

bool PumpWayland() {
  if (way.Display == nullptr) return false;
  if (HandleWaiting() != WaitEnd::Broken) return true;
  Disconnect();
  return false;
}

WaylandSelection CurrentWaylandSelection() { return WaylandSelection{way.Current.Id, way.Current.MimeTypes}; }

SelectionReport WaylandSelectionReport() {
  if (way.Display == nullptr || way.Current.Id == 0) return SelectionReport{};
  return ReportOf(way.Ledger, way.Current.Id);
}

WaitEnd WaitWayland(std::int64_t deadlineMs) {
  if (way.Display == nullptr) return WaitEnd::Broken;
  const std::uint64_t offer = way.Current.Id;
  for (;;) {
    const WaitEnd end = Step(-1, deadlineMs, true);
    if (end == WaitEnd::Broken) Disconnect();
    if (end != WaitEnd::Ready || way.Current.Id != offer) return end;
  }
}

Answer ListWaylandTargets(std::uint64_t offer, std::vector<std::string>* targets) {
  targets->clear();
  if (way.Display == nullptr) return Answer::Broken;
  if (offer == 0 || offer != way.Current.Id) return Answer::Superseded;
  *targets = way.Current.MimeTypes;
  return Answer::Complete;
}

Answer ReadWaylandBytes(std::uint64_t offer, const std::string& mimeType, std::size_t limit,
                        std::vector<std::uint8_t>* data) {
  data->clear();
  if (way.Display == nullptr) return Answer::Broken;
  if (offer == 0 || offer != way.Current.Id) return offer == way.Current.Id ? Answer::Failed : Answer::Superseded;
  const Answer answer = Receive(way.Current, mimeType, limit, data);
  if (answer == Answer::Broken) Disconnect();
  if (answer != Answer::Complete) std::vector<std::uint8_t>().swap(*data);
  return answer;
}

bool ClearWaylandSelection(std::uint64_t offer) {
  if (way.Display == nullptr) return false;
  const std::int64_t deadline = NowMs() + ServerWaitMs;
  if (offer != 0) {
    // What the compositor sent after its answer is taken too, without waiting, so that the check
    // is as late as it can be: everything is in once nothing is left (Deadline).
    WaitEnd end = RoundTrip(deadline);
    const bool answered = end == WaitEnd::Ready;
    if (answered) end = HandleWaiting();
    if (end == WaitEnd::Broken) {
      Disconnect();
      return false;
    }
    if (!answered || end != WaitEnd::Deadline || way.Current.Id != offer) return false;
  }
  // NOTE: set_selection(NULL) carries no serial: it empties whatever is on the clipboard when the
  // compositor reads it, so it is sent the moment the check above ends. A copy the compositor
  // took before it reached our request is emptied with it: no request can prevent that, but the
  // compositor names that copy's selection before the empty one ours makes, so it is told.
  way.Clearing = true;
  way.ClearNamed = false;
  way.ClearTookANewer = false;
  wl_proxy_marshal_flags(way.Device, kSetSelection, nullptr, wl_proxy_get_version(way.Device), 0, nullptr);
  const bool sent = wl_display_flush(way.Display) >= 0 || errno == EAGAIN;
  const WaitEnd end = sent ? RoundTrip(NowMs() + ServerWaitMs) : WaitEnd::Broken;
  way.Clearing = false;
  if (end == WaitEnd::Broken) {
    Disconnect();
    return false;
  }
  if (way.ClearTookANewer) {
    std::fprintf(stderr, "dibsnap: a copy made while the clipboard was being emptied was lost\n");
  }
  return end == WaitEnd::Ready;
}

const TransportOps WaylandTransport = {
    ConnectForSeam,
    WaylandConnected,
    PumpWayland,
    WaylandSelectionReport,
    ListWaylandTargets,
    ReadWaylandBytes,
    ClearWaylandSelection,
    WaitWayland,
    nullptr,
};
