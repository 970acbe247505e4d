#include "imaging/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace {

TEST(ComposeCaptureNameTest, NumbersHaveAtLeastFourDigitsAndAreNeverCut) {
  struct Case {
    const char* Base;
    std::uint32_t Number;
    const char* Extension;
    const char* Expected;
  };
  const Case cases[] = {
      {"image", 1, "png", "image0001.png"},
      {"C:\\shots\\cap", 12345, "jpg", "C:\\shots\\cap12345.jpg"},
      {"image", 0, "png", "image0000.png"},
      {"image", 9999, "png", "image9999.png"},
      {"image", 4294967294u, "png", "image4294967294.png"},
      {"image", 4294967295u, "png", "image4294967295.png"},
      {"50%off", 1, "png", "50%off0001.png"},
      {"%s%n", 2, "png", "%s%n0002.png"},
      {"", 3, "jpg", "0003.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComposeCaptureName(c.Base, c.Number, c.Extension), c.Expected);

  const std::string longBase(5000, 'x');
  EXPECT_EQ(ComposeCaptureName(longBase, 7, "png"), longBase + "0007.png");
}

TEST(ComposeTemporaryNameTest, IsShortAndInTheSameDirectory) {
  for (const char* name : {"image0001.png", "shots/a/b0001.png", "/abs/x0001.jpg", "d/0001.png"}) {
    const std::string finalName = name;
    const std::string temporary = ComposeTemporaryName(finalName);
    const std::size_t slash = finalName.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
    ASSERT_EQ(temporary.substr(0, directory.size()), directory);
    const std::string leaf = temporary.substr(directory.size());
    EXPECT_EQ(leaf.size(), 8u) << leaf;
    EXPECT_EQ(leaf.find('/'), std::string::npos);
    EXPECT_NE(temporary, ComposeTemporaryName(finalName));
  }
}

// A 2x1 32-bpp DIB, or one whose header claims more rows than the block holds.
std::vector<std::uint8_t> SmallDib(std::int32_t heightClaimed = 1) {
  std::vector<std::uint8_t> dib(40 + 8, 0);
  const std::uint32_t size = 40, width = 2;
  const std::uint16_t planes = 1, bits = 32;
  std::memcpy(&dib[0], &size, 4);
  std::memcpy(&dib[4], &width, 4);
  std::memcpy(&dib[8], &heightClaimed, 4);
  std::memcpy(&dib[12], &planes, 2);
  std::memcpy(&dib[14], &bits, 2);
  return dib;
}

class SaveCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    settings_.BaseName = "image";
    format_ = SelectOutputFormat(settings_);
    format_.EncoderClsid = fake::PngClsid();
  }
  DibBlock Block(const std::vector<std::uint8_t>& dib) {
    return {reinterpret_cast<const BITMAPINFO*>(dib.data()), dib.size()};
  }
  fake::World& W() { return fake::TheWorld(); }
  RunSettings settings_;
  OutputFormat format_;
};

TEST_F(SaveCaptureTest, OkLineFileInPlaceAndNumberAdvanced) {
  const auto dib = SmallDib();
  SaveCapture(Block(dib), settings_, format_);
  EXPECT_EQ(W().Console, "Writing image to \"image0001.png\"...Ok.\n");
  EXPECT_EQ(settings_.NextNumber, 2u);
  ASSERT_EQ(W().Files.size(), 1u);  // only the final file: the temporary one was renamed
  EXPECT_EQ(W().Files.count("image0001.png"), 1u);
  EXPECT_FALSE(W().Files["image0001.png"].HadParameters);
  EXPECT_EQ(W().Imaging.LastPixels, dib.data() + 40);
  EXPECT_EQ(W().Imaging.BitmapsLive, 0);
}

TEST_F(SaveCaptureTest, FailuresGiveFailedLeaveNothingSayWhyAndStillUseTheNumber) {
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Dib;
    bool MakeBitmaps;
    Status SaveResult;
    bool Saves;  // a save is attempted
    CaptureResult Result;
    const char* Error;
    BOOL RenameResult = TRUE;
    std::uint64_t FreeBytes = std::uint64_t{1} << 40;
  };
  const Case cases[] = {
      {"empty block", {}, true, Ok, false, CaptureResult::Unreadable,
       "dibsnap: image0001.png: the image on the clipboard could not be read\n"},
      {"header claims more than the block", SmallDib(1000), true, Ok, false, CaptureResult::Unreadable,
       "dibsnap: image0001.png: the image on the clipboard could not be read\n"},
      {"library makes no bitmap", SmallDib(), false, Ok, false, CaptureResult::Unreadable,
       "dibsnap: image0001.png: the image on the clipboard could not be read\n"},
      {"encoder fails with a system error", SmallDib(), true, Win32Error, true, CaptureResult::NotWritten,
       "dibsnap: image0001.png: error 112\n"},
      {"encoder fails on its own", SmallDib(), true, GenericError, true, CaptureResult::NotWritten,
       "dibsnap: image0001.png: the imaging library could not write the image (status 1)\n"},
      {"encoder fails on a full disk without a system error", SmallDib(), true, GenericError, true,
       CaptureResult::NotWritten, "dibsnap: image0001.png: error 28\n", TRUE, 10},
      {"saved, then the rename fails", SmallDib(), true, Ok, true, CaptureResult::NotWritten,
       "dibsnap: image0001.png: the imaging library could not write the image (status 0)\n", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake::Reset();
    settings_.NextNumber = 1;
    W().Imaging.MakeBitmaps = c.MakeBitmaps;
    W().Imaging.SaveResults = {c.SaveResult};
    W().Imaging.SaveError = c.SaveResult == Win32Error ? 112 : 0;
    W().Imaging.MoveResults = {c.RenameResult};
    W().Imaging.FreeBytes = c.FreeBytes;
    const DibBlock block = c.Dib.empty() ? DibBlock{} : Block(c.Dib);
    EXPECT_EQ(SaveCapture(block, settings_, format_), c.Result);
    EXPECT_EQ(W().Console, "Writing image to \"image0001.png\"...Failed.\n");
    EXPECT_EQ(W().Errors, c.Error);
    EXPECT_EQ(settings_.NextNumber, 2u);
    EXPECT_TRUE(W().Files.empty());  // neither the capture nor a temporary file remains
    EXPECT_EQ(W().Imaging.BitmapsLive, 0);
    bool saved = false;
    for (const auto& call : W().Imaging.Calls) saved |= call.rfind("GdipSaveImageToFile", 0) == 0;
    EXPECT_EQ(saved, c.Saves);
  }
}

// The folder of the captures is tried by creating a file there, which is deleted at once; a
// failure says which folder and why.
TEST_F(SaveCaptureTest, TheFolderCheckCreatesAndDeletesAFileOrSaysWhyNot) {
  struct Case {
    const char* Base;
    DWORD Error;
    const char* Message;
  };
  const Case cases[] = {
      {"shots/cap", 0, ""},
      {"cap", 0, ""},
      {"no/such/cap", 2, "dibsnap: cannot create files in \"no/such/\": error 2\n"},
      {"cap", 13, "dibsnap: cannot create files in the current folder: error 13\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Base);
    fake::Reset();
    settings_.BaseName = c.Base;
    W().Imaging.CreateError = c.Error;
    EXPECT_EQ(CheckCaptureFolder(settings_, format_), c.Error == 0);
    EXPECT_EQ(W().Errors, c.Message);
    EXPECT_TRUE(W().Files.empty());
    if (c.Error == 0) {
      ASSERT_EQ(W().Created.size(), 1u);
      const std::string base = c.Base;
      const std::string folder = base.substr(0, base.find_last_of('/') + 1);
      EXPECT_EQ(W().Created[0].substr(0, folder.size() + 2), folder + ".~");
    }
  }
}

// The names of the temporary files that saves were asked to write, in order.
std::vector<std::string> SavedNames(const fake::World& world) {
  const std::string save = "GdipSaveImageToFile ";
  std::vector<std::string> names;
  for (const auto& call : world.Imaging.Calls) {
    if (call.rfind(save, 0) == 0) names.push_back(call.substr(save.size()));
  }
  return names;
}

// A temporary name some other file already has is never written over or deleted: the save goes
// on under a new name, and fails only when name after name is taken.
TEST_F(SaveCaptureTest, ATakenTemporaryNameIsLeftAloneForAnother) {
  const auto dib = SmallDib();
  W().Imaging.TakenNames = 2;
  SaveCapture(Block(dib), settings_, format_);
  EXPECT_EQ(W().Console, "Writing image to \"image0001.png\"...Ok.\n");
  const std::vector<std::string> names = SavedNames(W());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
  EXPECT_EQ(W().Files.count(names[0]), 1u);
  EXPECT_EQ(W().Files.count(names[1]), 1u);
  EXPECT_EQ(W().Files.count("image0001.png"), 1u);
  EXPECT_EQ(W().Files.size(), 3u);

  fake::Reset();
  W().Imaging.TakenNames = 1000;
  SaveCapture(Block(dib), settings_, format_);
  EXPECT_EQ(W().Console, "Writing image to \"image0002.png\"...Failed.\n");
  EXPECT_GT(SavedNames(W()).size(), 1u);
  EXPECT_EQ(W().Files.size(), SavedNames(W()).size());  // every taken file is still there
  for (const auto& call : W().Imaging.Calls) EXPECT_NE(call.rfind("DeleteFile", 0), 0u) << call;
  EXPECT_EQ(W().Imaging.BitmapsLive, 0);
}

TEST_F(SaveCaptureTest, NumbersWrapAndAFailureLeavesAGap) {
  const auto dib = SmallDib();
  settings_.NextNumber = 4294967294u;
  W().Imaging.SaveResults = {Ok, Win32Error, Ok};
  for (int i = 0; i < 3; ++i) SaveCapture(Block(dib), settings_, format_);
  EXPECT_EQ(W().Console,
            "Writing image to \"image4294967294.png\"...Ok.\n"
            "Writing image to \"image4294967295.png\"...Failed.\n"
            "Writing image to \"image0000.png\"...Ok.\n");
  EXPECT_EQ(settings_.NextNumber, 1u);
  EXPECT_EQ(W().Files.size(), 2u);
}

TEST_F(SaveCaptureTest, JpegPassesTheQualityParameter) {
  const auto dib = SmallDib();
  settings_.JpegQuality = 80;
  format_ = SelectOutputFormat(settings_);
  format_.EncoderClsid = fake::JpegClsid();
  SaveCapture(Block(dib), settings_, format_);
  ASSERT_EQ(W().Files.count("image0001.jpg"), 1u);
  EXPECT_TRUE(W().Files["image0001.jpg"].HadParameters);
  EXPECT_EQ(W().Files["image0001.jpg"].Quality, 80);
}

}  // namespace
