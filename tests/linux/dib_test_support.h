// Helpers for the DIB tests: hand-made DIBs and BMP files, reading a packed DIB from exact-size
// blocks, and images as plain RGBA for comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/bitmap.h"

// The fields of a hand-made DIB. Masks follow a 40-byte header and sit inside a longer one.
struct DibRecipe {
  std::uint32_t HeaderSize = 40;
  std::int32_t Width = 2;
  std::int32_t Height = 2;
  std::uint16_t BitCount = 32;
  std::uint32_t Compression = 0;
  std::uint32_t SizeImage = 0;
  std::uint32_t ClrUsed = 0;
  std::vector<std::uint32_t> Masks = {};
  std::vector<std::uint32_t> Colors = {};  // 0x00RRGGBB
  std::vector<std::uint8_t> Pixels = {};
};

std::vector<std::uint8_t> MakeDib(const DibRecipe& recipe);

// A BMP file holding the packed DIB, with `gap` unused bytes between its colour table and pixels.
std::vector<std::uint8_t> MakeBmpFile(const std::vector<std::uint8_t>& dib, std::size_t gap = 0);

// A packed DIB copied into two heap blocks of exact size, the header with its masks and colour
// table in one and the pixels in the other, so that the sanitizer sees a read outside either.
struct SplitDib {
  DibLayout Layout;  // as CheckDibLayout read the whole DIB
  std::unique_ptr<std::uint8_t[]> Header;
  std::unique_ptr<std::uint8_t[]> Pixels;
  std::size_t PixelBytes = 0;
};

// Splits a packed DIB that CheckDibLayout accepts; pixelBytes, when given, cuts the pixels short.
bool SplitPackedDib(std::span<const std::uint8_t> dib, SplitDib* split,
                    std::size_t pixelBytes = SIZE_MAX);
bool ReadSplitDib(const SplitDib& split, GpImage* image);

// An image as top-down 0xRRGGBBAA pixels.
struct RgbaImage {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::vector<std::uint32_t> Pixels;
};

// Reads every byte of the image's rows; Bgr24 and Bgrx32 come out opaque.
RgbaImage ToRgba(const GpImage& image);

// Reads a PNG file as 8-bit RGBA (16-bit samples scaled with rounding); false when it cannot.
bool ReadPngRgba(const std::string& path, RgbaImage* image);

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes);

// The largest difference of one channel between two images of the same size; the colours of
// pixels transparent in both do not count.
int MaxChannelDifference(const RgbaImage& a, const RgbaImage& b);
