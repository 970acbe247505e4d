/*
 * Checks that an image's identity follows the picture and not the way a DIB stores it. Rows lays
 * one small picture out in several depths and row orders, MakeDib packs each recipe, and Of passes
 * the bytes to IdentityOfDib, whose results must compare equal. A changed pixel, alpha or shape
 * must compare unequal. Bytes that do not decode must get the identity IdentityOfBytes gives them,
 * which is then tested against changes of content and length.
 */
#include "platform/linux/clipboard/image_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/linux/dib_test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 3 x 2 picture, top row first, as 0xAARRGGBB.
constexpr std::uint32_t kPicture[2][3] = {{0xFF102030, 0xFF405060, 0xFF708090},
                                          {0xFFA0B0C0, 0xFFD0E0F0, 0xFF0A0B0C}};

// The picture's rows as a DIB stores them: bottom-up unless topDown, padded to four bytes, each
// pixel written by put.
template <typename Put>
Bytes Rows(bool topDown, std::size_t bytesPerPixel, Put put) {
  // Rounds up to a multiple of four: 9 bytes of 24-bit pixels take 12, and 3 bytes of palette
  // indices take 4.
  const std::size_t stride = (3 * bytesPerPixel + 3) / 4 * 4;
  Bytes rows(stride * 2, 0xEE);  // padding the reader must not look at
  for (int y = 0; y < 2; ++y) {
    const int stored = topDown ? y : 1 - y;
    for (int x = 0; x < 3; ++x) put(&rows[stored * stride + x * bytesPerPixel], kPicture[y][x]);
  }
  return rows;
}

void PutBgr(std::uint8_t* p, std::uint32_t argb) {
  p[0] = static_cast<std::uint8_t>(argb);
  p[1] = static_cast<std::uint8_t>(argb >> 8);
  p[2] = static_cast<std::uint8_t>(argb >> 16);
}

Bytes Dib24(bool topDown) {
  DibRecipe r;
  r.Width = 3;
  // A negative height marks a DIB as top-down, so it has to agree with the row order given to
  // Rows.
  r.Height = topDown ? -2 : 2;
  r.BitCount = 24;
  r.Pixels = Rows(topDown, 3, PutBgr);
  return MakeDib(r);
}

Bytes Dib32(std::uint32_t headerSize, std::uint8_t fourth, std::uint32_t compression) {
  DibRecipe r;
  r.HeaderSize = headerSize;
  r.Width = 3;
  r.Height = 2;
  r.BitCount = 32;
  r.Compression = compression;
  // The fourth mask declares the top byte as alpha; with compression 0 no masks are set and that
  // byte has no meaning.
  if (compression == 3) r.Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  r.Pixels = Rows(false, 4, [fourth](std::uint8_t* p, std::uint32_t argb) {
    PutBgr(p, argb);
    p[3] = fourth;
  });
  return MakeDib(r);
}

Bytes Dib8() {
  DibRecipe r;
  r.Width = 3;
  r.Height = 2;
  r.BitCount = 8;
  for (const auto& row : kPicture) {
    for (std::uint32_t argb : row) r.Colors.push_back(argb & 0xFFFFFF);
  }
  // Six entries; a zero here would mean a full table of 256 in an 8-bit DIB.
  r.ClrUsed = static_cast<std::uint32_t>(r.Colors.size());
  // The six colours are distinct, so each pixel matches one index. The bottom row is stored first,
  // as 3, 4, 5 and a padding byte, then 0, 1, 2.
  r.Pixels = Rows(false, 1, [&r](std::uint8_t* p, std::uint32_t argb) {
    for (std::size_t i = 0; i < r.Colors.size(); ++i) {
      if (r.Colors[i] == (argb & 0xFFFFFF)) *p = static_cast<std::uint8_t>(i);
    }
  });
  return MakeDib(r);
}

ImageIdentity Of(const Bytes& dib) { return IdentityOfDib(dib.data(), dib.size()); }

TEST(ImageIdentityTest, OnePictureInEveryLayoutHasOneIdentity) {
  const ImageIdentity reference = Of(Dib24(false));
  EXPECT_TRUE(reference.Decoded);
  EXPECT_EQ(reference.Width, 3u);
  EXPECT_EQ(reference.Height, 2u);
  const struct {
    const char* Layout;
    Bytes Dib;
  } kCases[] = {
      {"24-bit top-down", Dib24(true)},
      {"32-bit BI_RGB, fourth byte not alpha", Dib32(40, 0x00, 0)},
      {"32-bit bit fields, opaque alpha, V5 header", Dib32(124, 0xFF, 3)},
      {"32-bit bit fields, alpha zero everywhere", Dib32(124, 0x00, 3)},
      {"8-bit palette", Dib8()},
  };
  // The case with zero alpha everywhere must equal the opaque reference too, so such alpha counts
  // as absent.
  for (const auto& c : kCases) EXPECT_EQ(Of(c.Dib), reference) << c.Layout;
}

TEST(ImageIdentityTest, OtherPicturesDiffer) {
  const ImageIdentity reference = Of(Dib24(false));
  Bytes onePixel = Dib24(false);
  onePixel[40] ^= 1;  // the first stored pixel's blue
  Bytes halfTransparent = Dib32(124, 0xFF, 3);
  // The masks lie inside the 124-byte header, so pixels start at 124 and this is the first one's
  // alpha. The others stay 0xFF.
  halfTransparent[124 + 3] = 0x80;
  // The same six pixels as two columns of three.
  DibRecipe tall;
  tall.Width = 2;
  tall.Height = 3;
  tall.BitCount = 32;
  for (int y = 2; y >= 0; --y) {
    for (int x = 0; x < 2; ++x) {
      // Renumbers the pixels in reading order: x 0, y 2 is number 4, which is row 1, column 1 of
      // the picture. Only the shape differs, so width and height must count.
      const std::uint32_t argb = kPicture[(y * 2 + x) / 3][(y * 2 + x) % 3];
      tall.Pixels.insert(tall.Pixels.end(), {static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8),
                                             static_cast<std::uint8_t>(argb >> 16), 0});
    }
  }
  EXPECT_NE(Of(onePixel), reference);
  EXPECT_NE(Of(halfTransparent), Of(Dib32(124, 0xFF, 3)));
  EXPECT_NE(Of(MakeDib(tall)), reference);
}

TEST(ImageIdentityTest, DataNoReaderTakesIsKnownByItsBytes) {
  const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const ImageIdentity identity = IdentityOfDib(junk.data(), junk.size());
  EXPECT_FALSE(identity.Decoded);
  EXPECT_EQ(identity, IdentityOfBytes(junk.data(), junk.size()));
  // Any byte changed, in a block of the hash or its tail, and any length: another identity.
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  const ImageIdentity original = IdentityOfBytes(data.data(), data.size());
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}, std::size_t{97},
                         std::size_t{99}}) {
    Bytes changed = data;
    changed[at] ^= 0x01;
    EXPECT_NE(IdentityOfBytes(changed.data(), changed.size()), original) << "byte " << at;
  }
  const std::string text(100, 'x');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The bytes are all alike, so neighbouring lengths differ in nothing but the length.
  for (std::size_t length = 1; length < text.size(); ++length) {
    EXPECT_NE(IdentityOfBytes(bytes, length), IdentityOfBytes(bytes, length + 1)) << length;
  }
  // No bytes at all, as an owner answering with an empty transfer gives them: an empty vector's
  // data() may be null.
  const Bytes none;
  EXPECT_EQ(IdentityOfBytes(none.data(), 0), IdentityOfBytes(nullptr, 0));
  EXPECT_NE(IdentityOfBytes(nullptr, 0), IdentityOfBytes(bytes, 1));
}

}  // namespace
