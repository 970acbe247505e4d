// What a GDI+ image is on Linux: a top-down view of pixel rows, borrowed from the DIB when its rows
// are already in an encoder-ready layout, otherwise converted into a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class PixelLayout : std::uint8_t {
  Bgr24,   // 3 bytes a pixel: blue, green, red
  Bgrx32,  // 4 bytes a pixel: blue, green, red, and a byte that is not alpha (opaque)
  Bgra32,  // 4 bytes a pixel: blue, green, red, straight (not premultiplied) alpha
};

struct GpImage {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  PixelLayout Layout = PixelLayout::Bgrx32;
  const std::uint8_t* Top = nullptr;  // first byte of the top row
  std::ptrdiff_t Stride = 0;          // from a row to the one below it; negative for bottom-up DIBs
  std::vector<std::uint8_t> Owned;    // the rows, when they had to be converted

  const std::uint8_t* Row(std::uint32_t y) const { return Top + Stride * static_cast<std::ptrdiff_t>(y); }
};

inline std::size_t BytesPerPixel(PixelLayout layout) { return layout == PixelLayout::Bgr24 ? 3 : 4; }
