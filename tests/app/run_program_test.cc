#include "app/run_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace {

int RunWith(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "dibsnap");
  return RunProgram(static_cast<int>(arguments.size()), arguments.data());
}

class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // A key is waiting from the start, so a run ends at its first key check.
    fake::TheWorld().Clipboard.KeyWaiting = true;
    fake::TheWorld().Clipboard.Formats = {CF_DIB};
  }
  fake::World& W() { return fake::TheWorld(); }
};

TEST_F(RunProgramTest, WithoutBaseNamePrintsUsageAndTouchesNothing) {
  for (const auto& arguments : {std::vector<const char*>{}, std::vector<const char*>{"-q50", "-n3"}}) {
    fake::Reset();
    EXPECT_EQ(RunWith(arguments), 1);
    EXPECT_EQ(W().Console.rfind("Usage: dibsnap <base name>", 0), 0u);
    EXPECT_EQ(W().Imaging.Startups, 0);
    EXPECT_TRUE(W().Clipboard.Calls.empty());
  }
}

TEST_F(RunProgramTest, VersionAndHelpPrintToStandardOutputAndEndWithZero) {
  const std::string usage =
      "Usage: dibsnap <base name> [-q<jpeg quality>] [-n<start at>]\n"
      "dibsnap image --- In PNG format start at \"image0001.png\"\n"
      "dibsnap image -q50 -n100 --- In JPEG format in quality = 50 start at \"image0100.jpg\"\n";
  const struct {
    std::vector<const char*> Arguments;
    std::string Console;
  } cases[] = {
      {{"--version"}, std::string("dibsnap ") + DIBSNAP_PROJECT_VERSION + "\n"},
      {{"image", "--version"}, std::string("dibsnap ") + DIBSNAP_PROJECT_VERSION + "\n"},
      {{"--help"}, usage},
      {{"image", "-q50", "--help"}, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments.back());
    fake::Reset();
    W().Clipboard.Formats = {CF_DIB};
    EXPECT_EQ(RunWith(c.Arguments), 0);
    EXPECT_EQ(W().Console, c.Console);
    EXPECT_EQ(W().Imaging.Startups, 0);
    EXPECT_TRUE(W().Clipboard.Calls.empty());
    EXPECT_EQ(W().Clipboard.Formats, std::vector<UINT>{CF_DIB});
  }
}

TEST_F(RunProgramTest, KeyWaitingAtStartClearsTheClipboardAndEndsWithZero) {
  EXPECT_EQ(RunWith({"image"}), 0);
  EXPECT_EQ(W().Imaging.StartupVersion, 1u);
  EXPECT_EQ(W().Imaging.Shutdowns, 1);
  EXPECT_TRUE(W().Clipboard.Formats.empty());  // the image present at start was discarded
  EXPECT_TRUE(W().Files.empty());
  EXPECT_EQ(W().Console, "");
  const std::vector<std::string> expected{"ConnectClipboard", "OpenClipboard", "EmptyClipboard", "CloseClipboard",
                                          "_kbhit"};
  EXPECT_EQ(W().Clipboard.Calls, expected);
}

TEST_F(RunProgramTest, FailuresBeforeTheWatchEndSilentlyWithOne) {
  struct Case {
    const char* Name;
    std::function<void(fake::World&)> Arrange;
    std::vector<const char*> Arguments;
  };
  const Case cases[] = {
      {"startup fails", [](fake::World& w) { w.Imaging.StartupStatus = GenericError; }, {"image"}},
      {"no PNG encoder", [](fake::World& w) { w.Imaging.Encoders = {{L"image/jpeg", fake::JpegClsid()}}; }, {"image"}},
      {"no JPEG encoder", [](fake::World& w) { w.Imaging.Encoders = {{L"image/png", fake::PngClsid()}}; }, {"image", "-q5"}},
      {"no encoders at all", [](fake::World& w) { w.Imaging.Encoders.clear(); }, {"image"}},
      {"no clipboard", [](fake::World& w) { w.Clipboard.ConnectSucceeds = false; }, {"image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake::Reset();
    W().Clipboard.Formats = {CF_DIB};
    c.Arrange(W());
    EXPECT_EQ(RunWith(c.Arguments), 1);
    EXPECT_EQ(W().Console, "");
    EXPECT_EQ(W().Clipboard.Formats, std::vector<UINT>{CF_DIB});  // untouched
    EXPECT_EQ(W().Imaging.Shutdowns, W().Imaging.StartupStatus == Ok ? 1 : 0);
  }
}

// A folder the captures cannot go to ends the run before the clipboard is touched: the start-up
// clearing would discard an image for nothing.
TEST_F(RunProgramTest, AnUnwritableFolderEndsWithOneBeforeTheClipboard) {
  W().Imaging.CreateError = 2;
  EXPECT_EQ(RunWith({"no/such/cap"}), 1);
  EXPECT_EQ(W().Errors, "dibsnap: cannot create files in \"no/such/\": error 2\n");
  EXPECT_EQ(W().Console, "");
  EXPECT_TRUE(W().Clipboard.Calls.empty());
  EXPECT_EQ(W().Clipboard.Formats, std::vector<UINT>{CF_DIB});
}

TEST_F(RunProgramTest, HelpAndVersionEndWithOneWhenStandardOutputTakesNothing) {
  for (const char* request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    fake::Reset();
    W().ConsoleRefuses = true;
    EXPECT_EQ(RunWith({request}), 1);
    EXPECT_EQ(W().Errors, "dibsnap: standard output: error 39\n");
  }
}

// The last base name counts, and a line on the error stream says which one is used.
TEST_F(RunProgramTest, SeveralBaseNamesWarnOfTheOneUsed) {
  EXPECT_EQ(RunWith({"x", "-q", "50"}), 0);
  EXPECT_EQ(W().Errors, "dibsnap: more than one base name given; using the last, \"50\"\n");
  fake::Reset();
  W().Clipboard.KeyWaiting = true;
  EXPECT_EQ(RunWith({"x", "-q50"}), 0);
  EXPECT_EQ(W().Errors, "");
}

TEST_F(RunProgramTest, SavesWithTheChosenEncoderAndQuality) {
  W().Clipboard.KeyWaiting = false;
  W().Clipboard.ChecksWithoutKey = 1;
  W().Clipboard.AfterSleep = [](int) {
    auto& c = fake::TheWorld().Clipboard;
    c.Formats = {CF_DIB};
    c.Dib.assign(40 + 4, 0);
    const std::uint8_t header[] = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 32, 0};
    std::copy(std::begin(header), std::end(header), c.Dib.begin());
  };
  EXPECT_EQ(RunWith({"shot", "-q50", "-n7"}), 0);
  EXPECT_EQ(W().Console, "Writing image to \"shot0007.jpg\"...Ok.\n");
  ASSERT_EQ(W().Files.count("shot0007.jpg"), 1u);
  const fake::SavedFile& f = W().Files["shot0007.jpg"];
  EXPECT_TRUE(f.HadParameters);
  EXPECT_EQ(f.Quality, 50);
  const CLSID jpeg = fake::JpegClsid();
  EXPECT_EQ(std::memcmp(&f.Encoder, &jpeg, sizeof(CLSID)), 0);
}

}  // namespace
