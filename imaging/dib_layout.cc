#include "imaging/dib_layout.h"

#include <cstring>

namespace {

std::uint32_t ReadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

bool CheckDibLayout(const void* block, std::size_t byteSize, DibLayout* layout) {
  if (block == nullptr || byteSize < 4) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const std::uint32_t headerSize = ReadU32(bytes);
  if (headerSize > byteSize) return false;

  std::int64_t width = 0, height = 0;
  std::uint32_t planes = 0, bitCount = 0, compression = DibRgb, sizeImage = 0, colorsUsed = 0;
  std::uint32_t colorEntrySize = 4;
  if (headerSize == 12) {  // the OS/2 core header
    width = ReadU16(bytes + 4);
    height = ReadU16(bytes + 6);
    planes = ReadU16(bytes + 8);
    bitCount = ReadU16(bytes + 10);
    colorEntrySize = 3;
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
             headerSize == 124) {
    width = static_cast<std::int32_t>(ReadU32(bytes + 4));
    height = static_cast<std::int32_t>(ReadU32(bytes + 8));
    planes = ReadU16(bytes + 12);
    bitCount = ReadU16(bytes + 14);
    compression = ReadU32(bytes + 16);
    sizeImage = ReadU32(bytes + 20);
    colorsUsed = ReadU32(bytes + 32);
  } else {
    return false;
  }

  const bool topDown = height < 0;
  const std::int64_t rows = topDown ? -height : height;
  if (planes != 1 || width <= 0 || rows <= 0) return false;
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(rows) > MaxDibPixels) return false;

  // Bit masks that follow a 40-byte header; longer headers carry them inside.
  std::uint64_t maskBytes = 0;
  bool alphaMask = false;
  switch (compression) {
    case DibRgb:
      if (bitCount != 1 && bitCount != 2 && bitCount != 4 && bitCount != 8 && bitCount != 16 &&
          bitCount != 24 && bitCount != 32)
        return false;
      break;
    case DibRle8:
    case DibRle4:
      if (bitCount != (compression == DibRle8 ? 8u : 4u) || topDown || sizeImage == 0) return false;
      break;
    case DibBitFields:
    case DibAlphaBitFields:
      if (bitCount != 16 && bitCount != 32) return false;
      // NOTE: a 40-byte header says by its compression whether an alpha mask follows; in longer
      // headers the alpha mask is part of the header from 56 bytes on.
      alphaMask = headerSize == 40 ? compression == DibAlphaBitFields : headerSize >= 56;
      if (headerSize == 40) maskBytes = alphaMask ? 16 : 12;
      break;
    default:
      return false;
  }

  // The colour table's room in the block, and the entries of it that are read.
  std::uint64_t colors = colorsUsed;
  std::uint32_t colorCount = 0;
  if (bitCount <= 8) {
    const std::uint32_t full = 1u << bitCount;
    if (headerSize == 12 || colors == 0) colors = full;
    colorCount = colorsUsed == 0 || colorsUsed > full || headerSize == 12 ? full : colorsUsed;
  }

  const std::uint64_t pixelOffset = headerSize + maskBytes + colors * colorEntrySize;
  if (pixelOffset > byteSize) return false;
  const std::uint64_t available = byteSize - pixelOffset;

  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
  std::uint64_t pixelBytes = 0;
  if (compression == DibRle8 || compression == DibRle4) {
    pixelBytes = sizeImage;
  } else {
    pixelBytes = stride * static_cast<std::uint64_t>(rows);  // both bounded: no overflow
  }
  if (pixelBytes > available) return false;

  if (layout != nullptr) {
    DibLayout checked;
    checked.HeaderSize = headerSize;
    checked.Width = static_cast<std::uint32_t>(width);
    checked.Rows = static_cast<std::uint32_t>(rows);
    checked.TopDown = topDown;
    checked.BitCount = bitCount;
    checked.Compression = static_cast<DibCompression>(compression);
    checked.HasAlphaMask = alphaMask;
    if (compression == DibBitFields || compression == DibAlphaBitFields) {
      for (int i = 0; i < (alphaMask ? 4 : 3); ++i) checked.Masks[i] = ReadU32(bytes + 40 + 4 * i);
    }
    checked.ColorOffset = static_cast<std::size_t>(headerSize + maskBytes);
    checked.ColorCount = colorCount;
    checked.ColorEntryBytes = colorEntrySize;
    checked.Stride = static_cast<std::size_t>(stride);
    checked.PixelOffset = static_cast<std::size_t>(pixelOffset);
    checked.PixelBytes = static_cast<std::size_t>(pixelBytes);
    *layout = checked;
  }
  return true;
}

const BITMAPINFO* InfoHeaderFor(const DibBlock& block, const DibLayout& layout, WidenedDibHeader* widened) {
  if (layout.HeaderSize != 12) return block.Header;
  static_assert(sizeof(BITMAPINFOHEADER) == 40 && sizeof(RGBQUAD) == 4);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof(BITMAPINFOHEADER);
  info.biWidth = static_cast<LONG>(layout.Width);
  info.biHeight = static_cast<LONG>(layout.Rows);
  info.biPlanes = 1;
  info.biBitCount = static_cast<WORD>(layout.BitCount);
  info.biCompression = DibRgb;
  info.biClrUsed = layout.ColorCount;
  std::memcpy(widened->Bytes, &info, sizeof(info));
  const auto* triples = reinterpret_cast<const BYTE*>(block.Header) + layout.ColorOffset;
  for (std::uint32_t i = 0; i < layout.ColorCount; ++i) {
    const BYTE* triple = triples + 3 * std::size_t{i};
    const RGBQUAD quad{triple[0], triple[1], triple[2], 0};
    std::memcpy(widened->Bytes + sizeof(info) + sizeof(RGBQUAD) * i, &quad, sizeof(quad));
  }
  return reinterpret_cast<const BITMAPINFO*>(widened->Bytes);
}
