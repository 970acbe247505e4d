// The Wayland transport against data_control_server, a stand-in compositor that offers ext, wlr or
// both: which manager is bound, the offer read exactly, emptying only the selection read (and
// saying so when a clear took a newer copy), and a stopped compositor answered with NoAnswer
// rather than a wait without end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/clipboard/wayland_transport.h"

int _kbhit() { return 0; }
int KeyWaitFd() { return -1; }
void ForgetKeyWaitFd() {}
bool KeyCanCome() { return false; }

namespace {

// The stand-in compositor, on a socket of its own in a runtime folder of its own, given the
// arguments args (managers and options). Made once it has said it listens.
class Server {
 public:
  explicit Server(const std::vector<std::string>& args) {
    char folder[] = "/tmp/dibsnap-wayland-XXXXXX";
    int out[2];
    if (mkdtemp(folder) == nullptr || pipe2(out, O_CLOEXEC) != 0) return;
    folder_ = folder;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
      std::vector<const char*> argv = {DIBSNAP_DATA_CONTROL_SERVER, "--socket", "test-0"};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (said_.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {output_, POLLIN, 0};
      if (poll(&ready, 1, 100) > 0 && !ReadSome()) break;
    }
    setenv("WAYLAND_DISPLAY", (folder_ + "/test-0").c_str(), 1);
  }
  ~Server() {
    DisconnectWayland();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
    if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
  }
  bool Ready() const { return said_.find("ready\n") != std::string::npos; }
  // Whether the stand-in still runs (neither exited nor killed).
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Everything it has printed so far.
  std::string Said() {
    while (poll(std::vector<pollfd>{{output_, POLLIN, 0}}.data(), 1, 0) > 0 && ReadSome()) {
    }
    return said_;
  }
  pid_t Pid() const { return pid_; }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool ReadSome() {
    char chunk[256];
    const ssize_t count = read(output_, chunk, sizeof(chunk));
    if (count > 0) said_.append(chunk, static_cast<std::size_t>(count));
    return count > 0;
  }

  std::string folder_;
  pid_t pid_ = -1;
  int output_ = -1;
  std::string said_;
};

struct ChoiceCase {
  std::vector<std::string> Offered;
  WaylandConnectResult Result;
  std::string Bound;
};

class ChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, BindsTheManagerPreferredAndReadsThroughIt) {
  const ChoiceCase& c = GetParam();
  Server server(c.Offered);
  ASSERT_TRUE(server.Ready());
  ASSERT_EQ(ConnectWayland(), c.Result);
  EXPECT_EQ(std::string(WaylandDataControlInterface()), c.Bound);
  if (c.Result != WaylandConnectResult::Ok) return;

  const WaylandSelection selection = CurrentWaylandSelection();
  ASSERT_NE(selection.Offer, 0u);
  EXPECT_EQ(selection.MimeTypes, std::vector<std::string>{"image/png"});
  std::vector<std::uint8_t> data;
  ASSERT_EQ(ReadWaylandBytes(selection.Offer, "image/png", 1 << 20, &data), Answer::Complete);
  EXPECT_EQ(std::string(data.begin(), data.end()), c.Bound + ":image/png");

  EXPECT_TRUE(ClearWaylandSelection(selection.Offer));
  EXPECT_EQ(CurrentWaylandSelection().Offer, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Managers, ChoiceTest,
    testing::Values(ChoiceCase{{"ext", "wlr"}, WaylandConnectResult::Ok, "ext_data_control_manager_v1"},
                    ChoiceCase{{"wlr", "ext"}, WaylandConnectResult::Ok, "ext_data_control_manager_v1"},
                    ChoiceCase{{"ext"}, WaylandConnectResult::Ok, "ext_data_control_manager_v1"},
                    ChoiceCase{{"wlr"}, WaylandConnectResult::Ok, "zwlr_data_control_manager_v1"},
                    ChoiceCase{{}, WaylandConnectResult::NoDataControl, ""},
                    ChoiceCase{{"wlr", "noseat"}, WaylandConnectResult::NoSeat, ""}));

// The compositor replaces the selection as the receive reaches it, closing the pipe unwritten
// (wlroots does): the read is superseded, not failed, and the clear leaves the new offer.
TEST(WaylandTransportTest, LeavesASelectionOtherThanTheOneRead) {
  Server server({"--replace-on", "receive", "wlr"});
  ASSERT_TRUE(server.Ready());
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  ASSERT_NE(offer, 0u);
  std::vector<std::uint8_t> data;
  EXPECT_EQ(ReadWaylandBytes(offer, "image/png", 1 << 20, &data), Answer::Superseded);
  EXPECT_FALSE(ClearWaylandSelection(offer));
  const std::uint64_t newer = CurrentWaylandSelection().Offer;
  EXPECT_NE(newer, 0u);
  EXPECT_NE(newer, offer);
  EXPECT_EQ(server.Said().find("set_selection"), std::string::npos) << server.Said();
  EXPECT_EQ(ReadWaylandBytes(newer, "image/png", 1 << 20, &data), Answer::Complete);
}

// set_selection(NULL) names no offer: a copy the compositor takes just before our clear reaches it
// is emptied with it. The clear cannot prevent that; it says so in one line on stderr.
TEST(WaylandTransportTest, AClearThatEmptiedANewerCopySaysSo) {
  const struct {
    std::vector<std::string> Args;
    std::string Said;
  } kCases[] = {
      {{"wlr"}, ""},
      {{"--replace-on", "clear", "wlr"}, "dibsnap: a copy made while the clipboard was being emptied was lost\n"},
  };
  for (const auto& c : kCases) {
    Server server(c.Args);
    ASSERT_TRUE(server.Ready());
    ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
    testing::internal::CaptureStderr();
    const bool cleared = ClearWaylandSelection(CurrentWaylandSelection().Offer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Said) << c.Args.front();
    EXPECT_TRUE(cleared) << c.Args.front();
    EXPECT_EQ(CurrentWaylandSelection().Offer, 0u) << c.Args.front();
    EXPECT_NE(server.Said().find("set_selection NULL\n"), std::string::npos) << c.Args.front();
  }
}

TEST(WaylandTransportTest, HoldsNoMoreThanTheLimit) {
  Server server({"wlr"});
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  const std::size_t size = std::string("zwlr_data_control_manager_v1:image/png").size();
  std::vector<std::uint8_t> data;
  EXPECT_EQ(ReadWaylandBytes(offer, "image/png", size - 1, &data), Answer::Failed);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(ReadWaylandBytes(offer, "image/png", size, &data), Answer::Complete);
  EXPECT_EQ(data.size(), size);
}

TEST(WaylandTransportTest, AStoppedCompositorIsNoAnswer) {
  Server server({"wlr"});
  ASSERT_TRUE(server.Ready());
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  ASSERT_TRUE(server.Alive());
  ASSERT_EQ(kill(server.Pid(), SIGSTOP), 0);
  EXPECT_FALSE(ClearWaylandSelection(offer));
  EXPECT_EQ(ConnectWayland(), WaylandConnectResult::NoAnswer);
  kill(server.Pid(), SIGCONT);
  EXPECT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
}

TEST(WaylandTransportTest, AKilledCompositorIsBrokenAndGone) {
  Server server({"wlr"});
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  server.Kill();
  std::vector<std::uint8_t> data;
  EXPECT_EQ(ReadWaylandBytes(offer, "image/png", 1 << 20, &data), Answer::Broken);
  EXPECT_FALSE(WaylandConnected());
  EXPECT_EQ(ConnectWayland(), WaylandConnectResult::NoCompositor);
}

}  // namespace
