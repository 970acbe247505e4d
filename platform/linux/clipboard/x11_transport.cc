// The X11 transport: the CLIPBOARD selection read over xcb, with XFixes telling when its owner
// changes.
#include "platform/linux/clipboard/x11_transport.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/incr.h"
#include "platform/linux/clipboard/socket_connect.h"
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
  kAtomCount
};
constexpr const char* kAtomNames[kAtomCount] = {"CLIPBOARD",    "TARGETS",           "INCR",
                                                "MULTIPLE",     "TIMESTAMP",         "SAVE_TARGETS",
                                                "DIBSNAP_SELECTION", "CLIPBOARD_MANAGER"};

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
  // NOTE: dibsnap empties the clipboard by owning it with nothing on it (see OwnEmptySelection);
  // the time it became the owner, as XFixes reported it, while it is.
  xcb_timestamp_t OwnedSince = 0;
  std::uint64_t Generation = 1;  // counts the selections seen; names the current one
  std::uint64_t Ordinal = 0;     // counts the selections that had an owner, across connections
  std::int64_t EmptyForMs = -1;  // of the current selection (SelectionReport)
  bool EmptyKnown = false;       // the clipboard has had no owner since EmptySince (server time)
  xcb_timestamp_t EmptySince = 0;
  std::unordered_map<std::string, xcb_atom_t> Targets;  // of the targets read last, by name
};

// NOTE: the transport's operations take no context, as the clipboard is one per session; the
// connection and what it knows live here.
X11Clipboard clip;

// Drops the connection and everything learnt over it.
void Disconnect() {
  if (clip.Connection != nullptr) xcb_disconnect(clip.Connection);
  clip.Connection = nullptr;
  clip.Window = XCB_NONE;
  clip.TransferWindow = XCB_NONE;
  clip.RetiredWindows.clear();
  clip.SelectionEvent = 0;
  clip.Names.clear();
  clip.Targets.clear();
  clip.Current = Selection{};
  clip.EmptyKnown = false;
  clip.EmptyForMs = -1;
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
// been empty before an owner came.
void NoteOwner(xcb_window_t owner, xcb_timestamp_t now) {
  if (owner == XCB_NONE) {
    if (!clip.EmptyKnown) clip.EmptySince = now;
    clip.EmptyKnown = true;
    return;
  }
  // NOTE: server times are milliseconds that wrap; the difference of two is right modulo 2^32.
  clip.EmptyForMs = clip.EmptyKnown ? static_cast<std::int64_t>(static_cast<std::uint32_t>(now - clip.EmptySince)) : -1;
  clip.EmptyKnown = false;
  ++clip.Ordinal;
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
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(clip.Connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(clip.Connection);
}

// Notes what an event says about the selection and answers requests for the clipboard dibsnap
// owns; nothing else matters outside a transfer.
void NoteEvent(const xcb_generic_event_t* event) {
  if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
    AnswerSelectionRequest(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
    return;
  }
  if (clip.SelectionEvent == 0 || (event->response_type & 0x7f) != clip.SelectionEvent) return;
  const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
  if (notify->selection != clip.Atoms[kClipboard]) return;
  if (notify->owner != clip.Current.Owner) ForgetRetiredWindows();
  if (notify->owner == clip.Window && notify->owner != XCB_NONE) clip.OwnedSince = notify->selection_timestamp;
  // Our own ownership is an empty clipboard.
  NoteOwner(notify->owner == clip.Window ? xcb_window_t{XCB_NONE} : notify->owner, notify->timestamp);
  clip.Current = Selection{notify->owner, notify->selection_timestamp, true};
  ++clip.Generation;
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
        return true;
      }
    }
    NoteEvent(event.get());
  }
}

// Where DISPLAY leads, split as libxcb splits it.
struct DisplayAddress {
  std::string Protocol;  // "unix", "tcp", "inet", "inet6", or "" when DISPLAY names none
  std::string Host;      // a host name, "unix", "", or the path of a socket
  int Number = 0;        // the display number
  int Screen = 0;
};

bool IsSocketPath(const DisplayAddress& address) { return address.Protocol == "unix" && !address.Host.empty() && address.Host.front() == '/'; }

// DISPLAY as a path to a socket, optionally followed by ".screen" (libxcb's <path>[.<screen>]).
bool ParseSocketPath(const std::string& name, DisplayAddress* address) {
  if (name.size() >= sizeof(sockaddr_un::sun_path) + 11) return false;
  struct stat status {};
  std::string path = name;
  int screen = 0;
  if (stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 >= path.size() || path[dot + 1] < '1' || path[dot + 1] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(path.c_str() + dot + 1, &end, 10);
    if (number > INT_MAX || *end != '\0' || errno != 0) return false;
    path.resize(dot);
    if (stat(path.c_str(), &status) != 0) return false;
    screen = static_cast<int>(number);
  }
  *address = DisplayAddress{"unix", path, 0, screen};
  return true;
}

// Splits DISPLAY: [protocol/][host]:number[.screen], a socket path, or "unix:" and a socket path.
// NOTE: libxcb 1.15 knows neither path form, later versions both; "unix:0" is host "unix" in each.
bool ParseDisplay(const std::string& name, DisplayAddress* address) {
  if (!name.empty() && name.front() == '/') return ParseSocketPath(name, address);
  if (name.rfind("unix:/", 0) == 0) return ParseSocketPath(name.substr(5), address);
  DisplayAddress parsed;
  std::string rest = name;
  const std::size_t slash = rest.rfind('/');
  if (slash != std::string::npos) {
    parsed.Protocol = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  parsed.Host = rest.substr(0, colon);
  const char* number = rest.c_str() + colon + 1;
  char* end = nullptr;
  parsed.Number = static_cast<int>(std::strtoul(number, &end, 10));
  if (end == number) return false;
  if (*end != '\0') {
    if (*end != '.') return false;
    const char* screen = end + 1;
    parsed.Screen = static_cast<int>(std::strtoul(screen, &end, 10));
    if (end == screen || *end != '\0') return false;
  }
  *address = parsed;
  return true;
}

// The addresses of host, port, looked up before the deadline; none when the lookup fails or is
// not done by then.
// NOTE: getaddrinfo waits as long as the resolver does; getaddrinfo_a lets the wait end.
std::vector<SocketAddress> LookUp(std::string host, int port, std::int64_t deadlineMs) {
  std::vector<SocketAddress> addresses;
  auto hints = std::make_unique<addrinfo>();
  hints->ai_socktype = SOCK_STREAM;
  hints->ai_flags = AI_NUMERICSERV;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints->ai_flags |= AI_NUMERICHOST;
    hints->ai_family = AF_INET6;
  }
  // The request lives on when a lookup cannot be cancelled: the resolver may still write to it.
  struct Request {
    std::string Host, Port;
    std::unique_ptr<addrinfo> Hints;
    gaicb Block{};
  };
  auto request = std::make_unique<Request>();
  request->Host = host;
  request->Port = std::to_string(port);
  request->Hints = std::move(hints);
  request->Block.ar_name = request->Host.c_str();
  request->Block.ar_service = request->Port.c_str();
  request->Block.ar_request = request->Hints.get();
  gaicb* list[1] = {&request->Block};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return addresses;
  int status = EAI_INPROGRESS;
  for (;;) {
    status = gai_error(&request->Block);
    if (status != EAI_INPROGRESS) break;
    const std::int64_t left = deadlineMs - NowMs();
    if (left <= 0) break;
    const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    gai_suspend(list, 1, &wait);
  }
  if (status == EAI_INPROGRESS) {
    if (gai_cancel(&request->Block) != EAI_CANCELED) request.release();  // still in the resolver's hands
    return addresses;
  }
  if (status != 0) return addresses;
  for (addrinfo* at = request->Block.ar_result; at != nullptr; at = at->ai_next) {
    SocketAddress a;
    if (at->ai_addrlen > sizeof(a.Storage)) continue;
    std::memcpy(&a.Storage, at->ai_addr, at->ai_addrlen);
    a.Length = at->ai_addrlen;
    addresses.push_back(a);
  }
  freeaddrinfo(request->Block.ar_result);
  return addresses;
}

// A socket connected to the X server of address, the way libxcb finds it: TCP to port 6000 plus
// the display number when a host (or a TCP protocol) is named; otherwise the abstract socket, then
// the one in the file system (/tmp/.X11-unix/X<number>, or the path DISPLAY names), then, with
// neither host nor protocol, TCP to localhost. -1 when none answers before the deadline; timedOut
// says whether the deadline was what ended it.
int ConnectDisplaySocket(const DisplayAddress& address, std::int64_t deadlineMs, bool* timedOut) {
  *timedOut = false;
  const bool tcpProtocol = address.Protocol == "tcp" || address.Protocol == "inet" || address.Protocol == "inet6";
  const bool tcp = address.Protocol != "unix" && !address.Host.empty() && address.Host != "unix";
  auto tryTcp = [&](const std::string& host) {
    if (!address.Protocol.empty() && !tcpProtocol) return -1;
    const std::vector<SocketAddress> found = LookUp(host, 6000 + address.Number, deadlineMs);
    if (found.empty() && NowMs() >= deadlineMs) *timedOut = true;
    for (const SocketAddress& a : found) {
      int fd = -1;
      const SocketEnd end = ConnectTo(a, deadlineMs, &fd);
      if (end == SocketEnd::Connected) return fd;
      if (end == SocketEnd::Deadline) {
        *timedOut = true;
        break;
      }
    }
    return -1;
  };
  if (tcp) return tryTcp(address.Host);
  if (!address.Protocol.empty() && address.Protocol != "unix") return -1;
  const std::string path = IsSocketPath(address) ? address.Host : "/tmp/.X11-unix/X" + std::to_string(address.Number);
  int fd = -1;
  SocketEnd end = ConnectTo(UnixAddress(path, true), deadlineMs, &fd);
  if (end == SocketEnd::Connected) return fd;
  if (end == SocketEnd::Absent) {
    end = ConnectTo(UnixAddress(path, false), deadlineMs, &fd);
    if (end == SocketEnd::Connected) return fd;
  }
  if (end == SocketEnd::Deadline) {
    *timedOut = true;
    return -1;
  }
  if (address.Protocol.empty() && address.Host.empty()) return tryTcp("localhost");
  return -1;
}

struct XauDeleter {
  void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};

// The Xauthority entry libxcb would send over fd to display number: the family and address of
// the server's end (this host's name for a local socket or loopback), the display number as text,
// and MIT-MAGIC-COOKIE-1.
std::unique_ptr<Xauth, XauDeleter> ChooseAuthority(int fd, int number) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    length = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_UNIX) return nullptr;
  }
  unsigned short family = FamilyLocal;
  const char* address = nullptr;
  std::size_t addressLength = 0;
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    address = reinterpret_cast<const char*>(&in6->sin6_addr);
    addressLength = sizeof(in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      address += 12;
      addressLength = 4;
      in_addr_t v4 = 0;
      std::memcpy(&v4, address, 4);
      if (v4 != htonl(INADDR_LOOPBACK)) family = XCB_FAMILY_INTERNET;
    } else if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
      family = XCB_FAMILY_INTERNET_6;
    }
  } else if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    address = reinterpret_cast<const char*>(&in->sin_addr);
    addressLength = sizeof(in->sin_addr);
    if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) family = XCB_FAMILY_INTERNET;
  } else if (peer.ss_family != AF_UNIX) {
    return nullptr;
  }
  char hostName[256] = {};
  if (family == FamilyLocal) {
    if (gethostname(hostName, sizeof(hostName) - 1) != 0) return nullptr;
    address = hostName;
    addressLength = std::strlen(hostName);
  }
  const std::string display = std::to_string(number);
  char protocolName[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {protocolName};
  int nameLengths[] = {static_cast<int>(sizeof(protocolName) - 1)};
  return std::unique_ptr<Xauth, XauDeleter>(
      XauGetBestAuthByAddr(family, static_cast<unsigned short>(addressLength), address,
                           static_cast<unsigned short>(display.size()), display.c_str(), 1, names, nameLengths));
}

// Shuts a socket down when the deadline passes before Done is called: whatever waits on it then
// sees it closed.
class SocketWatchdog {
 public:
  SocketWatchdog(int fd, std::int64_t deadlineMs) : thread_([this, fd, deadlineMs] {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, deadlineMs - NowMs()));
    if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
      fired_ = true;
      shutdown(fd, SHUT_RDWR);
    }
  }) {}
  ~SocketWatchdog() { Done(); }
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;

  // Ends the watch; true when the deadline had passed and the socket was shut.
  bool Done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// What the server gave as its reason for refusing: the first line of what libxcb wrote, held to
// printable characters.
std::string ReasonFrom(const std::string& written) {
  std::string reason;
  for (char c : written) {
    if (c == '\n' || c == '\r') {
      if (reason.empty()) continue;
      break;
    }
    reason += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason.substr(0, 200);
}

// xcb_connect_to_fd on fd with the display's authority, within the deadline. libxcb writes a
// server's refusal straight to file descriptor 2: that goes to a file of our own and becomes
// *refusal. Takes fd.
xcb_connection_t* XcbConnect(int fd, int number, std::int64_t deadlineMs, bool* timedOut, std::string* refusal) {
  std::unique_ptr<Xauth, XauDeleter> authority = ChooseAuthority(fd, number);
  xcb_auth_info_t info{};
  if (authority != nullptr) {
    info.namelen = authority->name_length;
    info.name = authority->name;
    info.datalen = authority->data_length;
    info.data = authority->data;
  }
  const int captured = memfd_create("dibsnap-xcb", MFD_CLOEXEC);
  const int saved = captured >= 0 ? dup(STDERR_FILENO) : -1;
  const bool hidden = saved >= 0 && dup2(captured, STDERR_FILENO) >= 0;
  xcb_connection_t* connection = nullptr;
  {
    SocketWatchdog watchdog(fd, deadlineMs);
    connection = xcb_connect_to_fd(fd, authority != nullptr ? &info : nullptr);
    *timedOut = watchdog.Done();
  }
  if (hidden) dup2(saved, STDERR_FILENO);
  if (saved >= 0) close(saved);
  std::string written;
  if (captured >= 0) {
    char buffer[512];
    ssize_t got = 0;
    off_t at = 0;
    while (written.size() < 4096 && (got = pread(captured, buffer, sizeof(buffer), at)) > 0) {
      written.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    close(captured);
  }
  *refusal = ReasonFrom(written);
  return connection;
}

// Connects to DisplayName: one socket, the setup within the deadline, our windows, the atoms,
// XFixes reporting every change of owner, and the owner of the selection with a time that names it.
X11ConnectResult Connect() {
  Disconnect();
  clip.Refusal.clear();
  const std::int64_t deadline = NowMs() + ServerWaitMs;
  DisplayAddress address;
  if (!ParseDisplay(clip.DisplayName, &address)) return X11ConnectResult::NoServer;
  bool timedOut = false;
  const int fd = ConnectDisplaySocket(address, deadline, &timedOut);
  if (fd < 0) return timedOut ? X11ConnectResult::NoAnswer : X11ConnectResult::NoServer;
  const int screenNumber = address.Screen;
  xcb_connection_t* connection = XcbConnect(fd, address.Number, deadline, &timedOut, &clip.Refusal);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    // NOTE: a refusal with its reason, or a close without one (ssh's forwarding, when the cookie
    // is wrong), is an answer; only silence until the deadline is none.
    return timedOut ? X11ConnectResult::NoAnswer : X11ConnectResult::Refused;
  }
  clip.Connection = connection;

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) {
    Disconnect();
    return X11ConnectResult::NoServer;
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
    return X11ConnectResult::NoAnswer;
  }
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (xfixes == nullptr || !xfixes->present) {
    Disconnect();
    return X11ConnectResult::NoXfixes;
  }
  if (Await<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(connection, 5, 0), deadline) == nullptr) {
    Disconnect();
    return X11ConnectResult::NoXfixes;
  }
  clip.SelectionEvent = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);

  clip.Window = MakeWindow(root);
  clip.TransferWindow = MakeWindow(clip.Window);
  xcb_xfixes_select_selection_input(connection, clip.Window, clip.Atoms[kClipboard],
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  auto owner = Await<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner(connection, clip.Atoms[kClipboard]), deadline);
  xcb_timestamp_t now = 0;
  if (owner == nullptr || !ServerTime(deadline, &now)) {
    Disconnect();
    return X11ConnectResult::NoAnswer;
  }
  // NOTE: an event that came while asking is newer than what the owner reply said.
  if (!clip.Current.Exact) {
    clip.Current = Selection{owner->owner, now, false};
    if (owner->owner != XCB_NONE) {
      ++clip.Ordinal;
      clip.EmptyForMs = -1;
    } else {
      NoteOwner(XCB_NONE, now);
    }
  }
  ++clip.Generation;
  return X11ConnectResult::Ok;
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

// The owner of CLIPBOARD_MANAGER: the clipboard manager, or XCB_NONE when none runs (or the server
// does not say in time).
xcb_window_t ClipboardManager() {
  auto manager = Await<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner(clip.Connection, clip.Atoms[kClipboardManager]), NowMs() + ServerWaitMs);
  return manager != nullptr ? manager->owner : xcb_window_t{XCB_NONE};
}

bool ClipboardManagerRuns() { return ClipboardManager() != XCB_NONE; }

// Whether the selection's owner is the clipboard manager (the owner of CLIPBOARD_MANAGER).
// NOTE: a GTK program that exits hands its clipboard to the manager (SAVE_TARGETS): the manager
// takes the selection as soon as it has asked for the program's formats, and refuses them until
// their transfers are in. Only then does it tell the program, which waits up to 10 s for that
// before it exits; the manager's selection emptied meanwhile makes it give up the save without
// telling the program, so the program hangs, and the image is lost.
bool OwnerIsClipboardManager() {
  const xcb_window_t manager = ClipboardManager();
  return manager != XCB_NONE && manager == clip.Current.Owner;
}

// Asks the owner of the selection for target and reads its answer into transfer, following INCR.
// The owner has FirstReplyMs to reply, TransferQuietMs between chunks and TransferTotalMs for the
// whole transfer; it may send at most limit bytes. A key press or a newer copy ends every wait.
Answer Convert(xcb_atom_t target, std::size_t limit, Transfer* transfer) {
  xcb_connection_t* c = clip.Connection;
  const std::uint64_t generation = clip.Generation;
  const xcb_window_t window = clip.TransferWindow;
  const xcb_atom_t property = clip.Atoms[kProperty];
  // NOTE: the selection's own time, so that an owner that took the selection since refuses
  // rather than answering for a listing that was not its own.
  xcb_convert_selection(c, window, clip.Atoms[kClipboard], target, property, clip.Current.Time);

  const std::int64_t replyDeadline = NowMs() + FirstReplyMs;
  xcb_atom_t answered = XCB_NONE;
  for (;;) {
    XcbPtr<xcb_generic_event_t> event;
    const Answer end = NextTransferEvent(generation, replyDeadline, Answer::Silent, &event);
    if (end != Answer::Complete) {
      RetireTransferWindow();
      return end;
    }
    if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
    if (notify->requestor == window && notify->selection == clip.Atoms[kClipboard] && notify->target == target) {
      answered = notify->property;
      break;
    }
  }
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
  xcb_delete_property(c, window, property);

  Answer end = Answer::Complete;
  while (transfer->Status == TransferStatus::Receiving) {
    XcbPtr<xcb_generic_event_t> event;
    end = NextTransferEvent(generation, TransferDeadline(clock), Answer::Failed, &event);
    if (end != Answer::Complete) break;
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window != window || notify->atom != property || notify->state != XCB_PROPERTY_NEW_VALUE) continue;
    PropertyRead chunk;
    if (!ReadProperty(true, NextChunkUnits(*transfer), &chunk)) {
      end = Answer::Broken;
      break;
    }
    AddIncrChunk(transfer, chunk.Value);
    if (chunk.Value.Exists) NoteProgress(&clock, NowMs());
  }
  if (transfer->Status != TransferStatus::Complete) {
    // NOTE: the chunk left in the property stays there: deleting it would ask the owner for the
    // next one, which would then come into nothing of ours.
    RetireTransferWindow();
    const bool stalled = end == Answer::Failed && NowMs() - clock.ProgressMs >= TransferQuietMs;
    transfer->Status = TransferStatus::Failed;
    std::vector<std::uint8_t>().swap(transfer->Data);
    // NOTE: a GTK program handing its clipboard to the clipboard manager as it exits encodes every
    // format the manager asks for before it sends us another chunk; on a busy machine that takes
    // more than the quiet time. The manager's copy comes next: read again, nothing emptied.
    if (stalled && ClipboardManagerRuns()) return Answer::Pending;
    return end == Answer::Complete ? Answer::Failed : end;
  }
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
// that owner goes away. The previous owner is told by SelectionClear either way.
void OwnEmptySelection(xcb_timestamp_t time) {
  xcb_set_selection_owner(clip.Connection, clip.Window, clip.Atoms[kClipboard], time);
  // NOTE: a round trip, so that the server has done it before we go on (a request flushed just
  // before the process exits can be dropped with the connection), and so that XFixes' report of
  // the new owner is in when the events are drained.
  std::free(AwaitReply(xcb_get_input_focus(clip.Connection).sequence, NowMs() + ServerWaitMs));
  DrainEvents();
}


}  // namespace

X11ConnectResult ConnectX11() {
  if (clip.DisplayName.empty()) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return X11ConnectResult::NotSet;
    clip.DisplayName = display;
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
  if (!xcb_connection_has_error(clip.Connection)) return true;
  Disconnect();
  return false;
}

SelectionReport CurrentX11Selection() {
  if (clip.Connection == nullptr || clip.Current.Owner == XCB_NONE || OwnsEmptySelection()) return SelectionReport{};
  return SelectionReport{clip.Generation, clip.Ordinal, clip.EmptyForMs};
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
  if (end == Answer::Refused && OwnerIsClipboardManager()) return Answer::Pending;
  if (end != Answer::Complete) return end;
  if (transfer.Format != 8) return Answer::Failed;
  data->swap(transfer.Data);
  return Answer::Complete;
}

bool ClearX11Selection(std::uint64_t offer) {
  if (!X11Connected()) return false;
  if (offer == 0) {
    OwnEmptySelection(XCB_CURRENT_TIME);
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
  // again, a few milliseconds on, while the clipboard is still the copy read.
  for (int attempt = 0; attempt < kMostEmptyingAttempts; ++attempt) {
    if (attempt > 0) {
      WaitFor pause;
      WaitUntil(&pause, NowMs() + 2);
    }
    OwnEmptySelection(time);
    if (!X11Connected()) return false;
    if (OwnsEmptySelection()) return true;
    if (offer != CurrentX11Selection().Id) return false;  // a newer copy came first
  }
  return false;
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
};
