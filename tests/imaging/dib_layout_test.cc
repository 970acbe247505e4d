#include "imaging/dib_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A packed DIB with the given header fields, sized to hold exactly what the header describes
// plus `extra` bytes.
struct Header {
  std::uint32_t Size = 40;
  std::int32_t Width = 4;
  std::int32_t Height = 2;
  std::uint16_t Planes = 1;
  std::uint16_t BitCount = 32;
  std::uint32_t Compression = 0;
  std::uint32_t SizeImage = 0;
  std::uint32_t ClrUsed = 0;
};

std::vector<std::uint8_t> HeaderBytes(const Header& h) {
  std::vector<std::uint8_t> b(h.Size < 4 ? 4 : h.Size, 0);
  auto put32 = [&b](std::size_t at, std::uint32_t v) {
    if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
  };
  auto put16 = [&b](std::size_t at, std::uint16_t v) {
    if (at + 2 <= b.size()) std::memcpy(&b[at], &v, 2);
  };
  put32(0, h.Size);
  if (h.Size == 12) {
    put16(4, static_cast<std::uint16_t>(h.Width));
    put16(6, static_cast<std::uint16_t>(h.Height));
    put16(8, h.Planes);
    put16(10, h.BitCount);
    return b;
  }
  put32(4, static_cast<std::uint32_t>(h.Width));
  put32(8, static_cast<std::uint32_t>(h.Height));
  put16(12, h.Planes);
  put16(14, h.BitCount);
  put32(16, h.Compression);
  put32(20, h.SizeImage);
  put32(32, h.ClrUsed);
  return b;
}

struct LayoutCase {
  const char* Name;
  Header H;
  std::size_t ExpectedOffset;  // 0: refused
  std::size_t ExpectedPixelBytes;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.Name; }

class CheckDibLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CheckDibLayoutTest, FindsThePixelsOrRefuses) {
  const LayoutCase& c = GetParam();
  std::vector<std::uint8_t> block = HeaderBytes(c.H);
  if (c.ExpectedOffset == 0) {
    // Refused even with plenty of bytes behind the header.
    block.resize(block.size() + (1 << 16));
    DibLayout layout;
    EXPECT_FALSE(CheckDibLayout(block.data(), block.size(), &layout));
    return;
  }
  block.resize(c.ExpectedOffset + c.ExpectedPixelBytes);
  DibLayout layout;
  ASSERT_TRUE(CheckDibLayout(block.data(), block.size(), &layout));
  EXPECT_EQ(layout.PixelOffset, c.ExpectedOffset);
  EXPECT_EQ(layout.PixelBytes, c.ExpectedPixelBytes);
  // One byte short of what the header describes is refused.
  EXPECT_FALSE(CheckDibLayout(block.data(), block.size() - 1, &layout));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CheckDibLayoutTest,
    ::testing::Values(
        LayoutCase{"rgb32", {}, 40, 32},
        LayoutCase{"rgb24_padded_rows", {.Width = 5, .BitCount = 24}, 40, 2 * 16},
        LayoutCase{"top_down", {.Height = -3}, 40, 48},
        LayoutCase{"pal8_full_table", {.BitCount = 8}, 40 + 1024, 8},
        LayoutCase{"pal8_used_colours", {.BitCount = 8, .ClrUsed = 3}, 40 + 12, 8},
        LayoutCase{"pal1", {.Width = 33, .BitCount = 1}, 40 + 8, 2 * 8},
        LayoutCase{"pal4", {.BitCount = 4}, 40 + 64, 8},
        LayoutCase{"pal2", {.BitCount = 2}, 40 + 16, 8},
        LayoutCase{"rgb16", {.BitCount = 16}, 40, 16},
        LayoutCase{"bitfields_after_40", {.BitCount = 16, .Compression = 3}, 52, 16},
        LayoutCase{"alpha_bitfields_after_40", {.BitCount = 32, .Compression = 6}, 56, 32},
        LayoutCase{"v5_masks_inside", {.Size = 124, .BitCount = 32, .Compression = 3}, 124, 32},
        LayoutCase{"v4", {.Size = 108, .BitCount = 24}, 108, 2 * 12},
        LayoutCase{"v2", {.Size = 52, .BitCount = 32, .Compression = 3}, 52, 32},
        LayoutCase{"v3", {.Size = 56, .BitCount = 32, .Compression = 3}, 56, 32},
        LayoutCase{"optional_table_at_24", {.BitCount = 24, .ClrUsed = 2}, 48, 2 * 12},
        LayoutCase{"core_header_pal8", {.Size = 12, .BitCount = 8}, 12 + 768, 8},
        LayoutCase{"rle8", {.BitCount = 8, .Compression = 1, .SizeImage = 10}, 40 + 1024, 10},
        LayoutCase{"rle4", {.BitCount = 4, .Compression = 2, .SizeImage = 6}, 40 + 64, 6},
        LayoutCase{"largest_accepted", {.Width = 16384, .Height = 1, .BitCount = 1}, 48, 2048},
        LayoutCase{"unknown_header_size", {.Size = 41}, 0, 0},
        LayoutCase{"zero_width", {.Width = 0}, 0, 0},
        LayoutCase{"negative_width", {.Width = -4}, 0, 0},
        LayoutCase{"zero_height", {.Height = 0}, 0, 0},
        LayoutCase{"most_negative_height", {.Height = INT32_MIN}, 0, 0},
        LayoutCase{"two_planes", {.Planes = 2}, 0, 0},
        LayoutCase{"bit_count_7", {.BitCount = 7}, 0, 0},
        LayoutCase{"bit_count_0", {.BitCount = 0}, 0, 0},
        LayoutCase{"jpeg_inside", {.BitCount = 24, .Compression = 4}, 0, 0},
        LayoutCase{"png_inside", {.BitCount = 24, .Compression = 5}, 0, 0},
        LayoutCase{"rle8_wrong_depth", {.BitCount = 4, .Compression = 1, .SizeImage = 4}, 0, 0},
        LayoutCase{"rle_top_down", {.Height = -2, .BitCount = 8, .Compression = 1, .SizeImage = 4}, 0, 0},
        LayoutCase{"rle_without_size", {.BitCount = 8, .Compression = 1}, 0, 0},
        LayoutCase{"bitfields_at_24", {.BitCount = 24, .Compression = 3}, 0, 0},
        LayoutCase{"above_the_pixel_limit", {.Width = 16385, .Height = 16384}, 0, 0},
        LayoutCase{"huge_both_ways", {.Width = INT32_MAX, .Height = INT32_MAX}, 0, 0},
        LayoutCase{"huge_colour_table", {.BitCount = 8, .ClrUsed = 0xFFFFFFFF}, 0, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(CheckDibLayoutTest, RefusesBlocksShorterThanTheirHeader) {
  const std::vector<std::uint8_t> full = HeaderBytes({});
  for (std::size_t size : {0, 3, 4, 39}) {
    EXPECT_FALSE(CheckDibLayout(full.data(), size, nullptr)) << size;
  }
  EXPECT_FALSE(CheckDibLayout(nullptr, 1000, nullptr));
}

// A core header's widened form, put in front of the core DIB's own pixels, is a 40-byte DIB of the
// same image whose colour table holds the same colours.
TEST(InfoHeaderForTest, WidensACoreHeaderAndItsColourTable) {
  for (std::uint16_t bitCount : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(testing::Message() << bitCount << "-bit core header");
    std::vector<std::uint8_t> core = HeaderBytes({.Size = 12, .Width = 3, .Height = 2, .BitCount = bitCount});
    const std::size_t colors = bitCount <= 8 ? std::size_t{1} << bitCount : 0;
    for (std::size_t i = 0; i < 3 * colors; ++i) core.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    const std::size_t pixelStart = core.size();
    const std::size_t pixelBytes = 2 * ((3 * bitCount + 31) / 32 * 4);
    for (std::size_t i = 0; i < pixelBytes; ++i) core.push_back(static_cast<std::uint8_t>(0xA0 + i));
    DibLayout coreLayout;
    ASSERT_TRUE(CheckDibLayout(core.data(), core.size(), &coreLayout));

    WidenedDibHeader widened;
    const BITMAPINFO* info = InfoHeaderFor({reinterpret_cast<const BITMAPINFO*>(core.data()), core.size()},
                                           coreLayout, &widened);
    ASSERT_EQ(static_cast<const void*>(info), static_cast<const void*>(widened.Bytes));
    const BITMAPINFOHEADER& h = info->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 3);
    EXPECT_EQ(h.biHeight, 2);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, bitCount);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 0u);

    std::vector<std::uint8_t> wide(widened.Bytes, widened.Bytes + 40 + 4 * colors);
    wide.insert(wide.end(), core.begin() + static_cast<std::ptrdiff_t>(pixelStart), core.end());
    DibLayout wideLayout;
    ASSERT_TRUE(CheckDibLayout(wide.data(), wide.size(), &wideLayout));
    EXPECT_EQ(wideLayout.PixelOffset, 40 + 4 * colors);
    EXPECT_EQ(wideLayout.PixelBytes, pixelBytes);
    EXPECT_EQ(wideLayout.ColorCount, coreLayout.ColorCount);
    for (std::size_t i = 0; i < colors; ++i) {
      const std::uint8_t* quad = wide.data() + 40 + 4 * i;
      const std::uint8_t* triple = core.data() + 12 + 3 * i;
      ASSERT_EQ(std::vector<std::uint8_t>(quad, quad + 4),
                (std::vector<std::uint8_t>{triple[0], triple[1], triple[2], 0}))
          << "entry " << i;
    }
  }
}

TEST(InfoHeaderForTest, HandsOnEveryOtherHeaderAsItIs) {
  for (std::uint32_t size : {40, 52, 56, 108, 124}) {
    std::vector<std::uint8_t> block = HeaderBytes({.Size = size, .BitCount = 8});
    block.resize(block.size() + 1024 + 8);
    DibLayout layout;
    ASSERT_TRUE(CheckDibLayout(block.data(), block.size(), &layout)) << size;
    const DibBlock dib{reinterpret_cast<const BITMAPINFO*>(block.data()), block.size()};
    WidenedDibHeader widened;
    EXPECT_EQ(InfoHeaderFor(dib, layout, &widened), dib.Header) << size;
  }
}

}  // namespace
