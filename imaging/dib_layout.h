// A device-independent bitmap in memory and the check of its layout against the block that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/imaging_seam.h"

// Largest image accepted, in pixels (16384 x 16384): a few header bytes must not make a reader
// allocate gigabytes.
// NOTE: the fuzz build sets a smaller limit of its own (DIBSNAP_FUZZ_MAX_DIB_PIXELS), so that an
// input claiming a huge image does not cost a huge bitmap on every run; no input of the fuzzers'
// largest size fills more pixels than that.
#ifdef DIBSNAP_FUZZ_MAX_DIB_PIXELS
inline constexpr std::uint64_t MaxDibPixels = DIBSNAP_FUZZ_MAX_DIB_PIXELS;
#else
inline constexpr std::uint64_t MaxDibPixels = std::uint64_t{1} << 28;
#endif

// A read-only view of a packed DIB, borrowed for one save: its header (followed by any bit masks
// and colour table, then the pixel rows) and the byte size of the whole block.
struct DibBlock {
  const BITMAPINFO* Header = nullptr;
  SIZE_T ByteSize = 0;
};

// The pixel encodings a checked DIB may have.
enum DibCompression : std::uint32_t {
  DibRgb = 0,
  DibRle8 = 1,
  DibRle4 = 2,
  DibBitFields = 3,
  DibAlphaBitFields = 6,
};

// A packed DIB's header as CheckDibLayout has read it, in one form for every header kind: the
// image, where its parts start, and how much of them a reader takes.
struct DibLayout {
  std::uint32_t HeaderSize = 0;  // 12 for a core header
  std::uint32_t Width = 0;
  std::uint32_t Rows = 0;
  bool TopDown = false;
  std::uint32_t BitCount = 0;
  DibCompression Compression = DibRgb;
  std::uint32_t Masks[4] = {};  // red, green, blue, alpha; bit-field DIBs only
  bool HasAlphaMask = false;
  std::size_t ColorOffset = 0;       // the colour table, from the start of the header
  std::uint32_t ColorCount = 0;      // entries of it that are read (palette depths only)
  std::uint32_t ColorEntryBytes = 4;  // 3 after a core header
  std::size_t Stride = 0;            // bytes from one stored row to the next (uncompressed only)
  std::size_t PixelOffset = 0;       // from the start of the header
  std::size_t PixelBytes = 0;        // rows (or the compressed stream) from there on
};

// Reads the header of a packed DIB of byteSize bytes and tells where its pixels are. False when
// the header is of no known kind, its dimensions are impossible or too large, or the masks, colour
// table or pixel rows it describes do not fit inside the block. Reads nothing past PixelOffset.
bool CheckDibLayout(const void* block, std::size_t byteSize, DibLayout* layout);

// Room for a 40-byte BITMAPINFOHEADER and the largest colour table of RGBQUADs.
struct WidenedDibHeader {
  alignas(4) BYTE Bytes[40 + 256 * 4];
};

// The header to hand to a reader that takes every header for a 40-byte one, for a block that
// CheckDibLayout has described as layout: the block's own header, or for a core header its fields
// and RGB-triple colour table written into widened as a BITMAPINFOHEADER and RGBQUADs. The pixel
// rows stay where they are.
const BITMAPINFO* InfoHeaderFor(const DibBlock& block, const DibLayout& layout, WidenedDibHeader* widened);
