#include "platform/linux/clipboard/x11_connect.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/clipboard/socket_connect.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/wait.h"

namespace {

// The highest display number: the one whose TCP port, 6000 plus the number, is the last there is.
constexpr long kMostDisplayNumber = 65535 - 6000;
// Most bytes of the Xauthority file read: entries of some 50 bytes each, far more of them than any
// real file holds.
constexpr std::size_t kMostAuthorityBytes = 16 << 20;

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

// Reads a decimal number of digits only, no sign or space, of at most most, from *at on; *at is
// then past its digits.
bool ReadDecimal(const char** at, long most, int* value) {
  const char* digit = *at;
  if (*digit < '0' || *digit > '9') return false;
  long number = 0;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    number = number * 10 + (*digit - '0');
    if (number > most) return false;
  }
  *at = digit;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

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
  const char* at = rest.c_str() + colon + 1;
  if (!ReadDecimal(&at, kMostDisplayNumber, &parsed.Number)) return false;
  if (*at == '.') {
    ++at;
    if (!ReadDecimal(&at, INT_MAX, &parsed.Screen)) return false;
  }
  if (*at != '\0') return false;
  *address = parsed;
  return true;
}

namespace {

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

// The bytes of the Xauthority file, read before the deadline: "" when there is none, or when it is
// not a regular file (a FIFO's open would wait for a writer, a device may never end), is larger
// than any real one or takes longer to read.
std::string ReadAuthorityFile(std::int64_t deadlineMs) {
  const char* name = XauFileName();
  if (name == nullptr) return "";
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat status {};
  std::string bytes;
  bool whole = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  while (whole) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    whole = bytes.size() <= kMostAuthorityBytes && NowMs() < deadlineMs;
  }
  close(fd);
  return whole ? bytes : "";
}

bool SameBytes(const char* a, unsigned short aLength, const char* b, std::size_t bLength) {
  return aLength == bLength && (bLength == 0 || std::memcmp(a, b, bLength) == 0);
}

// The first MIT-MAGIC-COOKIE-1 entry of the Xauthority file's bytes for family, address and
// display (an entry of any family and address, or of no display number, is for every one).
std::unique_ptr<Xauth, XauDeleter> FindAuthority(std::string bytes, unsigned short family, const char* address,
                                                 std::size_t addressLength, const std::string& display) {
  if (bytes.empty()) return nullptr;
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (file == nullptr) return nullptr;
  static constexpr char kCookie[] = "MIT-MAGIC-COOKIE-1";
  std::unique_ptr<Xauth, XauDeleter> found;
  while (found == nullptr) {
    std::unique_ptr<Xauth, XauDeleter> entry(XauReadAuth(file));
    if (entry == nullptr) break;
    const bool where = entry->family == FamilyWild ||
                       (entry->family == family && SameBytes(entry->address, entry->address_length, address, addressLength));
    const bool which = entry->number_length == 0 ||
                       SameBytes(entry->number, entry->number_length, display.data(), display.size());
    if (where && which && SameBytes(entry->name, entry->name_length, kCookie, sizeof(kCookie) - 1)) found = std::move(entry);
  }
  std::fclose(file);
  return found;
}

// The Xauthority entry libxcb would send over fd to display number: the family and address of
// the server's end (this host's name for a local socket or loopback), the display number as text,
// and MIT-MAGIC-COOKIE-1; the file is read before the deadline.
std::unique_ptr<Xauth, XauDeleter> ChooseAuthority(int fd, int number, std::int64_t deadlineMs) {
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
  return FindAuthority(ReadAuthorityFile(deadlineMs), family, address, addressLength, std::to_string(number));
}

// Shuts a socket down when the deadline passes before Done is called: whatever waits on it then
// sees it closed.
class SocketWatchdog {
 public:
  SocketWatchdog(int fd, std::int64_t deadlineMs) {
    // The terminal's signals stay with the thread that connects, whose handlers take them.
    const TerminalSignalsBlocked blocked;
    thread_ = std::thread([this, fd, deadlineMs] {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, deadlineMs - NowMs()));
      if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
        fired_ = true;
        shutdown(fd, SHUT_RDWR);
      }
    });
  }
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

// The length of the well-formed UTF-8 sequence at text[at] of two bytes or more, or 0.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  const unsigned char lead = byte(0);
  const std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  // The second byte's range: none that makes an overlong form, a surrogate or a code point beyond
  // U+10FFFF.
  const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (length == 0 || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// What the server gave as its reason for refusing: the first line of what libxcb wrote, held to
// printable characters: C0 controls and DEL as spaces, C1 controls spelt out as \x9B (a byte of
// its own) or \u009B (in UTF-8).
// NOTE: a terminal takes a C1 control in either form as the start of a control sequence (0x9B is
// CSI) just as it takes ESC: the server's text must not drive the user's terminal.
std::string ReasonFrom(const std::string& written) {
  std::string reason;
  for (std::size_t i = 0; i < written.size() && reason.size() < 200; ++i) {
    const auto c = static_cast<unsigned char>(written[i]);
    const std::size_t sequence = Utf8Length(written, i);
    char spelt[8] = {};
    if (c == '\n' || c == '\r') {
      if (reason.empty()) continue;
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      reason += ' ';
    } else if (c >= 0x80 && c <= 0x9f) {
      std::snprintf(spelt, sizeof(spelt), "\\x%02X", c);
      reason += spelt;
    } else if (sequence == 2 && c == 0xc2 && static_cast<unsigned char>(written[i + 1]) <= 0x9f) {
      std::snprintf(spelt, sizeof(spelt), "\\u%04X", static_cast<unsigned char>(written[i + 1]));
      reason += spelt;
      ++i;
    } else if (sequence != 0) {
      reason.append(written, i, sequence);
      i += sequence - 1;
    } else {
      reason += static_cast<char>(c);
    }
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

// xcb_connect_to_fd on fd with the display's authority, within the deadline. libxcb writes a
// server's refusal straight to file descriptor 2: that goes to a file of our own and becomes
// *refusal. Takes fd.
xcb_connection_t* XcbConnect(int fd, int number, std::int64_t deadlineMs, bool* timedOut, std::string* refusal) {
  std::unique_ptr<Xauth, XauDeleter> authority = ChooseAuthority(fd, number, deadlineMs);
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

}  // namespace

X11ConnectResult OpenDisplay(const std::string& display, std::int64_t deadlineMs, xcb_connection_t** connection,
                             int* screen, std::string* refusal) {
  *connection = nullptr;
  refusal->clear();
  DisplayAddress address;
  if (!ParseDisplay(display, &address)) return X11ConnectResult::NoServer;
  bool timedOut = false;
  const int fd = ConnectDisplaySocket(address, deadlineMs, &timedOut);
  if (fd < 0) return timedOut ? X11ConnectResult::NoAnswer : X11ConnectResult::NoServer;
  xcb_connection_t* opened = XcbConnect(fd, address.Number, deadlineMs, &timedOut, refusal);
  if (xcb_connection_has_error(opened)) {
    xcb_disconnect(opened);
    // NOTE: a refusal with its reason, or a close without one (ssh's forwarding, when the cookie
    // is wrong), is an answer; only silence until the deadline is none.
    return timedOut ? X11ConnectResult::NoAnswer : X11ConnectResult::Refused;
  }
  *connection = opened;
  *screen = address.Screen;
  return X11ConnectResult::Ok;
}
