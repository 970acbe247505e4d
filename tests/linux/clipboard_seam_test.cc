// The Linux clipboard seam (clipboard.cc) over transports of this file's own and a fake clock:
// which transport it connects and what it says when none connects, when the pass after a sleep
// begins (counted from the last look at the clipboard), which of a selection's image targets it
// reads, and, with the core's own watch loop, which copies of scripted timelines become files
// (hand-overs, put-backs, the start-up clearing, copies made while a capture is being saved) and
// when.
// This file stands in for the terminal's wait and key check and for the saving of captures, so no
// test sleeps for real.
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
#include "platform/linux/clipboard/selection_model.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/terminal/wait.h"

namespace {

constexpr std::int64_t kNever = INT64_MAX;
constexpr std::int64_t kStart = 1000;  // the clock when a test begins

// What a copy's owner offers and how it answers.
struct Copy {
  int Picture = -1;  // the picture it holds, served as a packed DIB under image/bmp; -1: text
  std::vector<std::string> Targets;  // empty: image/bmp for a picture, UTF8_STRING for text
  Answer TargetsAnswer = Answer::Complete;  // Silent: no reply until FirstReplyMs
  Answer ImageAnswer = Answer::Complete;
  bool Manager = false;  // the owner is the clipboard manager
};

// At AtMs (from kStart) a copy replaces the clipboard, or (Exit) its owner goes away.
struct Event {
  std::int64_t AtMs;
  bool Exit = false;
  Copy What;
};

// The clipboard's selections, as a transport's ledger counts them.
struct Selection {
  std::uint64_t Id = 0;
  std::uint64_t Ordinal = 0;
  std::int64_t EmptyForMs = -1;
  std::int64_t ReplacedAfterMs = -1;
  bool AfterOwnerLeft = false;
  Copy Holds;
};

// The desktop the transports show: the events, a key pressed at KeyAt, a clipboard manager that
// puts a picture back after each emptying, and how each of the two transports' connects ends.
struct Desktop {
  std::int64_t Now = kStart;
  std::vector<Event> Events;
  std::size_t NextEvent = 0;
  std::int64_t KeyAt = kNever;
  Selection Current;  // Id 0: the clipboard is empty
  std::uint64_t Ordinal = 0;
  std::int64_t EmptySince = -1;
  bool EmptiedByOwner = false;
  std::int64_t CurrentSince = -1;
  std::vector<int> Copied;  // the pictures copied by the events, in order
  // The manager: ManagerDelayMs after the clipboard becomes empty it puts back the picture
  // ManagerBack before the newest copied (0: the newest); -1: no manager.
  int ManagerBack = -1;
  std::int64_t ManagerDelayMs = 0;
  std::int64_t PutBackAt = kNever;
  std::int64_t SaveMs = 0;  // how long saving a capture takes
  std::vector<std::string> Read;  // the targets whose bytes were asked for, in order
  std::vector<int> Written;       // the pictures saved, in order (-1: one that could not be read)
  std::vector<std::int64_t> WrittenAt;  // and when each save began, in ms from kStart
  struct Connecting {
    ConnectEnd End = ConnectEnd::Connected;
    std::string Trouble;
    int Calls = 0;
  } Connects[2];
  const TransportOps* List[2] = {};
};
Desktop desk;

// The clipboard becomes empty at at: dibsnap emptied it, or (byOwner) its owner went away.
void BecomeEmpty(std::int64_t at, bool byOwner) {
  desk.Current = Selection{};
  desk.EmptySince = at;
  desk.EmptiedByOwner = byOwner;
  const int back = desk.ManagerBack;
  if (back >= 0 && static_cast<int>(desk.Copied.size()) > back) desk.PutBackAt = at + desk.ManagerDelayMs;
}

// copy replaces the clipboard at at.
void NewSelection(const Copy& copy, std::int64_t at) {
  Selection next;
  next.Id = ++desk.Ordinal + 100;
  next.Ordinal = desk.Ordinal;
  next.EmptyForMs = desk.Current.Id == 0 && desk.EmptySince >= 0 ? at - desk.EmptySince : -1;
  next.ReplacedAfterMs = desk.Current.Id != 0 && desk.CurrentSince >= 0 ? at - desk.CurrentSince : -1;
  next.AfterOwnerLeft = next.EmptyForMs >= 0 && desk.EmptiedByOwner;
  next.Holds = copy;
  desk.Current = next;
  desk.CurrentSince = at;
  desk.EmptySince = -1;
  desk.PutBackAt = kNever;
}

enum class Advanced { Deadline, Changed, Key };

// When the desktop changes next: an event, or the manager putting a picture back.
std::int64_t NextChangeAt() {
  const std::int64_t event = desk.NextEvent < desk.Events.size() ? kStart + desk.Events[desk.NextEvent].AtMs : kNever;
  return std::min(event, desk.PutBackAt);
}

// Makes the change due at at.
void Change(std::int64_t at) {
  if (at == desk.PutBackAt) {
    Copy back;
    back.Manager = true;
    back.Picture = desk.Copied[desk.Copied.size() - 1 - static_cast<std::size_t>(desk.ManagerBack)];
    NewSelection(back, at);
    return;
  }
  const Event& e = desk.Events[desk.NextEvent++];
  if (!e.Exit) {
    if (e.What.Picture >= 0) desk.Copied.push_back(e.What.Picture);
    NewSelection(e.What, at);
  } else if (desk.Current.Id != 0) {
    BecomeEmpty(at, true);
  }
}

// Moves the clock towards untilMs through the desktop's changes: a new selection (when asked) or
// the key (when watched) stops it there.
Advanced Advance(std::int64_t untilMs, bool stopOnChange, bool watchKey) {
  const std::uint64_t before = desk.Current.Id;
  for (std::int64_t at = NextChangeAt();; at = NextChangeAt()) {
    const std::int64_t stop = std::min(at, untilMs);
    if (watchKey && desk.KeyAt <= stop) {
      desk.Now = std::max(desk.Now, desk.KeyAt);
      return Advanced::Key;
    }
    desk.Now = std::max(desk.Now, stop);
    if (at > untilMs) return Advanced::Deadline;
    Change(at);
    if (stopOnChange && desk.Current.Id != before) return Advanced::Changed;
  }
}

// An owner's answer: a Silent one waits for FirstReplyMs, cut short by a newer copy or the key.
Answer Reply(Answer answer) {
  if (answer != Answer::Silent) return answer;
  switch (Advance(desk.Now + FirstReplyMs, true, true)) {
    case Advanced::Changed: return Answer::Superseded;
    case Advanced::Key: return Answer::Key;
    case Advanced::Deadline: break;
  }
  return Answer::Silent;
}

// The packed DIB of picture: 2 x 2, 24 bits, every byte of its pixels the picture's number.
std::vector<std::uint8_t> DibOf(int picture) {
  std::vector<std::uint8_t> dib(40 + 16, static_cast<std::uint8_t>(picture));
  const std::uint32_t header[] = {40, 2, 2, (24u << 16) | 1, 0, 16, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 10; ++i) {
    for (int b = 0; b < 4; ++b) dib[i * 4 + b] = static_cast<std::uint8_t>(header[i] >> (8 * b));
  }
  return dib;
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
bool FakePump() {
  Advance(desk.Now, false, false);
  return true;
}
SelectionReport FakeCurrent() {
  const Selection& s = desk.Current;
  if (s.Id == 0) return SelectionReport{};
  return SelectionReport{s.Id, s.Ordinal, s.EmptyForMs, s.ReplacedAfterMs, s.AfterOwnerLeft, s.Holds.Manager};
}

Answer FakeListTargets(std::uint64_t offer, std::vector<std::string>* targets) {
  if (offer != desk.Current.Id) return Answer::Superseded;
  const Copy holds = desk.Current.Holds;
  const Answer answer = Reply(holds.TargetsAnswer);
  if (answer != Answer::Complete) return answer;
  *targets = holds.Targets;
  if (targets->empty()) *targets = {"TARGETS", holds.Picture >= 0 ? "image/bmp" : "UTF8_STRING"};
  return Answer::Complete;
}

Answer FakeReadBytes(std::uint64_t offer, const std::string& target, std::size_t, std::vector<std::uint8_t>* data) {
  if (offer != desk.Current.Id) return Answer::Superseded;
  desk.Read.push_back(target);
  const Copy holds = desk.Current.Holds;
  const Answer answer = Reply(holds.ImageAnswer);
  if (answer != Answer::Complete) return answer;
  if (holds.Picture >= 0) {
    *data = DibOf(holds.Picture);
  } else {
    *data = {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'};
  }
  return Answer::Complete;
}

bool FakeClear(std::uint64_t offer) {
  Advance(desk.Now, false, false);
  if (desk.Current.Id == 0 || (offer != 0 && offer != desk.Current.Id)) return false;
  BecomeEmpty(desk.Now, false);
  return true;
}

// Moves the clock to a change of the selection, the key or the deadline, whichever comes first.
WaitEnd FakeWait(std::int64_t deadlineMs) {
  switch (Advance(deadlineMs, true, true)) {
    case Advanced::Changed: return WaitEnd::Ready;
    case Advanced::Key: return WaitEnd::Key;
    case Advanced::Deadline: break;
  }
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

// A copy of targets made now.
void CopyNow(const std::vector<std::string>& targets) {
  Copy copy;
  copy.Targets = targets;
  desk.Events.push_back(Event{desk.Now - kStart, false, copy});
}

}  // namespace

std::span<const TransportOps* const> Transports() { return desk.List; }

std::int64_t NowMs() { return desk.Now; }

WaitEnd WaitUntil(WaitFor* what, std::int64_t deadlineMs) {
  return Advance(deadlineMs, false, what->WatchKey) == Advanced::Key ? WaitEnd::Key : WaitEnd::Deadline;
}

int _kbhit() { return desk.Now >= desk.KeyAt ? 1 : 0; }
int KeyWaitFd() { return -1; }
void ForgetKeyWaitFd() {}

// Notes which picture the block shows, and takes SaveMs.
CaptureResult SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat&) {
  ++settings.NextNumber;
  const auto* dib = reinterpret_cast<const std::uint8_t*>(block.Header);
  const bool readable = dib != nullptr && block.ByteSize > 40;
  desk.Written.push_back(readable ? dib[40] : -1);
  desk.WrittenAt.push_back(desk.Now - kStart);
  desk.Now += desk.SaveMs;
  return readable ? CaptureResult::Saved : CaptureResult::Unreadable;
}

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
    if (c.News != kNever) desk.Events.push_back(Event{begun - kStart + c.News, false, Copy{}});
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
    CopyNow(c.Offered);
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

// At atMs, a copy of picture (-1: text) whose owner answers as said.
Event CopyAt(std::int64_t atMs, int picture, Answer targets = Answer::Complete, Answer image = Answer::Complete,
             bool manager = false) {
  Event e{atMs, false, Copy{}};
  e.What.Picture = picture;
  e.What.TargetsAnswer = targets;
  e.What.ImageAnswer = image;
  e.What.Manager = manager;
  return e;
}
Event ManagerCopyAt(std::int64_t atMs, int picture) {
  return CopyAt(atMs, picture, Answer::Complete, Answer::Complete, true);
}
Event ExitAt(std::int64_t atMs) { return Event{atMs, true, Copy{}}; }
Event StartOwner(Answer targets, Answer image) { return CopyAt(-500, 5, targets, image); }

// Scripted timelines through the whole watch (the start-up clearing, then the core's loop): which
// pictures become files. Times are from the start-up clearing; copies before it are on the
// clipboard at the start; the first copy after it comes at 500 ms unless its timing is the point.
// The managers' delays are the longest measured.
TEST(ClipboardSeamTest, EveryCopyIsOneFileAndNothingPutBackOrHandedOverIsOne) {
  const struct {
    const char* What;
    std::vector<Event> Events;
    std::vector<int> Written;
    bool EmptyAtEnd = true;  // false: a picture put back is left where it is
    std::int64_t SaveMs = 0;
    int ManagerBack = -1;  // after each emptying the manager puts back the picture this many before the newest
    std::int64_t ManagerDelayMs = 0;
  } kCases[] = {
      // A program taking the picture over as its owner exits: the same copy, emptied.
      {"a program takes the picture over at once, while it is saved", {CopyAt(500, 1), CopyAt(600, 1)}, {1}, true, 200},
      {"xfsettingsd takes the picture over 0.7 s after the tool's copy", {CopyAt(500, 1), ManagerCopyAt(1200, 1)}, {1},
       true, 1000},
      {"a manager takes it over at once, then puts it back when emptied", {CopyAt(500, 1), CopyAt(510, 1)}, {1}, false,
       200, 0, 130},
      {"the same picture copied over it on purpose 0.6 s later, during a slow save",
       {CopyAt(500, 1), CopyAt(1100, 1)}, {1, 1}, true, 1000},
      {"another picture copied over it during the save", {CopyAt(500, 1), CopyAt(600, 2)}, {1, 2}, true, 200},
      // Pictures put back after the clipboard became empty.
      {"a manager puts the newest picture back after each emptying", {CopyAt(500, 1), CopyAt(1500, 2)}, {1, 2},
       false, 0, 0, 130},
      {"CopyQ puts back the picture before the newest after each emptying",
       {CopyAt(500, 1), CopyAt(1500, 2), CopyAt(2500, 3)}, {1, 2, 3}, false, 0, 1, 130},
      {"diodon puts back the previous picture when a program that copied quits during the save",
       {CopyAt(500, 1), CopyAt(1500, 2), ExitAt(1520), CopyAt(2500, 3), ExitAt(2520)}, {1, 2, 3}, false, 100, 1, 13},
      {"CopyQ puts back an older picture 0.64 s after a program that copied quits",
       {CopyAt(500, 1), CopyAt(1500, 2), ExitAt(1520), CopyAt(3000, 3), ExitAt(3020)}, {1, 2, 3}, false, 100, 1,
       640},
      {"CopyQ puts back the picture before one whose owner quit before anybody read it",
       {CopyAt(500, 1), CopyAt(1500, 2, Answer::Complete, Answer::Silent), ExitAt(1520)}, {1}, false, 0, 1, 340},
      {"the same picture copied again 1.2 s apart", {CopyAt(500, 1), CopyAt(1700, 1), CopyAt(2900, 1)}, {1, 1, 1}},
      {"the same picture copied again 0.5 s after the clipboard was emptied", {CopyAt(500, 1), CopyAt(1030, 1)},
       {1, 1}},
      {"a picture whose owner quits, copied again 1.2 s later", {CopyAt(500, 1), ExitAt(520), CopyAt(1720, 1)},
       {1, 1}, true, 100},
      // The start.
      {"the picture at start put back by CopyQ after the start-up clearing, then a copy",
       {CopyAt(-500, 1), CopyAt(1500, 2)}, {2}, false, 0, 0, 84},
      {"the picture at start copied again later", {CopyAt(-500, 1), CopyAt(1500, 1)}, {1}},
      {"mutter's window owns the clipboard at start and refuses its targets; a copy 0.1 s on",
       {CopyAt(-500, -1, Answer::Refused), CopyAt(100, 1)}, {1}},
      {"a start owner that refused its image; a copy 0.1 s on", {StartOwner(Answer::Complete, Answer::Refused),
       CopyAt(100, 1)}, {1}},
      {"a start owner that never answers for its image; a copy 3 s on",
       {StartOwner(Answer::Complete, Answer::Silent), CopyAt(3000, 1)}, {1}},
      {"a start owner that never lists its targets; a copy 3 s on", {StartOwner(Answer::Silent, Answer::Complete),
       CopyAt(3000, 1)}, {1}},
  };
  for (const auto& c : kCases) {
    Reset();
    desk.Events = c.Events;
    desk.SaveMs = c.SaveMs;
    desk.ManagerBack = c.ManagerBack;
    desk.ManagerDelayMs = c.ManagerDelayMs;
    desk.KeyAt = kStart + c.Events.back().AtMs + FirstReplyMs + 5000;
    ASSERT_TRUE(ConnectClipboard());
    RunSettings settings;
    OutputFormat format{};
    ClearClipboardAtStart();
    WatchClipboard(settings, format);
    EXPECT_EQ(desk.Written, c.Written) << c.What;
    EXPECT_EQ(desk.Current.Id == 0, c.EmptyAtEnd) << c.What;
  }
}

// A picture written, and when its save began.
struct Written {
  int Picture;
  std::int64_t AtMs;
  bool operator==(const Written&) const = default;
  friend void PrintTo(const Written& w, std::ostream* os) { *os << "picture " << w.Picture << " at " << w.AtMs; }
};

// The whole watch over timelines of copies made while a capture is being saved: which pictures are
// written, and when each save began, in ms from the start-up clearing. No manager runs.
TEST(ClipboardSeamTest, CopiesMadeDuringASave) {
  const struct {
    const char* What;
    std::int64_t SaveMs;
    std::vector<Event> Events;
    std::vector<Written> Wanted;
  } kCases[] = {
      {"a copy during a save, then another after it: each read as the save before ends",
       200, {CopyAt(100, 1), CopyAt(150, 2), CopyAt(400, 3)}, {{1, 100}, {2, 300}, {3, 500}}},
      {"a copy during a save and nothing after: read as the save ends, not a sleep later",
       200, {CopyAt(100, 1), CopyAt(250, 2)}, {{1, 100}, {2, 300}}},
      {"a save shorter than the gap: the gap counts from the pass's look", 10, {CopyAt(100, 1), CopyAt(105, 2)},
       {{1, 100}, {2, 130}}},
      {"two copies during one save: the newer one, the older being gone", 200,
       {CopyAt(100, 1), CopyAt(150, 2), CopyAt(200, 3)}, {{1, 100}, {3, 300}}},
      {"the copy made during a save gone before the save ends", 200, {CopyAt(100, 1), CopyAt(150, 2), ExitAt(250)},
       {{1, 100}}},
      {"the saved copy's owner exits during the save, a copy follows", 200,
       {CopyAt(100, 1), ExitAt(200), CopyAt(250, 2)}, {{1, 100}, {2, 300}}},
  };
  for (const auto& c : kCases) {
    Reset();
    desk.Events = c.Events;
    desk.SaveMs = c.SaveMs;
    desk.KeyAt = kStart + 3000;
    ASSERT_TRUE(ConnectClipboard());
    RunSettings settings;
    OutputFormat format{};
    ClearClipboardAtStart();
    WatchClipboard(settings, format);
    std::vector<Written> written;
    for (std::size_t i = 0; i < desk.Written.size(); ++i) written.push_back({desk.Written[i], desk.WrittenAt[i]});
    EXPECT_EQ(written, c.Wanted) << c.What;
  }
}

}  // namespace
