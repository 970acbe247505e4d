// The Wayland transport against data_control_server, a stand-in compositor that offers ext, wlr or
// both: which manager is bound, the offer read exactly, emptying only the selection read, and a
// stopped compositor answered with NoAnswer rather than a wait without end.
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

namespace {

// The stand-in compositor, on a socket of its own in a runtime folder of its own.
class Server {
 public:
  explicit Server(const std::vector<std::string>& managers) {
    char folder[] = "/tmp/dibsnap-wayland-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
      std::vector<const char*> argv = {DIBSNAP_DATA_CONTROL_SERVER, "--socket", "test-0"};
      for (const std::string& m : managers) argv.push_back(m.c_str());
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    const std::string socket = folder_ + "/test-0";
    struct stat info {};
    for (int i = 0; i < 200 && stat(socket.c_str(), &info) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  }
  ~Server() {
    DisconnectWayland();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
  }
  pid_t Pid() const { return pid_; }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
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
  ASSERT_EQ(ConnectWayland(), c.Result);
  EXPECT_EQ(std::string(WaylandDataControlInterface()), c.Bound);
  if (c.Result != WaylandConnectResult::Ok) return;

  const WaylandSelection selection = CurrentWaylandSelection();
  ASSERT_NE(selection.Offer, 0u);
  EXPECT_EQ(selection.MimeTypes, std::vector<std::string>{"image/png"});
  std::vector<std::uint8_t> data;
  ASSERT_EQ(ReadWaylandOffer(selection.Offer, "image/png", 1 << 20, &data), Answer::Complete);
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

TEST(WaylandTransportTest, LeavesASelectionOtherThanTheOneRead) {
  Server server({"wlr"});
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  std::vector<std::uint8_t> data;
  EXPECT_EQ(ReadWaylandOffer(offer + 1, "image/png", 1 << 20, &data), Answer::Superseded);
  EXPECT_FALSE(ClearWaylandSelection(offer + 1));
  EXPECT_EQ(CurrentWaylandSelection().Offer, offer);
}

TEST(WaylandTransportTest, HoldsNoMoreThanTheLimit) {
  Server server({"wlr"});
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  const std::size_t size = std::string("zwlr_data_control_manager_v1:image/png").size();
  std::vector<std::uint8_t> data;
  EXPECT_EQ(ReadWaylandOffer(offer, "image/png", size - 1, &data), Answer::Failed);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(ReadWaylandOffer(offer, "image/png", size, &data), Answer::Complete);
  EXPECT_EQ(data.size(), size);
}

TEST(WaylandTransportTest, AStoppedCompositorIsNoAnswer) {
  Server server({"wlr"});
  ASSERT_EQ(ConnectWayland(), WaylandConnectResult::Ok);
  const std::uint64_t offer = CurrentWaylandSelection().Offer;
  kill(server.Pid(), SIGSTOP);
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
  EXPECT_EQ(ReadWaylandOffer(offer, "image/png", 1 << 20, &data), Answer::Broken);
  EXPECT_FALSE(WaylandConnected());
  EXPECT_EQ(ConnectWayland(), WaylandConnectResult::NoCompositor);
}

}  // namespace
