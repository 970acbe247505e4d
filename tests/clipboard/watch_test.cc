#include "clipboard/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace {

std::vector<std::uint8_t> SmallDib() {
  std::vector<std::uint8_t> dib(40 + 4, 0);
  const std::uint32_t size = 40, width = 1, height = 1;
  const std::uint16_t planes = 1, bits = 32;
  std::memcpy(&dib[0], &size, 4);
  std::memcpy(&dib[4], &width, 4);
  std::memcpy(&dib[8], &height, 4);
  std::memcpy(&dib[12], &planes, 2);
  std::memcpy(&dib[14], &bits, 2);
  return dib;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    settings_ = RunSettings{};
    settings_.BaseName = "cap";
    format_ = SelectOutputFormat(settings_);
    format_.EncoderClsid = fake::PngClsid();
  }
  fake::ClipboardState& Clip() { return fake::TheWorld().Clipboard; }
  void PutImage(std::vector<UINT> formats = {1, CF_DIB, 13}) {
    Clip().Formats = formats;
    Clip().Dib = SmallDib();
  }
  // Runs the watch for `passes` passes: the key is waiting at the check after the last one.
  void Watch(int passes) {
    Clip().ChecksWithoutKey = passes;
    WatchClipboard(settings_, format_);
  }
  RunSettings settings_;
  OutputFormat format_;
};

TEST_F(WatchTest, ClearingAtStartEmptiesWhatIsThereOrDoesNothingWhenBusy) {
  PutImage();
  ClearClipboardAtStart();
  EXPECT_TRUE(Clip().Formats.empty());
  EXPECT_EQ(Clip().Calls, (std::vector<std::string>{"OpenClipboard", "EmptyClipboard", "CloseClipboard"}));

  fake::Reset();
  PutImage();
  Clip().Busy = true;
  ClearClipboardAtStart();
  EXPECT_FALSE(Clip().Formats.empty());
  EXPECT_EQ(Clip().Calls, std::vector<std::string>{"OpenClipboard"});
}

TEST_F(WatchTest, AnImageIsTakenOnceInTheOrderOfAPass) {
  Clip().AfterSleep = [this](int sleeps) {
    if (sleeps == 1) PutImage();
  };
  Watch(2);
  const std::vector<std::string> expected{
      "_kbhit", "Sleep 300", "OpenClipboard", "EnumClipboardFormats 0", "EnumClipboardFormats 1",
      "GetClipboardData 8", "GlobalLock", "GlobalSize", "GlobalUnlock", "EmptyClipboard", "CloseClipboard",
      "_kbhit", "Sleep 300", "OpenClipboard", "EnumClipboardFormats 0", "CloseClipboard", "_kbhit"};
  EXPECT_EQ(Clip().Calls, expected);
  EXPECT_EQ(fake::TheWorld().Console, "Writing image to \"cap0001.png\"...Ok.\n");
  EXPECT_EQ(Clip().ElapsedMs, 600u);
  EXPECT_EQ(Clip().Locks, 0);
  EXPECT_FALSE(Clip().IsOpen);
  // The save happened while the block was locked and the clipboard open.
  const auto& img = fake::TheWorld().Imaging.Calls;
  EXPECT_NE(std::find(img.begin(), img.end(), "GdipDisposeImage"), img.end());
}

TEST_F(WatchTest, TextIsLeftAloneAndABusyClipboardIsSkipped) {
  Clip().Formats = {1, 13, 7};
  Clip().AfterSleep = [this](int sleeps) { Clip().Busy = sleeps == 2; };
  Watch(3);
  EXPECT_EQ(Clip().Formats, (std::vector<UINT>{1, 13, 7}));
  EXPECT_EQ(Clip().Opens, 2);
  EXPECT_EQ(Clip().Sleeps, 3);
  EXPECT_EQ(fake::TheWorld().Console, "");
  for (const auto& call : Clip().Calls) EXPECT_NE(call, "EmptyClipboard");
}

// What no save could ever write is emptied like what was saved; a picture that was read but could
// not be written stays on the clipboard, and the stderr line says why.
TEST_F(WatchTest, ASavedOrUnreadableImageIsEmptiedAndOneNotWrittenStays) {
  struct Case {
    const char* Name;
    std::function<void(fake::World&)> Arrange;
    bool Ok;
    bool Emptied;
    const char* Error;
  };
  const Case cases[] = {
      {"saved", [](fake::World&) {}, true, true, ""},
      {"no handle", [](fake::World& w) { w.Clipboard.NoHandle = true; }, false, true,
       "dibsnap: cap0001.png: the image on the clipboard could not be read\n"},
      {"no lock", [](fake::World& w) { w.Clipboard.LockFails = true; }, false, true,
       "dibsnap: cap0001.png: the image on the clipboard could not be read\n"},
      {"save fails", [](fake::World& w) {
         w.Imaging.SaveResults = {Win32Error};
         w.Imaging.SaveError = 112;
       }, false, false, "dibsnap: cap0001.png: error 112\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    c.Arrange(fake::TheWorld());
    Clip().AfterSleep = [this](int sleeps) {
      if (sleeps == 1) PutImage({CF_DIB});
    };
    Watch(2);
    EXPECT_EQ(fake::TheWorld().Console, c.Ok ? "Writing image to \"cap0001.png\"...Ok.\n"
                                             : "Writing image to \"cap0001.png\"...Failed.\n");
    EXPECT_EQ(fake::TheWorld().Errors, c.Error);
    EXPECT_EQ(Clip().Formats.empty(), c.Emptied);
    EXPECT_EQ(settings_.NextNumber, 2u);
    EXPECT_EQ(Clip().Locks, 0);
    EXPECT_FALSE(Clip().IsOpen);
  }
}

// The picture left after a failed save is not taken again pass after pass: only once the clipboard
// has changed (here the same picture copied again), and then it is written and emptied.
TEST_F(WatchTest, APictureLeftIsTakenAgainOnlyOnceTheClipboardChanges) {
  fake::TheWorld().Imaging.SaveResults = {Win32Error};
  Clip().AfterSleep = [this](int sleeps) {
    if (sleeps == 1) PutImage({CF_DIB});
    if (sleeps == 5) ++Clip().Sequence;
  };
  Watch(6);
  EXPECT_EQ(fake::TheWorld().Console,
            "Writing image to \"cap0001.png\"...Failed.\n"
            "Writing image to \"cap0002.png\"...Ok.\n");
  EXPECT_EQ(Clip().Opens, 3);  // the take, the take after the change, and the pass after it
  EXPECT_EQ(std::count(Clip().Calls.begin(), Clip().Calls.end(), "GetClipboardData 8"), 2);
  EXPECT_TRUE(Clip().Formats.empty());
  EXPECT_EQ(fake::TheWorld().Files.count("cap0002.png"), 1u);
}

TEST_F(WatchTest, AKeyPressedDuringASaveEndsTheWatchAtTheNextCheck) {
  Clip().AfterSleep = [this](int) { PutImage(); };
  fake::TheWorld().Imaging.DuringSave = [this] { Clip().KeyWaiting = true; };
  WatchClipboard(settings_, format_);
  EXPECT_EQ(fake::TheWorld().Console, "Writing image to \"cap0001.png\"...Ok.\n");
  EXPECT_EQ(Clip().Sleeps, 1);
  EXPECT_EQ(Clip().Calls.back(), "_kbhit");
}

}  // namespace
