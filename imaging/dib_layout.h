// A device-independent bitmap in memory and the check of its layout against the block that holds it.
#pragma once

#include <cstdint>

#include "imaging/imaging_seam.h"

// Largest image accepted, in pixels (16384 x 16384): a few header bytes must not make a reader
// allocate gigabytes.
inline constexpr std::uint64_t MaxDibPixels = std::uint64_t{1} << 28;

// A read-only view of a packed DIB, borrowed for one save: its header (followed by any bit masks
// and colour table, then the pixel rows) and the byte size of the whole block.
struct DibBlock {
  const BITMAPINFO* Header = nullptr;
  SIZE_T ByteSize = 0;
};

// Where a DIB's pixels start and how many bytes of them it describes.
struct DibLayout {
  std::size_t PixelOffset = 0;  // from the start of the header
  std::size_t PixelBytes = 0;   // rows (or the compressed stream) from there on
};

// Reads the header of a packed DIB of byteSize bytes and tells where its pixels are. False when
// the header is of no known kind, its dimensions are impossible or too large, or the masks, colour
// table or pixel rows it describes do not fit inside the block.
bool CheckDibLayout(const void* block, std::size_t byteSize, DibLayout* layout);
