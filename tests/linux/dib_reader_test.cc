// ReadDib and PackedDibFromBmpFile on hand-made DIBs: which layouts are borrowed and which are
// converted, channel scaling, bit-field and size refusals, RLE streams cut short, and the BMP file
// header's offsets.
#include "platform/linux/imaging/dib_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/bmp_file.h"
#include "tests/linux/dib_test_support.h"

namespace {

// Low byte first whatever the host's byte order, as DIB fields are stored. 0x7F030201 becomes 01
// 02 03 7F, which a 32-bit pixel reads as B=1, G=2, R=3 and a fourth byte of 7F.
std::vector<std::uint8_t> Le32(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t v : values) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}
// Two of these values fill four bytes, so a row of two 16-bit pixels needs no padding.
std::vector<std::uint8_t> Le16(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> b;
  for (std::uint16_t v : values) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}

// MakeDib writes these at offset 16 of the header. A 12-byte core header has no such field, so
// there they have no effect.
constexpr std::uint32_t kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// Four 32-bit pixels, stored bottom row first, whose fourth bytes are 7F, 00, FF and 01.
const std::vector<std::uint8_t> kPixels32 = Le32({0x7F030201, 0x00060504, 0xFF090807, 0x010C0B0A});
// The same read as B, G, R with an opaque fourth byte, top row first.
const std::vector<std::uint32_t> kOpaque32 = {0x090807FF, 0x0C0B0AFF, 0x030201FF, 0x060504FF};

// One recipe with the image ReadDib must make of it. The expected pixels are listed top row first,
// so for a bottom-up recipe the rows appear in the opposite order to its stored bytes.
struct LayoutCase {
  const char* Name;
  DibRecipe Recipe;
  PixelLayout Layout;
  // True when the image must point into the caller's pixel block and own nothing, false when it
  // must own converted rows of four bytes a pixel.
  bool Borrowed;
  std::vector<std::uint32_t> Rgba;  // 0xRRGGBBAA, top row first
};

// googletest finds this by argument-dependent lookup and prints the name instead of dumping the
// struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.Name; }

class ReadDibLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReadDibLayoutTest, BorrowsEncoderReadyRowsAndConvertsTheRest) {
  const LayoutCase& c = GetParam();
  SplitDib split;
  // The split has to outlive the image, because a borrowed image points straight into
  // split.Pixels.
  ASSERT_TRUE(SplitPackedDib(MakeDib(c.Recipe), &split));
  GpImage image;
  ASSERT_TRUE(ReadSplitDib(split, &image));
  EXPECT_EQ(image.Layout, c.Layout);
  EXPECT_EQ(image.Width, static_cast<std::uint32_t>(c.Recipe.Width));
  // A negative height only marks rows stored top first. The image reports the plain row count, and
  // the direction shows in Top and Stride instead.
  EXPECT_EQ(image.Height, static_cast<std::uint32_t>(c.Recipe.Height < 0 ? -c.Recipe.Height : c.Recipe.Height));
  if (c.Borrowed) {
    EXPECT_TRUE(image.Owned.empty());
    const std::uint8_t* first = split.Pixels.get();
    // The division gives the padded row size: kPixels24 has 16 bytes in 2 rows, so 8, although two
    // pixels take only 6. It holds because no bytes are cut from the pixels here.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(split.PixelBytes / image.Height);
    // A bottom-up DIB is borrowed by starting at its last stored row and stepping backwards. For
    // kPixels24 that is Top at byte 8 with a stride of -8; the top-down form starts at byte 0 with
    // +8.
    EXPECT_EQ(image.Stride, c.Recipe.Height < 0 ? stride : -stride);
    EXPECT_EQ(image.Top, c.Recipe.Height < 0 ? first : first + split.PixelBytes - stride);
  } else {
    // Converted rows are packed top first with no padding, whichever way the source was stored.
    EXPECT_EQ(image.Top, image.Owned.data());
    EXPECT_EQ(image.Stride, static_cast<std::ptrdiff_t>(image.Width) * 4);
    EXPECT_EQ(image.Owned.size(), std::size_t{image.Width} * image.Height * 4);
  }
  // ToRgba walks from Top by Stride, so this checks the row order and the channel order together.
  EXPECT_EQ(ToRgba(image).Pixels, c.Rgba);
}

// Two rows of two B, G, R pixels, each 6 bytes long and padded with zeros to 8. Stored bottom-up,
// the row starting 7, 8, 9 is the top one and its first pixel is 0x090807FF.
const std::vector<std::uint8_t> kPixels24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};

// Narrow channels scale with rounding: 0x0421 as 5-5-5 holds 1 in each channel, and 255 / 31 gives
// 8, hence 0x080808FF. As 5-6-5, 0x0821 gives 4 for green, since 255 / 63 is just above 4. Palette
// indices are read from the high bits down: 0x1B at 2 bits is 0, 1, 2, 3, and a width of three
// drops the last. The 9s in the 8-bit case are row padding and must not show. Names become test
// names, so they need to be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Dibs, ReadDibLayoutTest,
    ::testing::Values(
        LayoutCase{"rgb24_bottom_up", {.BitCount = 24, .Pixels = kPixels24}, PixelLayout::Bgr24, true,
                   {0x090807FF, 0x0C0B0AFF, 0x030201FF, 0x060504FF}},
        LayoutCase{"rgb24_top_down", {.Height = -2, .BitCount = 24, .Pixels = kPixels24}, PixelLayout::Bgr24, true,
                   {0x030201FF, 0x060504FF, 0x090807FF, 0x0C0B0AFF}},
        LayoutCase{"rgb32_fourth_byte_is_not_alpha", {.Pixels = kPixels32}, PixelLayout::Bgrx32, true, kOpaque32},
        LayoutCase{"rgb32_core_header", {.HeaderSize = 12, .Pixels = kPixels32}, PixelLayout::Bgrx32, true, kOpaque32},
        LayoutCase{"rgb32_v5_alpha_mask_ignored",
                   {.HeaderSize = 124, .Masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .Pixels = kPixels32},
                   PixelLayout::Bgrx32, true, kOpaque32},
        LayoutCase{"bitfields_standard_masks",
                   {.Compression = kBitFields, .Masks = {0xFF0000, 0xFF00, 0xFF}, .Pixels = kPixels32},
                   PixelLayout::Bgrx32, true, kOpaque32},
        LayoutCase{"bitfields_standard_masks_with_alpha",
                   {.HeaderSize = 124, .Compression = kBitFields, .Masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                    .Pixels = kPixels32},
                   PixelLayout::Bgra32, true, {0x090807FF, 0x0C0B0A01, 0x0302017F, 0x06050400}},
        LayoutCase{"bitfields_alpha_zero_everywhere_is_opaque",
                   {.HeaderSize = 124, .Height = -2, .Compression = kBitFields,
                    .Masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                    .Pixels = Le32({0x030201, 0x060504, 0x090807, 0x0C0B0A})},
                   PixelLayout::Bgrx32, true, {0x030201FF, 0x060504FF, 0x090807FF, 0x0C0B0AFF}},
        LayoutCase{"bitfields_other_order_converted",
                   {.Compression = kBitFields, .Masks = {0xFF, 0xFF00, 0xFF0000}, .Pixels = kPixels32},
                   PixelLayout::Bgrx32, false, {0x070809FF, 0x0A0B0CFF, 0x010203FF, 0x040506FF}},
        LayoutCase{"alpha_bitfields_rgba_order_converted",
                   {.Compression = kAlphaBitFields, .Masks = {0xFF000000, 0xFF0000, 0xFF00, 0xFF}, .Pixels = kPixels32},
                   PixelLayout::Bgra32, false, {0xFF090807, 0x010C0B0A, 0x7F030201, 0x00060504}},
        LayoutCase{"rgb16_is_555_and_scales_to_full_white",
                   {.BitCount = 16, .Pixels = Le16({0xFFFF, 0x0421, 0x03E0, 0x001F})}, PixelLayout::Bgrx32, false,
                   {0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF, 0x080808FF}},
        LayoutCase{"rgb16_565",
                   {.BitCount = 16, .Compression = kBitFields, .Masks = {0xF800, 0x07E0, 0x001F},
                    .Pixels = Le16({0xFFFF, 0x0821, 0x07E0, 0xF800})},
                   PixelLayout::Bgrx32, false, {0x00FF00FF, 0xFF0000FF, 0xFFFFFFFF, 0x080408FF}},
        LayoutCase{"rgba16_4444",
                   {.HeaderSize = 124, .BitCount = 16, .Compression = kBitFields,
                    .Masks = {0x0F00, 0x00F0, 0x000F, 0xF000}, .Pixels = Le16({0xF123, 0x0FFF, 0x8000, 0x1111})},
                   PixelLayout::Bgra32, false, {0x00000088, 0x11111111, 0x112233FF, 0xFFFFFF00}},
        LayoutCase{"rgba16_alpha_zero_everywhere_is_opaque",
                   {.HeaderSize = 124, .BitCount = 16, .Compression = kBitFields,
                    .Masks = {0x0F00, 0x00F0, 0x000F, 0xF000}, .Pixels = Le16({0x0123, 0x0FFF, 0x0000, 0x0111})},
                   PixelLayout::Bgrx32, false, {0x000000FF, 0x111111FF, 0x112233FF, 0xFFFFFFFF}},
        LayoutCase{"rgb16_zero_mask_gives_zero",
                   {.BitCount = 16, .Compression = kBitFields, .Masks = {0xFF00, 0x00FF, 0},
                    .Pixels = Le16({0x8040, 0xFFFF, 0x0000, 0x00FF})},
                   PixelLayout::Bgrx32, false, {0x000000FF, 0x00FF00FF, 0x804000FF, 0xFFFF00FF}},
        LayoutCase{"pal8_index_beyond_table_is_black",
                   {.BitCount = 8, .ClrUsed = 2, .Colors = {0x112233, 0x445566}, .Pixels = {0, 1, 9, 9, 5, 255, 9, 9}},
                   PixelLayout::Bgrx32, false, {0x000000FF, 0x000000FF, 0x112233FF, 0x445566FF}},
        LayoutCase{"pal1_core_header",
                   {.HeaderSize = 12, .BitCount = 1, .Colors = {0x000000, 0xFFFFFF}, .Pixels = {0x80, 0, 0, 0, 0x40, 0, 0, 0}},
                   PixelLayout::Bgrx32, false, {0x000000FF, 0xFFFFFFFF, 0xFFFFFFFF, 0x000000FF}},
        LayoutCase{"pal2_three_wide",
                   {.Width = 3, .BitCount = 2, .Colors = {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF},
                    .Pixels = {0x1B, 0, 0, 0, 0xC0, 0, 0, 0}},
                   PixelLayout::Bgrx32, false,
                   {0xFFFFFFFF, 0x000000FF, 0x000000FF, 0x000000FF, 0x555555FF, 0xAAAAAAFF}},
        LayoutCase{"pal4_top_down_short_table",
                   {.Height = -2, .BitCount = 4, .ClrUsed = 3, .Colors = {0x010101, 0x020202, 0x030303},
                    .Pixels = {0x12, 0, 0, 0, 0x0F, 0, 0, 0}},
                   PixelLayout::Bgrx32, false, {0x020202FF, 0x030303FF, 0x010101FF, 0x000000FF}}),
    [](const auto& info) { return std::string(info.param.Name); });

// The 8-bit value of an n-bit channel value: round(v * 255 / (2^n - 1)), in exact integers.
std::uint32_t Expected8(std::uint64_t v, int bits) {
  // The shift needs 64 bits, because a 32-bit channel shifts 1 by 32.
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  // Adding max, half of the divisor 2 * max, before the division rounds to nearest. For v = 1 in 5
  // bits, (510 + 31) / 62 is 8. At 32 bits the product stays below 2^41, so nothing overflows.
  return static_cast<std::uint32_t>((v * 510 + max) / (2 * max));
}

// Every value of a channel up to 16 bits wide; for wider ones the ends, the middle (where rounding
// is closest) and a spread.
std::vector<std::uint64_t> ChannelValues(int bits) {
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  std::vector<std::uint64_t> values;
  // At most 65536 values, few enough to try them all in a single row.
  if (bits <= 16) {
    for (std::uint64_t v = 0; v <= max; ++v) values.push_back(v);
    return values;
  }
  // The two values around the middle sit on either side of 127.5, so a scaler that truncates or
  // loses precision gives itself away there.
  values = {0, 1, max / 2, max / 2 + 1, max - 1, max};
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 250; ++i) {
    // A linear congruential step that relies on unsigned wrap-around modulo 2^64.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat after short periods, so the value is taken from bit
    // 20 upwards.
    values.push_back((state >> 20) & max);
  }
  return values;
}

// Puts all the values of one channel width into a one-row DIB with only a red mask, reads it and
// compares each pixel with exact integer arithmetic.
TEST(ReadDibTest, ScalesEveryChannelWidthWithRounding) {
  for (std::uint16_t bitCount : {16, 32}) {
    for (int bits = 1; bits <= bitCount; ++bits) {
      SCOPED_TRACE(testing::Message() << bitCount << "-bit pixels, " << bits << "-bit red");
      // Moves the channel to the top of the pixel: 5 bits of 16 shift by 11, which makes the mask
      // 0xF800.
      const int shift = bitCount - bits;
      const std::vector<std::uint64_t> values = ChannelValues(bits);
      // Green and blue have zero masks and must come out as 0. The red mask is built in 64 bits
      // and narrowed afterwards, so that a 32-bit channel gives 0xFFFFFFFF.
      DibRecipe recipe{.Width = static_cast<std::int32_t>(values.size()), .Height = 1, .BitCount = bitCount,
                   .Compression = kBitFields,
                   .Masks = {static_cast<std::uint32_t>(((std::uint64_t{1} << bits) - 1) << shift), 0, 0}};
      for (std::uint64_t v : values) {
        const std::uint32_t pixel = static_cast<std::uint32_t>(v << shift);
        for (int i = 0; i < bitCount / 8; ++i) recipe.Pixels.push_back(static_cast<std::uint8_t>(pixel >> (8 * i)));
      }
      // DIB rows end on a four-byte boundary, and the pixel block must hold the padding too.
      recipe.Pixels.resize((recipe.Pixels.size() + 3) / 4 * 4, 0);
      SplitDib split;
      ASSERT_TRUE(SplitPackedDib(MakeDib(recipe), &split));
      GpImage image;
      ASSERT_TRUE(ReadSplitDib(split, &image));
      const RgbaImage rgba = ToRgba(image);
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Red is the top byte and the missing alpha mask makes the pixel opaque, so 1 in 5 bits
        // must read 0x080000FF. The assertion stops at the first wrong value instead of reporting
        // thousands.
        ASSERT_EQ(rgba.Pixels[i], Expected8(values[i], bits) << 24 | 0xFF) << "value " << values[i];
      }
    }
  }
}

// A DIB whose layout check passes but which ReadDib must still turn down, because of its masks or
// because it is handed too few pixel bytes.
struct RefusalCase {
  const char* Name;
  DibRecipe Recipe;
  std::size_t CutPixelBytes;  // pixels handed over, SIZE_MAX: all
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.Name; }

class ReadDibRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReadDibRefusalTest, RefusesAndLeavesTheImageAlone) {
  const RefusalCase& c = GetParam();
  SplitDib split;
  // Asserting success here proves that the refusal below comes from ReadDib and not from the
  // layout check.
  ASSERT_TRUE(SplitPackedDib(MakeDib(c.Recipe), &split, c.CutPixelBytes));
  GpImage image;
  // A marker value: a reader that filled in the size before finding the fault would overwrite it.
  image.Width = 77;
  EXPECT_FALSE(ReadSplitDib(split, &image));
  EXPECT_EQ(image.Width, 77u);
  EXPECT_EQ(image.Top, nullptr);
}

// Two rows of two pixels. The mask cases never get as far as using the values, so any would do.
const std::vector<std::uint8_t> kPixels16 = Le16({1, 2, 3, 4});

// The overlapping masks share bit 0x0800, 0x0015 has gaps between its bits, and 0x1F0000 begins at
// bit 16 of a 16-bit pixel. 0xFF800000 shares 0x800000 with red; the 56-byte header is just long
// enough to hold that fourth mask. The palette case has two rows of four bytes and gets 7, so it
// must be refused although the absent byte is only padding.
INSTANTIATE_TEST_SUITE_P(
    Dibs, ReadDibRefusalTest,
    ::testing::Values(
        RefusalCase{"masks_overlap",
                    {.BitCount = 16, .Compression = kBitFields, .Masks = {0xF800, 0x0FE0, 0x001F}, .Pixels = kPixels16},
                    SIZE_MAX},
        RefusalCase{"mask_not_contiguous",
                    {.BitCount = 16, .Compression = kBitFields, .Masks = {0xF800, 0x07E0, 0x0015}, .Pixels = kPixels16},
                    SIZE_MAX},
        RefusalCase{"mask_past_the_pixel_bits",
                    {.BitCount = 16, .Compression = kBitFields, .Masks = {0x1F0000, 0x07E0, 0x001F}, .Pixels = kPixels16},
                    SIZE_MAX},
        RefusalCase{"alpha_overlaps_red",
                    {.HeaderSize = 56, .Compression = kBitFields, .Masks = {0xFF0000, 0xFF00, 0xFF, 0xFF800000},
                     .Pixels = kPixels32},
                    SIZE_MAX},
        RefusalCase{"pixels_one_byte_short", {.Pixels = kPixels32}, 15},
        RefusalCase{"palette_rows_one_byte_short", {.BitCount = 8, .ClrUsed = 1, .Colors = {0}, .Pixels = {0, 0, 0, 0, 0, 0, 0, 0}}, 7}),
    [](const auto& info) { return std::string(info.param.Name); });

// Calls ReadDib directly, since SplitPackedDib stops at a failed layout check and could not hand
// over a refused layout.
TEST(ReadDibTest, RefusesWhatTheLayoutCheckRefuses) {
  const std::vector<std::uint8_t> jpeg = MakeDib({.BitCount = 24, .Compression = 4, .Pixels = kPixels24});
  const std::vector<std::uint8_t> rgb = MakeDib({.BitCount = 24, .Pixels = kPixels24});
  DibLayout refused, checked;
  ASSERT_FALSE(CheckDibLayout(jpeg.data(), jpeg.size(), &refused));
  ASSERT_TRUE(CheckDibLayout(rgb.data(), rgb.size(), &checked));
  GpImage image;
  // With a 40-byte header and no colour table the pixels start at byte 40, and the 16 bytes are
  // two padded rows of 8. Only the refused layout is wrong in this call.
  EXPECT_FALSE(ReadDib(refused, jpeg.data(), jpeg.data() + 40, 16, &image));
  // Here the layout is good and only the header pointer is null.
  EXPECT_FALSE(ReadDib(checked, nullptr, rgb.data() + 40, 16, &image));
  EXPECT_EQ(image.Top, nullptr);
}

// A 4x3 RLE8 image: a run with an early end of line, an absolute run, a run cut at the row's end, a
// delta and an end of bitmap. Index 0 is dark grey so that skipped (black) pixels stand out.
const DibRecipe kRle8Recipe{
    .Width = 4, .Height = 3, .BitCount = 8, .Compression = kRle8, .SizeImage = 22, .ClrUsed = 4,
    .Colors = {0x101010, 0x111111, 0x222222, 0x333333},
    .Pixels = {3, 1, 0, 0,            // bottom row: 1 1 1, end of line
               0, 3, 2, 3, 1, 0,      // absolute 2 3 1 (padded)
               5, 2, 0, 0,            // five 2s, cut after one
               0, 2, 1, 0, 1, 3,      // delta right by one, then one 3
               0, 1}};                // end of bitmap
// The top row comes from the end of the stream: the delta skips column 0, one 3 lands in column 1
// and the end of bitmap leaves the rest. Skipped pixels are pure black, not the 0x101010 of index
// 0. The five 2s give only one pixel, as column 3 was the last free one in the middle row.
const std::vector<std::uint32_t> kRle8Rgba = {
    0x000000FF, 0x333333FF, 0x000000FF, 0x000000FF,  //
    0x222222FF, 0x333333FF, 0x111111FF, 0x222222FF,  //
    0x111111FF, 0x111111FF, 0x111111FF, 0x000000FF};

// A 5x2 RLE4 image: an odd absolute run with its padding, alternating runs, one cut at the row's end.
const DibRecipe kRle4Recipe{
    .Width = 5, .Height = 2, .BitCount = 4, .Compression = kRle4, .SizeImage = 14, .ClrUsed = 4,
    .Colors = {0x101010, 0x111111, 0x222222, 0x333333},
    .Pixels = {0, 5, 0x12, 0x30, 0x10, 0,  // absolute 1 2 3 0 1
               0, 0,                       // end of line
               3, 0x21, 4, 0x03,           // 2 1 2, then 0 3 (of 0 3 0 3)
               0, 1}};
// The absolute run takes its five indices from the nibbles of 12 30 10, ignores the sixth and
// skips one byte to reach an even count. In the top row, 4 x 03 starts at column 3 and has room
// for just 0 and 3.
const std::vector<std::uint32_t> kRle4Rgba = {
    0x222222FF, 0x111111FF, 0x222222FF, 0x101010FF, 0x333333FF,  //
    0x111111FF, 0x222222FF, 0x333333FF, 0x101010FF, 0x111111FF};

TEST(ReadDibTest, DecodesRleStreamsAndEndsEarlyOnesWithBlack) {
  struct RleCase {
    const char* Name;
    // References are enough, because the recipes and pixel lists are constants that live as long
    // as the program.
    const DibRecipe& Recipe;
    const std::vector<std::uint32_t>& Rgba;
  };
  for (const RleCase& c : {RleCase{"rle8", kRle8Recipe, kRle8Rgba}, RleCase{"rle4", kRle4Recipe, kRle4Rgba}}) {
    // Built once and whole: the layout check always sees the full DIB, and only the pixel bytes
    // handed to ReadDib shrink with the cut.
    const std::vector<std::uint8_t> dib = MakeDib(c.Recipe);
    // Cut anywhere, the stream still gives an image: what it reached, black beyond.
    for (std::size_t cut = 0; cut <= c.Recipe.Pixels.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.Name << " cut to " << cut << " bytes");
      SplitDib split;
      ASSERT_TRUE(SplitPackedDib(dib, &split, cut));
      GpImage image;
      ASSERT_TRUE(ReadSplitDib(split, &image));
      EXPECT_EQ(image.Layout, PixelLayout::Bgrx32);
      const RgbaImage rgba = ToRgba(image);
      // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
      // count.
      ASSERT_EQ(rgba.Pixels.size(), c.Rgba.size());
      // Only the complete stream must match exactly.
      if (cut == c.Recipe.Pixels.size()) {
        EXPECT_EQ(rgba.Pixels, c.Rgba);
        continue;
      }
      for (std::size_t i = 0; i < c.Rgba.size(); ++i) {
        // A cut may lose pixels but must not invent any. No colour in either table is pure black,
        // so a black pixel here can only be one the stream did not reach.
        EXPECT_TRUE(rgba.Pixels[i] == c.Rgba[i] || rgba.Pixels[i] == 0x000000FF) << "pixel " << i;
      }
    }
  }
}

// BMP files.

const std::vector<std::uint8_t> kPal8Dib =
    MakeDib({.BitCount = 8, .ClrUsed = 3, .Colors = {0x112233, 0x445566, 0x778899}, .Pixels = {0, 1, 2, 0, 2, 1, 0, 0}});

// Wraps each DIB in a file and expects exactly the same bytes back, with the file header and the
// gap gone. The set covers a colour table, masks after the header, masks inside it, a core header
// and an RLE stream.
TEST(PackedDibFromBmpFileTest, CopiesHeaderTableAndPixelsAcrossAGap) {
  const std::vector<std::uint8_t> dibs[] = {
      kPal8Dib,
      MakeDib({.BitCount = 24, .Pixels = kPixels24}),
      MakeDib({.BitCount = 16, .Compression = kBitFields, .Masks = {0xF800, 0x07E0, 0x001F}, .Pixels = kPixels16}),
      MakeDib({.HeaderSize = 124, .Compression = kBitFields, .Masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
               .Pixels = kPixels32}),
      MakeDib({.HeaderSize = 12, .BitCount = 1, .Colors = {0, 0xFFFFFF}, .Pixels = {0x80, 0, 0, 0, 0x40, 0, 0, 0}}),
      MakeDib(kRle8Recipe),
  };
  for (const std::vector<std::uint8_t>& dib : dibs) {
    // A gap of 37 also puts the pixels at an offset that is not a multiple of four.
    for (std::size_t gap : {0, 37}) {
      SCOPED_TRACE(testing::Message() << "header " << dib[0] << ", gap " << gap);
      const std::vector<std::uint8_t> file = MakeBmpFile(dib, gap);
      DibBytes out;
      ASSERT_TRUE(PackedDibFromBmpFile(file.data(), file.size(), &out));
      EXPECT_EQ(out, DibBytes(dib.begin(), dib.end()));
    }
  }
}

// Writes a 32-bit little-endian value into a byte vector.
void Patch32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// With a size of zero in the header, the stream's length has to come from the file, as what lies
// between the pixel offset and the end.
TEST(PackedDibFromBmpFileTest, SizesAnRleStreamThatGivesNoSize) {
  DibRecipe recipe = kRle8Recipe;
  recipe.SizeImage = 0;
  std::vector<std::uint8_t> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> dib = MakeDib(recipe);
  file.insert(file.end(), dib.begin(), dib.end());
  // The pixel offset field: 14 bytes of file header, 40 of DIB header and four 4-byte colours make
  // 70.
  Patch32(&file, 10, 14 + 40 + 16);

  // The expected DIB states its size of 22, so the converter must write the length it found into
  // the header and not just copy the stream.
  const std::vector<std::uint8_t> want = MakeDib(kRle8Recipe);
  DibBytes out;
  ASSERT_TRUE(PackedDibFromBmpFile(file.data(), file.size(), &out));
  EXPECT_EQ(out, DibBytes(want.begin(), want.end()));
}

TEST(PackedDibFromBmpFileTest, FillsAShortCorePaletteWithBlack) {
  // A core header at 8 bpp whose file holds two colours where the depth allows 256.
  std::vector<std::uint8_t> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14 + 12 + 6, 0, 0, 0};
  // Only the 12 header bytes; the colours and pixels are appended by hand, so the pixel offset of
  // 32 leaves room for just 6 bytes of table.
  const std::vector<std::uint8_t> header = MakeDib({.HeaderSize = 12, .BitCount = 8});
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), {0x33, 0x22, 0x11, 0x66, 0x55, 0x44});  // two BGR entries
  file.insert(file.end(), {0, 1, 0, 0, 2, 1, 0, 0});                 // two rows of 2 (padded)

  DibBytes dib;
  ASSERT_TRUE(PackedDibFromBmpFile(file.data(), file.size(), &dib));
  // The packed form has no pixel offset of its own, so its table must be full length for the
  // pixels to be found: 12 bytes of header, 256 entries of 3 bytes, then 8 of pixels.
  ASSERT_EQ(dib.size(), 12u + 768 + 8);
  SplitDib split;
  ASSERT_TRUE(SplitPackedDib(dib, &split));
  GpImage image;
  ASSERT_TRUE(ReadSplitDib(split, &image));
  // The top row is the second one stored, with indices 2 and 1. Index 2 is the first entry the
  // file lacks, so it reads black.
  EXPECT_EQ(ToRgba(image).Pixels, (std::vector<std::uint32_t>{0x000000FF, 0x445566FF, 0x112233FF, 0x445566FF}));
}

TEST(PackedDibFromBmpFileTest, RefusesTruncatedAndInconsistentFiles) {
  // The file is 74 bytes long: pixels start at 66 and take two rows of 4.
  const std::vector<std::uint8_t> good = MakeBmpFile(kPal8Dib);  // pixels at 14 + 40 + 12
  struct Broken {
    const char* Name;
    // Counted from the start of the file, so a DIB header field lies 14 bytes further on than in
    // the DIB.
    std::size_t At;  // where a 32-bit value is patched in (SIZE_MAX: nothing)
    std::uint32_t Value;
  };
  // The first case writes 00 42 4D 00, the signature moved along by one byte. Offset 10 is the
  // pixel offset: 14 + 40 + 8 would leave room for two of the three colours, and one byte beyond
  // the right start leaves 7 of the 8 pixel bytes. Offset 14 is the DIB header's size and 14 + 32
  // its colour count.
  const Broken cases[] = {
      {"not_bm", 0, 0x4D42 << 8},
      {"pixels_start_inside_the_header", 10, 14 + 39},
      {"pixels_start_inside_the_table", 10, 14 + 40 + 8},
      {"pixels_start_past_the_end", 10, static_cast<std::uint32_t>(good.size() + 1)},
      {"pixels_start_one_row_short", 10, 14 + 40 + 12 + 1},
      {"header_size_past_the_end", 14, static_cast<std::uint32_t>(good.size())},
      {"os2_v2_header", 14, 64},
      {"palette_too_large", 14 + 32, 0x12345678},
  };
  for (const Broken& c : cases) {
    std::vector<std::uint8_t> file = good;
    Patch32(&file, c.At, c.Value);
    // A marker that must survive, showing that a refused file leaves the output as it was.
    DibBytes dib = {42};
    EXPECT_FALSE(PackedDibFromBmpFile(file.data(), file.size(), &dib)) << c.Name;
    EXPECT_EQ(dib, DibBytes{42}) << c.Name;
  }
  // Every truncation, each in an exact-size block.
  for (std::size_t size = 0; size < good.size(); ++size) {
    // A block of exactly this size lets a memory checker catch a read of even one byte beyond the
    // cut. For size 0 the pointer is still not null.
    std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[size]);
    if (size != 0) std::memcpy(cut.get(), good.data(), size);
    DibBytes dib;
    // Even the longest cut, which loses only one byte of row padding, must be refused.
    EXPECT_FALSE(PackedDibFromBmpFile(cut.get(), size, &dib)) << "cut to " << size;
  }
}

}  // namespace
