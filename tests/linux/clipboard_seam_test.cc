// The Linux clipboard seam (clipboard.cc) over transports of this file's own and a fake clock:
// which transport it connects and what it says when none connects, when the pass after a sleep
// begins, and which of a selection's image targets it reads. This file stands in for the
// terminal's wait and key check, so no test sleeps for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "clipboard/watch.h"
#include "imaging/capture.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/terminal/wait.h"

namespace {

constexpr std::int64_t kNever = INT64_MAX;

// The desktop the transports show: copies, each a new selection (numbered from 1 in order) from
// its AtMs on, until the next copy or until its owner exits (GoneMs); a key pressed at KeyAt; and
// how each of the two transports' connects ends. A copy with a Picture offers image/bmp, a 1x1
// bitmap whose red value is that number; one without offers Targets.
struct Copy {
  std::int64_t AtMs;
  int Picture = -1;
  std::int64_t GoneMs = INT64_MAX;
};
struct Desktop {
  std::int64_t Now = 1000;
  std::vector<Copy> Copies;
  std::int64_t KeyAt = kNever;
  std::vector<std::string> Targets;
  std::vector<std::string> Read;  // the targets whose bytes were asked for, in order
  std::vector<std::uint64_t> Emptied;  // the selections emptied by name
  // The watch's captures: how long one takes to write, and which picture each wrote when.
  std::int64_t SaveMs = 0;
  struct Written {
    int Picture;
    std::int64_t AtMs;
    bool operator==(const Written&) const = default;
    friend void PrintTo(const Written& w, std::ostream* os) { *os << "picture " << w.Picture << " at " << w.AtMs; }
  };
  std::vector<Written> Writes;
  struct Connecting {
    ConnectEnd End = ConnectEnd::Connected;
    std::string Trouble;
    int Calls = 0;
  } Connects[2];
  const TransportOps* List[2] = {};
};
Desktop desk;

// The selection now: the last copy made by now, unless its owner has exited or it was emptied.
std::uint64_t CopyId() {
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < desk.Copies.size() && desk.Copies[i].AtMs <= desk.Now; ++i) id = i + 1;
  if (id == 0 || desk.Copies[id - 1].GoneMs <= desk.Now) return 0;
  if (std::find(desk.Emptied.begin(), desk.Emptied.end(), id) != desk.Emptied.end()) return 0;
  return id;
}

// The next moment after now at which the selection may change.
std::int64_t NextChange() {
  std::int64_t next = kNever;
  for (const Copy& copy : desk.Copies) {
    if (copy.AtMs > desk.Now) next = std::min(next, copy.AtMs);
    if (copy.GoneMs > desk.Now) next = std::min(next, copy.GoneMs);
  }
  return next;
}

// A BMP file of one pixel whose red value is picture.
std::vector<std::uint8_t> BmpOf(int picture) {
  std::vector<std::uint8_t> file = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0,
                                    1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0};
  file.resize(54, 0);
  file.insert(file.end(), {0, 0, static_cast<std::uint8_t>(picture), 0});
  return file;
}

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
  const int picture = desk.Copies[offer - 1].Picture;
  *targets = picture >= 0 ? std::vector<std::string>{"TARGETS", "image/bmp"} : desk.Targets;
  return Answer::Complete;
}

Answer FakeReadBytes(std::uint64_t offer, const std::string& target, std::size_t, std::vector<std::uint8_t>* data) {
  if (offer != CopyId()) return Answer::Superseded;
  desk.Read.push_back(target);
  const int picture = desk.Copies[offer - 1].Picture;
  *data = picture >= 0 ? BmpOf(picture) : std::vector<std::uint8_t>{'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'};
  return Answer::Complete;
}

bool FakeClear(std::uint64_t offer) {
  const std::uint64_t now = CopyId();
  if (offer != 0 && offer != now) return false;
  if (now != 0) desk.Emptied.push_back(now);
  return true;
}

// Moves the clock to the next change of the selection, the key or the deadline, whichever comes
// first.
WaitEnd FakeWait(std::int64_t deadlineMs) {
  const std::int64_t change = NextChange();
  if (desk.KeyAt <= deadlineMs && desk.KeyAt <= change) {
    desk.Now = std::max(desk.Now, desk.KeyAt);
    return WaitEnd::Key;
  }
  if (change <= deadlineMs) {
    desk.Now = change;
    return WaitEnd::Ready;
  }
  desk.Now = std::max(desk.Now, deadlineMs);
  return WaitEnd::Deadline;
}

constexpr TransportOps kFirst = {ConnectFirst, FakeConnected, FakePump,  FakeCurrent,
                                 FakeListTargets, FakeReadBytes, FakeClear, FakeWait};
constexpr TransportOps kSecond = {ConnectSecond, FakeConnected, FakePump,  FakeCurrent,
                                  FakeListTargets, FakeReadBytes, FakeClear, FakeWait};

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

// The watch's capture: which picture the block shows (its one pixel's red value; -1 when it came
// without one), written at once; then the writing takes SaveMs.
void SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat&) {
  ++settings.NextNumber;
  int picture = -1;
  if (block.Header != nullptr && block.ByteSize >= 43) picture = reinterpret_cast<const std::uint8_t*>(block.Header)[42];
  desk.Writes.push_back({picture, desk.Now});
  desk.Now += desk.SaveMs;
}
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

// When the pass after Sleep(interval) begins, for a copy made news ms into the sleep, when the
// last pass looked at the clipboard look ms before the sleep began.
TEST(ClipboardSeamTest, APassBeginsAtACopyButNoSoonerThanTheGapAfterTheLastLook) {
  const struct {
    const char* What;
    DWORD Interval;
    std::int64_t Look;
    std::int64_t News;   // ms into the sleep; kNever: no copy
    std::int64_t Start;  // ms after the sleep began
  } kCases[] = {
      {"no copy: the whole interval", 300, 0, kNever, 300},
      {"a copy at once", 300, 0, 0, MinPassGapMs},
      {"a copy within the gap", 300, 0, 5, MinPassGapMs},
      {"a copy after the gap", 300, 0, 120, 120},
      {"a copy just before the interval ends", 300, 0, 299, 299},
      {"a copy after the interval", 300, 0, 900, 300},
      {"an interval shorter than the gap is not lengthened", 10, 0, 0, 10},
      {"a look a long save ago: a copy at once is read at once", 300, 200, 0, 0},
      {"a look 10 ms ago: the rest of the gap", 300, 10, 0, MinPassGapMs - 10},
      {"a look a long save ago, no copy: the whole interval", 300, 200, kNever, 300},
  };
  for (const auto& c : kCases) {
    Reset();
    ASSERT_TRUE(ConnectClipboard());
    ASSERT_TRUE(OpenClipboard(nullptr));
    CloseClipboard();
    desk.Now += c.Look;
    const std::int64_t begun = desk.Now;
    if (c.News != kNever) desk.Copies = {{begun + c.News}};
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

// The whole watch (its loop, this seam) over timelines of copies made while a capture is being
// written: which pictures are written, and when, in ms from the start of the watch.
TEST(ClipboardSeamTest, CopiesMadeDuringASave) {
  using Written = Desktop::Written;
  const struct {
    const char* What;
    std::int64_t SaveMs;
    std::vector<Copy> Copies;  // AtMs and GoneMs from the start of the watch
    std::vector<Written> Wanted;
  } kCases[] = {
      {"a copy during a save, then another after it: each read as the save before ends",
       200, {{100, 1}, {150, 2}, {400, 3}}, {{1, 100}, {2, 300}, {3, 500}}},
      {"a copy during a save and nothing after: read as the save ends, not a sleep later",
       200, {{100, 1}, {250, 2}}, {{1, 100}, {2, 300}}},
      {"a save shorter than the gap: the gap counts from the pass's look", 10, {{100, 1}, {105, 2}},
       {{1, 100}, {2, 130}}},
      {"two copies during one save: the newer one, the older being gone", 200, {{100, 1}, {150, 2}, {200, 3}},
       {{1, 100}, {3, 300}}},
      {"the copy made during a save gone before the save ends", 200, {{100, 1}, {150, 2, 250}}, {{1, 100}}},
      {"the saved copy's owner exits during the save, a copy follows", 200, {{100, 1, 200}, {250, 2}},
       {{1, 100}, {2, 300}}},
  };
  for (const auto& c : kCases) {
    Reset();
    const std::int64_t start = desk.Now;
    desk.SaveMs = c.SaveMs;
    for (Copy copy : c.Copies) {
      copy.AtMs += start;
      if (copy.GoneMs != INT64_MAX) copy.GoneMs += start;
      desk.Copies.push_back(copy);
    }
    desk.KeyAt = start + 3000;
    ASSERT_TRUE(ConnectClipboard());
    RunSettings settings;
    OutputFormat format;
    ClearClipboardAtStart();
    WatchClipboard(settings, format);
    std::vector<Written> written;
    for (const Written& w : desk.Writes) written.push_back({w.Picture, w.AtMs - start});
    EXPECT_EQ(written, c.Wanted) << c.What;
  }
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
    desk.Copies = {{desk.Now}};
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
