// A quick reader for the PNGs that screenshots are: 8-bit RGB or RGBA, not interlaced, nothing that
// changes how their samples are read. It inflates the image data straight into the rows of a DIB
// and reconstructs them there, blue first. Any other PNG, or anything unusual about one, is left to
// libpng; what this reader gives is what libpng's simplified API would.
#pragma once

#include <cstddef>
#include <cstdint>

// A PNG the quick reader takes, as its chunks describe it.
struct PlainPng {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  bool Alpha = false;             // RGBA; RGB otherwise
  std::size_t FirstIdat = 0;      // offset of the first IDAT chunk (its length field)
  std::size_t IdatChunks = 0;     // consecutive IDAT chunks from there
  std::size_t CompressedBytes = 0;  // their data, all told
};

// Walks the chunks of data[0, size) (every CRC checked) and fills png when the quick reader can
// read it exactly as libpng would: an 8-bit RGB or RGBA IHDR of at most 1,000,000 pixels a side,
// not interlaced; one run of IDAT chunks, none longer than libpng takes, their zlib stream
// declaring the 32 KiB window; then IEND; no tRNS, sBIT, PLTE or unknown critical chunk, no other
// chunk over 1 MiB, and gAMA only for sRGB's own gamma. False otherwise. Reads nothing outside
// the range.
bool InspectPlainPng(const std::uint8_t* data, std::size_t size, PlainPng* png);

// Bytes a pixel of png's DIB: 3, or 4 with alpha.
inline std::size_t PlainPngPixelBytes(const PlainPng& png) { return png.Alpha ? 4 : 3; }

// Bytes the pixel area given to ReadPlainPng must have for rows stride bytes apart (at least
// PlainPngPixelBytes * Width): the DIB's rows, or the image data before it is reconstructed,
// whichever is more, and a little room to read ahead. Bounded by Height * (stride + 1) + 16.
std::size_t PlainPngRoom(const PlainPng& png, std::size_t stride);

// Reads the image of data (as InspectPlainPng described it in png) into pixels: Height rows
// top-down, stride bytes apart, each BGR (or BGRA) with its padding zeroed; the bytes beyond the
// last row are scratch. False when the image data does not inflate to exactly the rows the
// header announces or names an unknown row filter; the pixels are scratch then.
bool ReadPlainPng(const std::uint8_t* data, const PlainPng& png, std::uint8_t* pixels, std::size_t stride,
                  std::size_t room);
