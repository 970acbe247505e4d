// The X11 connect against a server of the test's own on a socket path: DISPLAY names split and
// held to their ranges, the Xauthority file read only when it is a regular file, a server's
// refusal printed without the controls it carries, and the deadline's watchdog thread keeping the
// terminal's signals for the main thread.
#include "platform/linux/clipboard/x11_connect.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/wait.h"

namespace {

struct DisplayCase {
  const char* Name;
  bool Valid;
  const char* Host;
  int Number;
  int Screen;
};

// Numbers whose TCP port (6000 + number) exists, and only those; a screen that fits an int.
TEST(X11Connect, DisplayNamesAndTheirRanges) {
  const DisplayCase cases[] = {
      {":0", true, "", 0, 0},
      {":59535", true, "", 59535, 0},
      {"localhost:10.2", true, "localhost", 10, 2},
      {"unix:3", true, "unix", 3, 0},
      {":59536", false, "", 0, 0},
      {":4294967296", false, "", 0, 0},          // 2^32: would wrap to display 0
      {":18446744073709551617", false, "", 0, 0},  // beyond an unsigned long
      {":-1", false, "", 0, 0},
      {":+1", false, "", 0, 0},
      {": 1", false, "", 0, 0},
      {":1.2147483648", false, "", 0, 0},
      {":1.-1", false, "", 0, 0},
      {":", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.Name);
    DisplayAddress address;
    const bool valid = ParseDisplay(c.Name, &address);
    EXPECT_EQ(valid, c.Valid);
    if (!valid || !c.Valid) continue;
    EXPECT_EQ(address.Host, c.Host);
    EXPECT_EQ(address.Number, c.Number);
    EXPECT_EQ(address.Screen, c.Screen);
  }
}

// A folder of the test's own, removed with what is in it.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/dibsnap-x11-connect-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~TempFolder() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

int ListenAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool ReadFully(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 3000) <= 0) return false;
    const ssize_t got = read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// An X server that refuses every connection with Reason once it has read its setup request, and
// keeps the authorization each one sent.
// NOTE: it serves from a process of its own rather than a thread, so that the test process stays
// single-threaded when ConnectInChild forks: a child forked beside a running thread may inherit an
// allocator lock that thread held, and hang.
class RefusingServer {
 public:
  explicit RefusingServer(const std::string& path, std::string reason) : reason_(std::move(reason)) {
    listener_ = ListenAt(path);
    if (listener_ < 0 || pipe(said_) != 0) return;
    server_ = fork();
    if (server_ == 0) {
      close(said_[0]);
      Serve();
      _exit(0);
    }
    close(said_[1]);
    said_[1] = -1;
  }
  ~RefusingServer() {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    for (const int fd : {listener_, said_[0], said_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  bool Listening() const { return listener_ >= 0 && server_ > 0; }
  // The authorization name and data of the last connection ("" for none).
  std::string LastAuthorization() {
    for (;;) {
      pollfd ready{said_[0], POLLIN, 0};
      std::uint32_t size = 0;
      if (poll(&ready, 1, 0) <= 0 || !ReadFully(said_[0], &size, sizeof(size))) break;
      std::string authorization(size, '\0');
      if (!ReadFully(said_[0], authorization.data(), size)) break;
      authorization_ = authorization;
    }
    return authorization_;
  }

 private:
  void Serve() {
    while (getppid() != 1) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }

  void Answer(int client) {
    std::uint8_t request[12];
    if (!ReadFully(client, request, sizeof(request))) return;
    std::uint16_t nameLength = 0, dataLength = 0;
    std::memcpy(&nameLength, request + 6, 2);  // in the client's byte order, which is ours
    std::memcpy(&dataLength, request + 8, 2);
    std::string name(Padded(nameLength), '\0'), data(Padded(dataLength), '\0');
    if (!ReadFully(client, name.data(), name.size()) || !ReadFully(client, data.data(), data.size())) return;
    const std::string authorization =
        name.substr(0, nameLength) + (nameLength != 0 ? " " : "") + data.substr(0, dataLength);
    const std::uint32_t size = static_cast<std::uint32_t>(authorization.size());
    std::string message(reinterpret_cast<const char*>(&size), sizeof(size));
    message += authorization;
    (void)!write(said_[1], message.data(), message.size());
    std::string reply(8, '\0');
    reply[1] = static_cast<char>(reason_.size());
    const std::uint16_t major = 11, units = static_cast<std::uint16_t>(Padded(reason_.size()) / 4);
    std::memcpy(&reply[2], &major, 2);
    std::memcpy(&reply[6], &units, 2);
    reply += reason_;
    reply.resize(8 + Padded(reason_.size()), '\0');
    (void)!write(client, reply.data(), reply.size());
  }

  std::string reason_;
  int listener_ = -1;
  int said_[2] = {-1, -1};
  pid_t server_ = -1;
  std::string authorization_;
};

// How an OpenDisplay run in a child process of its own ended; Ended false when it had not within
// the wait and was killed.
struct ChildConnect {
  bool Ended = false;
  X11ConnectResult Result = X11ConnectResult::Ok;
  std::string Refusal;
};

ChildConnect ConnectInChild(const std::string& display, const std::string& xauthority, std::int64_t deadlineMs,
                            std::int64_t waitMs) {
  ChildConnect outcome;
  int ends[2];
  if (pipe(ends) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    setenv("XAUTHORITY", xauthority.c_str(), 1);
    xcb_connection_t* connection = nullptr;
    int screen = 0;
    std::string refusal;
    const X11ConnectResult result = OpenDisplay(display, NowMs() + deadlineMs, &connection, &screen, &refusal);
    const std::string said = std::string(1, static_cast<char>(result)) + refusal;
    (void)!write(ends[1], said.data(), said.size());
    _exit(0);
  }
  close(ends[1]);
  std::string said;
  const std::int64_t until = NowMs() + waitMs;
  for (;;) {
    pollfd ready{ends[0], POLLIN, 0};
    const std::int64_t left = until - NowMs();
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[512];
    const ssize_t got = read(ends[0], buffer, sizeof(buffer));
    if (got <= 0) {
      outcome.Ended = !said.empty();
      break;
    }
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (outcome.Ended) {
    outcome.Result = static_cast<X11ConnectResult>(said[0]);
    outcome.Refusal = said.substr(1);
  }
  return outcome;
}

void Append16(std::string* to, std::uint16_t value) {
  to->push_back(static_cast<char>(value >> 8));
  to->push_back(static_cast<char>(value & 0xff));
}

void AppendCounted(std::string* to, const std::string& bytes) {
  Append16(to, static_cast<std::uint16_t>(bytes.size()));
  *to += bytes;
}

// One Xauthority entry for this host's local socket, display number "0".
std::string LocalAuthorityEntry(const std::string& name, const std::string& data) {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  std::string entry;
  Append16(&entry, 256);  // FamilyLocal
  AppendCounted(&entry, host);
  AppendCounted(&entry, "0");
  AppendCounted(&entry, name);
  AppendCounted(&entry, data);
  return entry;
}

// The cookie of a regular file is sent; a FIFO (whose open would wait for a writer), a device that
// never ends and a folder are no Xauthority file: nothing is sent, and the connect ends within its
// deadline.
TEST(X11Connect, XauthorityReadOnlyFromARegularFile) {
  TempFolder folder;
  const std::string socketPath = folder.Path() + "/X";
  RefusingServer server(socketPath, "refused");
  ASSERT_TRUE(server.Listening());
  const std::string cookie = "0123456789abcdef";
  const std::string file = folder.Path() + "/cookie";
  std::ofstream(file, std::ios::binary) << LocalAuthorityEntry("XDM-AUTHORIZATION-1", "not this one")
                                        << LocalAuthorityEntry("MIT-MAGIC-COOKIE-1", cookie);
  const std::string fifo = folder.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subfolder = folder.Path() + "/folder";
  ASSERT_EQ(mkdir(subfolder.c_str(), 0700), 0);
  const struct {
    const char* Name;
    std::string Path;
    std::string Sent;
  } cases[] = {
      {"regular file", file, "MIT-MAGIC-COOKIE-1 " + cookie},
      {"FIFO", fifo, ""},
      {"endless device", "/dev/zero", ""},
      {"folder", subfolder, ""},
      {"missing", folder.Path() + "/missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::int64_t begun = NowMs();
    const ChildConnect connect = ConnectInChild(socketPath, c.Path, 1000, 4000);
    if (!connect.Ended) {
      ADD_FAILURE() << "the connect was still under way after 4 s";
      continue;
    }
    EXPECT_LT(NowMs() - begun, 2500);
    EXPECT_EQ(connect.Result, X11ConnectResult::Refused);
    EXPECT_EQ(server.LastAuthorization(), c.Sent);
  }
}

// The first line of a refusal, its C0 controls as spaces and its C1 controls (one byte, or UTF-8)
// spelt out; other text, UTF-8 included, stays as it came, and a byte 0x80-0x9F inside a UTF-8
// character is no control.
TEST(X11Connect, RefusalTextWithoutControls) {
  const struct {
    std::string Sent;
    std::string Printed;
  } cases[] = {
      {"Invalid MIT-MAGIC-COOKIE-1 key", "Invalid MIT-MAGIC-COOKIE-1 key"},
      {"first\nsecond", "first"},
      {"\r\ntabbed\there\x7f\x1b", "tabbed here"},
      {"csi \x9b" "31m and \x85 next line", "csi \\x9B31m and \\x85 next line"},
      {"csi \xc2\x9b" "31m and \xc2\x80", "csi \\u009B31m and \\u0080"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xa0", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xa0"},
      {"overlong \xe0\x82\x9b", "overlong \xe0\\x82\\x9B"},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Printed);
    const std::string socketPath = folder.Path() + "/X" + std::to_string(&c - cases);
    RefusingServer server(socketPath, c.Sent);
    ASSERT_TRUE(server.Listening());
    const ChildConnect connect = ConnectInChild(socketPath, "/nonexistent", 1000, 4000);
    ASSERT_TRUE(connect.Ended);
    EXPECT_EQ(connect.Result, X11ConnectResult::Refused);
    EXPECT_EQ(connect.Refusal, c.Printed);
  }
}

// The signals blocked in thread tid, from its SigBlk line.
std::uint64_t BlockedSignals(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> threads;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
  }
  return threads;
}

// While a server that never answers is waited for, the thread that keeps the deadline blocks
// every signal the terminal's handlers take, so that they run on the calling thread.
TEST(X11Connect, DeadlineThreadBlocksTheTerminalSignals) {
  TempFolder folder;
  const std::string socketPath = folder.Path() + "/X";
  const int silent = ListenAt(socketPath);  // connections wait in its backlog, unanswered
  ASSERT_GE(silent, 0);
  const pid_t caller = gettid();
  std::atomic<pid_t> watcher{0};
  std::atomic<std::uint64_t> blocked{0};
  std::thread look([&] {
    watcher = gettid();
    for (const std::int64_t until = NowMs() + 1500; NowMs() < until && blocked == 0;) {
      for (pid_t tid : Threads()) {
        if (tid != caller && tid != watcher) blocked = BlockedSignals(tid) | (std::uint64_t{1} << 63);
      }
      usleep(1000);
    }
  });
  while (watcher == 0) usleep(100);
  xcb_connection_t* connection = nullptr;
  int screen = 0;
  std::string refusal;
  EXPECT_EQ(OpenDisplay(socketPath, NowMs() + 800, &connection, &screen, &refusal), X11ConnectResult::NoAnswer);
  look.join();
  close(silent);
  ASSERT_NE(blocked.load(), 0u) << "no thread kept the deadline";
  for (int signal : TerminalSignals) {
    EXPECT_NE(blocked.load() & (std::uint64_t{1} << (signal - 1)), 0u) << strsignal(signal);
  }
}

}  // namespace
