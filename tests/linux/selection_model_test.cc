#include "platform/linux/clipboard/selection_model.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 4 x 3 PNG of a fixed picture, with an alpha channel (all opaque) or without, written by libpng
// as another program's encoder would.
Bytes Png(bool alpha, std::uint8_t shade = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 3;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const int channels = alpha ? 4 : 3;
  Bytes pixels(4 * 3 * channels);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint8_t>(alpha && i % 4 == 3 ? 255 : (i / channels * 40 + i % channels * 7 + shade));
  }
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes png(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));
  png.resize(size);
  return png;
}

const std::vector<std::string> kTargets = {"TARGETS", "text/plain", "image/jpeg", "image/png", "TIMESTAMP"};
constexpr int kPng = 3;
constexpr UINT kText = FirstOtherFormat + 1;

TEST(SelectionModelTest, ImageTargetsAreRankedPngFirst) {
  struct Target {
    const char* Name;
    int Rank;
  };
  for (const Target t : {Target{"image/png", 0}, Target{"image/bmp", 1}, Target{"image/x-bmp", 1},
                         Target{"image/x-MS-bmp", 1}, Target{"IMAGE/PNG", 0}, Target{"image/jpeg", 2},
                         Target{"text/plain", -1}, Target{"image/png2", -1}, Target{"image/tiff", -1},
                         Target{"", -1}}) {
    EXPECT_EQ(ImageTargetRank(t.Name), t.Rank) << t.Name;
  }
  EXPECT_EQ(ImageTargetIndex(kTargets), kPng);
  EXPECT_EQ(ImageTargetIndex({"image/jpeg", "image/x-MS-bmp"}), 1);
  EXPECT_EQ(ImageTargetIndex({"TARGETS", "UTF8_STRING"}), -1);
}

TEST(SelectionModelTest, ListingsOfEveryOutcome) {
  const struct {
    const char* What;
    int ImageIndex;
    Answer Outcome;
    Bytes Data;
    std::vector<UINT> Formats;
    bool Dib;
  } kCases[] = {
      {"an image read", kPng, Answer::Complete, Png(false), {CF_DIB, kText}, true},
      {"an owner that never replied", kPng, Answer::Silent, {}, {CF_DIB, kText}, false},
      {"an owner that refused", kPng, Answer::Refused, {}, {CF_DIB, kText}, false},
      {"bytes that are no image", kPng, Answer::Complete, {'n', 'o', 'p', 'e'}, {CF_DIB, kText}, false},
      {"an image target answered with no bytes", kPng, Answer::Complete, {}, {CF_DIB, kText}, false},
      {"no image offered", -1, Answer::Complete, {}, {kText}, false},
  };
  for (const auto& c : kCases) {
    SelectionModel model;
    const Listing listing = ListSelection(model, 7, kTargets, c.ImageIndex, c.Outcome, c.Data);
    EXPECT_EQ(listing.Offer, 7u) << c.What;
    EXPECT_TRUE(listing.Read) << c.What;
    EXPECT_EQ(listing.Formats, c.Formats) << c.What;
    EXPECT_EQ(!listing.Dib.empty(), c.Dib) << c.What;
    EXPECT_EQ(listing.Identified, c.Outcome == Answer::Complete && c.ImageIndex >= 0) << c.What;
  }
}

// Lists selection offer as having image png, and walks its formats as the watch does.
std::vector<UINT> List(SelectionModel* model, std::uint64_t offer, const Bytes& png) {
  NoteSelection(model, offer);
  model->Listed = ListSelection(*model, offer, kTargets, kPng, Answer::Complete, png);
  model->Changed = false;
  std::vector<UINT> walked;
  for (UINT format = NextFormat(*model, 0); format != 0; format = NextFormat(*model, format)) walked.push_back(format);
  return walked;
}

TEST(SelectionModelTest, APictureIsTakenOnceHoweverItIsEncodedAgain) {
  SelectionModel model;
  ASSERT_EQ(List(&model, 1, Png(false)), (std::vector<UINT>{CF_DIB, kText}));
  HANDLE block = TakeImage(&model);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(IsBlock(model, block));
  EXPECT_EQ(TakeImage(&model), nullptr) << "taken twice";
  ReleaseBlock(&model);
  EXPECT_FALSE(IsBlock(model, block));

  // A clipboard manager puts the picture back as a PNG of its own: not offered.
  EXPECT_EQ(List(&model, 2, Png(true)), (std::vector<UINT>{kText}));
  // Another picture is.
  EXPECT_EQ(List(&model, 3, Png(false, 1)), (std::vector<UINT>{CF_DIB, kText}));
}

TEST(SelectionModelTest, ThePictureDiscardedAtTheStartIsNeverTaken) {
  SelectionModel model;
  List(&model, 1, Png(false));
  NoteDiscarded(&model);
  ForgetListing(&model);
  EXPECT_EQ(List(&model, 2, Png(true)), (std::vector<UINT>{kText}));
  EXPECT_EQ(List(&model, 3, Png(false, 9)), (std::vector<UINT>{CF_DIB, kText}));
}

TEST(SelectionModelTest, OnlyTheSelectionThatWasReadIsEmptied) {
  SelectionModel model;
  EXPECT_FALSE(MayEmpty(model)) << "nothing read";
  List(&model, 4, Png(false));
  EXPECT_TRUE(MayEmpty(model));
  NoteSelection(&model, 4);
  EXPECT_TRUE(MayEmpty(model)) << "the same selection reported again";
  NoteSelection(&model, 5);
  EXPECT_FALSE(MayEmpty(model)) << "a newer copy came";
  List(&model, 5, Png(false, 2));
  model.Changed = true;
  EXPECT_FALSE(MayEmpty(model)) << "to be read again";
}

}  // namespace
