// What the fuzz targets do with a packed DIB: check it, read it as the save does, and encode it.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "imaging/dib_layout.h"
#include "imaging/imaging_seam.h"
#include "platform/linux/imaging/bitmap.h"
#include "platform/linux/imaging/encoders.h"

// Images up to this many pixels (64 x 64) are also encoded; larger ones only have their edges
// read. The PNG encoder tries every filter on every row: at 2^14 pixels its encoding was two
// fifths of the time each input took, and an image of 64 x 64 takes every path the encoders have
// but the one for more than one band.
inline constexpr std::uint64_t FuzzEncodePixels = std::uint64_t{1} << 12;

// Stops the run as a finding when a condition that must hold does not.
inline void FuzzCheck(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

// Reads every byte of one image row, so that a row outside its buffer is an ASan finding.
inline std::uint32_t TouchRow(const GpImage& image, std::uint32_t y) {
  const std::uint8_t* row = image.Row(y);
  const std::size_t bytes = std::size_t{image.Width} * BytesPerPixel(image.Layout);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) sum += row[i];
  return sum;
}

// The packed DIB of byteSize bytes at block, as a capture takes it: the layout check, a bitmap
// from the checked pixel start, when small an encoding to /dev/null (JPEG of quality 0..100 when
// jpegQuality is one, PNG otherwise), and the bitmap's disposal.
inline void DecodeAndEncode(const std::uint8_t* block, std::size_t byteSize, int jpegQuality) {
  DibLayout layout;
  if (!CheckDibLayout(block, byteSize, &layout)) return;
  FuzzCheck(layout.PixelOffset <= byteSize && layout.PixelBytes <= byteSize - layout.PixelOffset);

  const auto* header = reinterpret_cast<const BITMAPINFO*>(block);
  auto* pixels = const_cast<std::uint8_t*>(block + layout.PixelOffset);
  GpBitmap* bitmap = nullptr;
  if (GdipCreateBitmapFromGdiDib(header, pixels, &bitmap) != Ok) {
    FuzzCheck(bitmap == nullptr);
    return;
  }
  FuzzCheck(bitmap != nullptr);
  const GpImage& image = *bitmap;
  FuzzCheck(image.Width > 0 && image.Height > 0);
  FuzzCheck(std::uint64_t{image.Width} * image.Height <= MaxDibPixels);

  static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  volatile std::uint32_t sink = TouchRow(image, 0) + TouchRow(image, image.Height - 1);
  (void)sink;
  if (std::uint64_t{image.Width} * image.Height <= FuzzEncodePixels && devNull >= 0) {
    if (jpegQuality >= 0 && jpegQuality <= 100) {
      WriteJpeg(image, jpegQuality, devNull);
    } else {
      WritePng(image, devNull);
    }
  }
  GdipDisposeImage(bitmap);
}

// Half the inputs are encoded as JPEG, with a quality taken from the size; the others as PNG.
inline int JpegQualityFor(std::size_t size) { return size % 2 == 0 ? static_cast<int>(size / 2 % 101) : -1; }
