// The terminal is given back on the ways out of the process that a key or a shell's signal does not
// take: an exception that escapes (on the main thread or on another), a write to a pipe without a
// reader during a save; and a signal the process was started with ignored stays ignored.
#include "platform/linux/terminal/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/terminal/pending_file.h"

namespace {

void Throw() { throw std::runtime_error("escapes"); }

struct WayOut {
  const char* Name;
  void (*BeforeGuard)();
  void (*Leave)();
  int KilledBy;        // the signal that ends the process, or 0 when it exits with status 0
  bool RemovesPending;  // the half-written capture is removed on the way out
};

const WayOut kWaysOut[] = {
    {"ExceptionOnTheMainThread", [] {}, []() noexcept { Throw(); }, SIGABRT, true},
    {"ExceptionOnAnotherThread", [] {}, [] { std::thread([] { throw std::bad_alloc(); }).join(); }, SIGABRT, true},
    {"WriteToAPipeWithoutReader", [] {},
     [] {
       int ends[2];
       if (pipe(ends) != 0) _exit(91);
       close(ends[0]);
       (void)!write(ends[1], "x", 1);
     },
     SIGPIPE, true},
    {"SignalStartedIgnoredStaysIgnored", [] { signal(SIGHUP, SIG_IGN); }, [] { raise(SIGHUP); }, 0, false},
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.Name; }

class TerminalGuard : public testing::TestWithParam<WayOut> {};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// In the child: a session of its own with the pseudo-terminal as its controlling terminal, the
// terminal in the watch's mode, a capture being written, then the way out. Never returns.
[[noreturn]] void RunChild(const char* terminal, const char* pending, const WayOut& way) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setsid();
  const int tty = open(terminal, O_RDWR);
  if (tty < 0) _exit(90);
  for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
  way.BeforeGuard();
  GuardTerminal();
  SetPendingFile(pending);
  _kbhit();
  termios now{};
  if (tcgetattr(tty, &now) != 0 || (now.c_lflag & ICANON) != 0) _exit(92);
  way.Leave();
  std::exit(0);
}

TEST_P(TerminalGuard, EveryWayOutGivesTheTerminalBack) {
  const WayOut& way = GetParam();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char* name = ptsname(master);
  ASSERT_NE(name, nullptr);
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios initial{};
  ASSERT_EQ(tcgetattr(slave, &initial), 0);
  char pending[] = "/tmp/dibsnap-terminal-test-XXXXXX";
  const int file = mkstemp(pending);
  ASSERT_GE(file, 0);
  close(file);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunChild(name, pending, way);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  if (way.KilledBy != 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.KilledBy) << "wait status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(SameMode(after, initial)) << "local modes " << std::hex << after.c_lflag << ", were " << initial.c_lflag;
  EXPECT_EQ(access(pending, F_OK) != 0, way.RemovesPending);
  unlink(pending);
  close(slave);
  close(master);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, TerminalGuard, testing::ValuesIn(kWaysOut),
                         [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.Name); });

}  // namespace
