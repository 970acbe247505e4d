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
    const SelectionContent listing = ContentOf(model, SelectionReport{7, 1, -1}, kTargets, c.ImageIndex, c.Outcome, c.Data);
    EXPECT_EQ(listing.Offer, 7u) << c.What;
    EXPECT_TRUE(listing.Known) << c.What;
    EXPECT_EQ(listing.Formats, c.Formats) << c.What;
    EXPECT_EQ(!listing.Dib.empty(), c.Dib) << c.What;
    EXPECT_EQ(listing.Identified, c.Outcome == Answer::Complete && c.ImageIndex >= 0) << c.What;
  }
}

// Lists selection as having image png (or, for an image that could not be read, answer), and
// walks its formats as the watch does.
std::vector<UINT> List(SelectionModel* model, const SelectionReport& selection, const Bytes& png,
                       Answer answer = Answer::Complete) {
  NoteSelection(model, selection);
  KeepContent(model, ContentOf(*model, selection, kTargets, kPng, answer, png));
  model->Unread = false;
  std::vector<UINT> walked;
  for (UINT format = NextFormat(*model, 0); format != 0; format = NextFormat(*model, format)) walked.push_back(format);
  return walked;
}

// Takes the offered image as the watch does, then forgets the content as its emptying does.
void Take(SelectionModel* model) {
  DibBytes dib;
  TakeImage(model, &dib);
  ForgetContent(model);
}

const std::vector<UINT> kImageAndText = {CF_DIB, kText};
const std::vector<UINT> kTextOnly = {kText};

TEST(SelectionModelTest, APictureIsTakenOnce) {
  SelectionModel model;
  ASSERT_EQ(List(&model, {1, 1, -1}, Png(false)), kImageAndText);
  DibBytes dib;
  ASSERT_TRUE(TakeImage(&model, &dib));
  EXPECT_FALSE(dib.empty());
  DibBytes again;
  EXPECT_FALSE(TakeImage(&model, &again)) << "taken twice";
  EXPECT_TRUE(again.empty());
}

// After picture A (ordinal 1) was taken: what the next selection is taken for. {id, ordinal, how
// long the clipboard was empty before it, how long the one it replaced directly was there, the
// clipboard emptied by its owner going away, the owner the clipboard manager}.
TEST(SelectionModelTest, OnlyAPicturePutBackSoonOrHandedOverIsNoCopy) {
  const struct {
    const char* What;
    SelectionReport Next;
    Bytes Picture;
    std::vector<UINT> Formats;
  } kCases[] = {
      {"a manager puts A back at once, encoded anew", {2, 2, 40}, Png(true), kTextOnly},
      {"A put back at the end of the window", {2, 2, PutBackAfterEmptyingMs}, Png(false), kTextOnly},
      {"A copied again just after the window", {2, 2, PutBackAfterEmptyingMs + 1}, Png(false), kImageAndText},
      {"A put back once its owner went away, at the end of that window", {2, 2, PutBackAfterOwnerLeftMs, -1, true},
       Png(true), kTextOnly},
      {"A copied again after its owner went away, after that window", {2, 2, PutBackAfterOwnerLeftMs + 1, -1, true},
       Png(false), kImageAndText},
      {"A copied again 3 s later", {2, 2, 3000}, Png(false), kImageAndText},
      {"a program takes A over from its owner at once, no emptying between", {2, 2, -1, 350}, Png(true), kTextOnly},
      {"the clipboard manager takes A over, however late", {2, 2, -1, 1500, false, true}, Png(true), kTextOnly},
      {"A copied over itself on purpose once it was there a while", {2, 2, -1, HandOverWithinMs}, Png(false),
       kImageAndText},
      {"A copied over a selection of unknown age", {2, 2, -1, -1}, Png(false), kImageAndText},
      {"A put back at once after a selection that came and went unread", {3, 3, 40}, Png(true), kTextOnly},
      {"A over another selection that replaced it at once", {3, 3, -1, 10}, Png(false), kImageAndText},
      {"another picture at once", {2, 2, 40}, Png(false, 1), kImageAndText},
      {"another picture over it at once", {2, 2, -1, 10}, Png(false, 1), kImageAndText},
  };
  for (const auto& c : kCases) {
    SelectionModel model;
    ASSERT_EQ(List(&model, {1, 1, -1}, Png(false)), kImageAndText);
    Take(&model);
    EXPECT_EQ(List(&model, c.Next, c.Picture), c.Formats) << c.What;
  }
}

// The link broke with selection 1 (picture A) on the clipboard, and came back with a selection
// found there (Refound): what it is taken for, by what was known of the clipboard at the break.
TEST(SelectionModelTest, ASelectionFoundAfterABreakIsTheOneSeenBeforeWhenItHoldsItsPicture) {
  const SelectionReport refound{9, 5, -1, -1, false, false, true};
  const struct {
    const char* What;
    bool Taken;          // A was taken (its emptying cut off by the break), not only read
    bool ReadWhole;      // A's picture was read before the break
    SelectionReport Found;
    Bytes Picture;
    std::vector<UINT> Formats;
    SelectionReport AtBreak = {1, 1, -1};  // the selection the transport reported last
  } kCases[] = {
      {"A taken, found again: the same selection", true, true, refound, Png(true), kTextOnly},
      {"A read and left, found again: the same selection", false, true, refound, Png(false), kTextOnly},
      {"another picture found: a copy made while the link was down", true, true, refound, Png(false, 1),
       kImageAndText},
      {"A's read cut off by the break: nothing to know it by", false, false, refound, Png(false), kImageAndText},
      {"A copied again over it once the link is up: a copy", true, true, {9, 5, -1}, Png(false), kImageAndText},
      {"A taken, then a selection that could be its put-back seen unread: found, that put-back", true, true,
       refound, Png(true), kTextOnly, {2, 2, 40}},
      {"A taken, then another selection seen unread: A found is a copy", true, true, refound, Png(true),
       kImageAndText, {2, 2, -1, 3000}},
  };
  for (const auto& c : kCases) {
    SelectionModel model;
    NoteSelection(&model, {1, 1, -1});
    if (c.ReadWhole) {
      ASSERT_EQ(List(&model, {1, 1, -1}, Png(false)), kImageAndText);
      if (c.Taken) {
        DibBytes dib;
        TakeImage(&model, &dib);
      }
    }
    NoteLinkBroke(&model, c.AtBreak);
    EXPECT_EQ(List(&model, c.Found, c.Picture), c.Formats) << c.What;
  }
}

// A manager that missed the newest picture puts back one before it; what was put back or handed
// over counts as read, so what follows it may be put back too.
TEST(SelectionModelTest, APicturePutBackMayBeAnyOfTheRecentOnes) {
  SelectionModel model;
  for (std::uint8_t shade = 0; shade < 3; ++shade) {
    const std::uint64_t n = shade + 1u;
    ASSERT_EQ(List(&model, {n, n, -1, 5000}, Png(false, shade)), kImageAndText) << int{shade};
    Take(&model);
  }
  EXPECT_EQ(List(&model, {4, 4, 5}, Png(true, 0)), kTextOnly) << "the oldest put back";
  EXPECT_EQ(List(&model, {5, 5, -1, 20}, Png(false, 0)), kTextOnly) << "and handed over";
  EXPECT_EQ(List(&model, {6, 6, 5}, Png(false, 1)), kTextOnly) << "then another put back";
  EXPECT_EQ(List(&model, {7, 7, 5}, Png(false, 7)), kImageAndText) << "a picture never read";
  // Only the last RecentPicturesKept pictures are remembered.
  for (std::uint8_t shade = 10; shade < 10 + RecentPicturesKept; ++shade) {
    const std::uint64_t n = shade + 100u;
    ASSERT_EQ(List(&model, {n, n, -1, 5000}, Png(false, shade)), kImageAndText) << int{shade};
    Take(&model);
  }
  const std::uint64_t next = model.Pictures.RestoreOrdinal;
  EXPECT_EQ(List(&model, {next, next, 5}, Png(false, 2)), kImageAndText) << "a picture forgotten";
}

// A copy read since the picture (text) is what a manager puts back next; the empty clipboard is no
// copy, nor text a manager put back from its history (diodon, when the owner of a picture it never
// read goes away).
TEST(SelectionModelTest, APictureAfterACopyReadSinceIsACopy) {
  const std::vector<std::string> kText = {"TARGETS", "UTF8_STRING"};
  const struct {
    const char* What;
    SelectionReport Between;  // Id 0: the clipboard stayed empty
    std::vector<UINT> Formats;
  } kCases[] = {
      {"text copied over the picture", {2, 2, -1, 3000}, kImageAndText},
      {"the clipboard empty between", {}, kTextOnly},
      {"text put back 4 ms after the picture's owner went away", {2, 2, 4, -1, true}, kTextOnly},
      {"text copied 2 s after the picture's owner went away", {2, 2, 2000, -1, true}, kImageAndText},
  };
  for (const auto& c : kCases) {
    SelectionModel model;
    List(&model, {1, 1, -1}, Png(false));
    Take(&model);
    NoteSelection(&model, c.Between);
    KeepContent(&model, ContentOf(model, c.Between, c.Between.Id != 0 ? kText : std::vector<std::string>{}, -1,
                                  Answer::Complete, {}));
    const std::uint64_t next = c.Between.Id != 0 ? 3 : 2;
    EXPECT_EQ(List(&model, {next, next, 40, -1, true}, Png(true)), c.Formats) << c.What;
  }
}

TEST(SelectionModelTest, ThePictureDiscardedAtTheStartIsNotTakenWhenPutBack) {
  const struct {
    const char* What;
    Answer AtStart;
    bool TargetsListed;  // false: its owner refused or never answered the targets request
    SelectionReport Next;
    Bytes Picture;
    std::vector<UINT> Formats;
  } kCases[] = {
      {"put back at once", Answer::Complete, true, {2, 2, 15}, Png(true), kTextOnly},
      {"taken over by a manager", Answer::Complete, true, {2, 2, -1, 15}, Png(true), kTextOnly},
      {"copied again after the window", Answer::Complete, true, {2, 2, 5000}, Png(false), kImageAndText},
      {"another picture", Answer::Complete, true, {2, 2, 15}, Png(false, 9), kImageAndText},
      // Whatever comes after a picture dibsnap could not read is a copy: it may be the user's.
      {"a picture at once, its owner silent at the start", Answer::Silent, true, {2, 2, 15}, Png(true), kImageAndText},
      {"a picture at once, its owner refusing at the start", Answer::Refused, true, {2, 2, 15}, Png(true),
       kImageAndText},
      {"a picture at once, its targets unlisted at the start", Answer::Silent, false, {2, 2, 15}, Png(true),
       kImageAndText},
  };
  for (const auto& c : kCases) {
    SelectionModel model;
    if (c.TargetsListed) {
      List(&model, {1, 1, -1}, c.AtStart == Answer::Complete ? Png(false) : Bytes{}, c.AtStart);
    } else {
      // The start-up clearing's read ended without a listing: nothing is known of the selection.
      NoteSelection(&model, {1, 1, -1});
    }
    NoteDiscarded(&model);
    ForgetContent(&model);
    EXPECT_EQ(List(&model, c.Next, c.Picture), c.Formats) << c.What;
  }
}

TEST(SelectionModelTest, AnImageThatCouldNotBeReadIsNotTheLastPicture) {
  SelectionModel model;
  List(&model, {1, 1, -1}, Png(false));
  Take(&model);
  // Taken, said "Failed" and emptied; then the manager puts A back.
  ASSERT_EQ(List(&model, {2, 2, -1}, {'n', 'o', 'p', 'e'}), kImageAndText);
  Take(&model);
  EXPECT_EQ(List(&model, {3, 3, 20}, Png(true)), kTextOnly);
}

TEST(SelectionModelTest, OnlyTheSelectionThatWasReadIsEmptied) {
  SelectionModel model;
  EXPECT_FALSE(MayEmpty(model)) << "nothing read";
  List(&model, {4, 1, -1}, Png(false));
  EXPECT_TRUE(MayEmpty(model));
  NoteSelection(&model, {4, 1, -1});
  EXPECT_TRUE(MayEmpty(model)) << "the same selection reported again";
  NoteSelection(&model, {5, 2, -1});
  EXPECT_FALSE(MayEmpty(model)) << "a newer copy came";
  List(&model, {5, 2, -1}, Png(false, 2));
  model.ReadAgain = true;
  EXPECT_FALSE(MayEmpty(model)) << "to be read again";
}

}  // namespace
