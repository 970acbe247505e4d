// The Linux clipboard seam (clipboard.cc) over transports of this file's own and a fake clock:
// which transport it connects and what it says when none connects, when the pass after a sleep
// begins, and which of a selection's image targets it reads. This file stands in for the
// terminal's wait and key check, so no test sleeps for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/terminal/wait.h"

namespace {

constexpr std::int64_t kNever = INT64_MAX;

// The desktop the transports show: one copy (selection 1) that appears at CopyAt with Targets,
// a key pressed at KeyAt, and how each of the two transports' connects ends.
struct Desktop {
  std::int64_t Now = 1000;
  std::int64_t CopyAt = kNever;
  std::int64_t KeyAt = kNever;
  std::vector<std::string> Targets;
  std::vector<std::string> Read;  // the targets whose bytes were asked for, in order
  struct Connecting {
    ConnectEnd End = ConnectEnd::Connected;
    std::string Trouble;
    int Calls = 0;
  } Connects[2];
  const TransportOps* List[2] = {};
};
Desktop desk;

std::uint64_t CopyId() { return desk.Now >= desk.CopyAt ? 1 : 0; }

ConnectEnd Connect(int which, std::string* trouble) {
  Desktop::Connecting& connect = desk.Connects[which];
  ++connect.Calls;
  *trouble = connect.Trouble;
  return connect.End;
}
ConnectEnd ConnectFirst(std::string* trouble) { return Connect(0, trouble); }
ConnectEnd ConnectSecond(std::string* trouble) { return Connect(1, trouble); }
bool FakeConnected() { return true; }
bool FakePump() { return true; }
SelectionReport FakeCurrent() { return SelectionReport{CopyId(), CopyId(), -1}; }

Answer FakeListTargets(std::uint64_t offer, std::vector<std::string>* targets) {
  if (offer != CopyId()) return Answer::Superseded;
  *targets = desk.Targets;
  return Answer::Complete;
}

Answer FakeReadBytes(std::uint64_t, const std::string& target, std::size_t, std::vector<std::uint8_t>* data) {
  desk.Read.push_back(target);
  *data = {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'};
  return Answer::Complete;
}

bool FakeClear(std::uint64_t) { return true; }

// Moves the clock to the copy, the key or the deadline, whichever comes first.
WaitEnd FakeWait(std::int64_t deadlineMs) {
  if (desk.KeyAt <= deadlineMs && desk.KeyAt <= desk.CopyAt) {
    desk.Now = std::max(desk.Now, desk.KeyAt);
    return WaitEnd::Key;
  }
  if (desk.CopyAt > desk.Now && desk.CopyAt <= deadlineMs) {
    desk.Now = desk.CopyAt;
    return WaitEnd::Ready;
  }
  desk.Now = std::max(desk.Now, deadlineMs);
  return WaitEnd::Deadline;
}

constexpr TransportOps kFirst = {ConnectFirst, FakeConnected, FakePump,  FakeCurrent,
                                 FakeListTargets, FakeReadBytes, FakeClear, FakeWait, nullptr};
constexpr TransportOps kSecond = {ConnectSecond, FakeConnected, FakePump,  FakeCurrent,
                                  FakeListTargets, FakeReadBytes, FakeClear, FakeWait, nullptr};

// A fresh desktop whose first transport connects.
void Reset() {
  desk = Desktop{};
  desk.List[0] = &kFirst;
  desk.List[1] = &kSecond;
}

}  // namespace

std::span<const TransportOps* const> Transports() { return desk.List; }

std::int64_t NowMs() { return desk.Now; }

WaitEnd WaitUntil(WaitFor* what, std::int64_t deadlineMs) {
  if (what->WatchKey && desk.KeyAt <= deadlineMs) {
    desk.Now = std::max(desk.Now, desk.KeyAt);
    return WaitEnd::Key;
  }
  desk.Now = std::max(desk.Now, deadlineMs);
  return WaitEnd::Deadline;
}

int _kbhit() { return desk.Now >= desk.KeyAt ? 1 : 0; }
int KeyWaitFd() { return -1; }
void ForgetKeyWaitFd() {}

namespace {

TEST(ClipboardSeamTest, ConnectsTheFirstTransportThatStartsAndSaysWhyNoneDid) {
  const struct {
    const char* What;
    ConnectEnd First;
    const char* FirstTrouble;
    ConnectEnd Second;
    const char* SecondTrouble;
    const char* Said;  // on the error stream; "" when the second connected
  } kCases[] = {
      {"neither display named", ConnectEnd::Unset, "WAYLAND_DISPLAY", ConnectEnd::Unset, "DISPLAY",
       "dibsnap: WAYLAND_DISPLAY and DISPLAY are not set\n"},
      {"only the second named", ConnectEnd::Unset, "WAYLAND_DISPLAY", ConnectEnd::Failed, "cannot open X display \":9\"",
       "dibsnap: cannot open X display \":9\"\n"},
      {"only the first named", ConnectEnd::Failed, "Wayland display \"w\" does not answer", ConnectEnd::Unset,
       "DISPLAY", "dibsnap: Wayland display \"w\" does not answer; DISPLAY is not set\n"},
      {"both failed", ConnectEnd::Failed, "one", ConnectEnd::Failed, "two", "dibsnap: one; two\n"},
      {"the second connected", ConnectEnd::Failed, "one", ConnectEnd::Connected, "", ""},
  };
  for (const auto& c : kCases) {
    Reset();
    desk.Connects[0] = {c.First, c.FirstTrouble, 0};
    desk.Connects[1] = {c.Second, c.SecondTrouble, 0};
    testing::internal::CaptureStderr();
    const bool connected = ConnectClipboard();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Said) << c.What;
    EXPECT_EQ(connected, c.Second == ConnectEnd::Connected) << c.What;
    EXPECT_EQ(desk.Connects[1].Calls, 1) << c.What;
  }
  // The first that connects is the one used; those after it are not tried.
  Reset();
  ASSERT_TRUE(ConnectClipboard());
  EXPECT_EQ(desk.Connects[1].Calls, 0);
  EXPECT_EQ(ConnectedTransport(), &kFirst);
}

// When the pass after Sleep(interval) begins, for a copy made news ms into the sleep.
TEST(ClipboardSeamTest, APassBeginsAtACopyButNoSoonerThanTheGap) {
  const struct {
    const char* What;
    DWORD Interval;
    std::int64_t News;   // ms into the sleep; kNever: no copy
    std::int64_t Start;  // ms after the sleep began
  } kCases[] = {
      {"no copy: the whole interval", 300, kNever, 300},
      {"a copy at once", 300, 0, MinPassGapMs},
      {"a copy within the gap", 300, 5, MinPassGapMs},
      {"a copy after the gap", 300, 120, 120},
      {"a copy just before the interval ends", 300, 299, 299},
      {"a copy after the interval", 300, 900, 300},
      {"an interval shorter than the gap is not lengthened", 10, 0, 10},
  };
  for (const auto& c : kCases) {
    Reset();
    ASSERT_TRUE(ConnectClipboard());
    const std::int64_t begun = desk.Now;
    if (c.News != kNever) desk.CopyAt = begun + c.News;
    Sleep(c.Interval);
    EXPECT_EQ(desk.Now - begun, c.Start) << c.What;
  }
  // A key ends the sleep where it is pressed, copy or not.
  Reset();
  ASSERT_TRUE(ConnectClipboard());
  desk.KeyAt = desk.Now + 70;
  const std::int64_t begun = desk.Now;
  Sleep(300);
  EXPECT_EQ(desk.Now - begun, 70);
}

TEST(ClipboardSeamTest, ReadsTheBestImageTargetOffered) {
  const struct {
    std::vector<std::string> Offered;
    const char* Read;  // nullptr: no image target is read, and no image offered
  } kCases[] = {
      {{"TARGETS", "text/plain", "image/jpeg", "image/png", "TIMESTAMP"}, "image/png"},
      {{"image/jpeg", "image/x-MS-bmp"}, "image/x-MS-bmp"},
      {{"image/bmp", "image/x-bmp"}, "image/bmp"},
      {{"image/jpeg", "IMAGE/PNG"}, "IMAGE/PNG"},
      {{"text/plain", "image/jpeg"}, "image/jpeg"},
      {{"image/png2", "image/tiff", "text/plain"}, nullptr},
      {{"TARGETS", "UTF8_STRING"}, nullptr},
  };
  for (const auto& c : kCases) {
    Reset();
    desk.CopyAt = desk.Now;
    desk.Targets = c.Offered;
    ASSERT_TRUE(ConnectClipboard());
    ASSERT_TRUE(OpenClipboard(nullptr));
    const UINT first = EnumClipboardFormats(0);
    CloseClipboard();
    const std::string offered = testing::PrintToString(c.Offered);
    if (c.Read == nullptr) {
      EXPECT_TRUE(desk.Read.empty()) << offered;
      EXPECT_NE(first, CF_DIB) << offered;
    } else {
      EXPECT_EQ(desk.Read, std::vector<std::string>{c.Read}) << offered;
      EXPECT_EQ(first, CF_DIB) << offered;
    }
  }
}

}  // namespace
