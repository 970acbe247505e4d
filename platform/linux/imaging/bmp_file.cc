#include "platform/linux/imaging/bmp_file.h"

#include <cstring>
#include <new>

#include "imaging/dib_layout.h"

namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kCoreHeaderBytes = 12;
constexpr std::size_t kLargestInfoHeader = 124;
constexpr std::uint32_t kRle8 = 1, kRle4 = 2;

std::uint32_t ReadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void WriteU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

bool PackedDibFromBmpFile(const std::uint8_t* data, std::size_t size, DibBytes* dib) {
  if (data == nullptr || dib == nullptr || size < kFileHeaderBytes + 4) return false;
  if (data[0] != 'B' || data[1] != 'M') return false;
  // NOTE: bfSize is ignored: writers put the header size or garbage there, and the real size is known.
  const std::uint64_t pixelStart = ReadU32(data + 10);
  const std::uint32_t headerSize = ReadU32(data + kFileHeaderBytes);
  if (headerSize < kCoreHeaderBytes || headerSize > kLargestInfoHeader ||
      headerSize > size - kFileHeaderBytes)
    return false;
  const std::uint64_t metaStart = kFileHeaderBytes + std::uint64_t{headerSize};
  if (pixelStart < metaStart || pixelStart > size) return false;

  // The header alone tells how long its masks, colour table and pixel data are.
  std::uint8_t header[kLargestInfoHeader];
  std::memcpy(header, data + kFileHeaderBytes, headerSize);
  if (headerSize >= 40) {
    const std::uint32_t compression = ReadU32(header + 16);
    if ((compression == kRle8 || compression == kRle4) && ReadU32(header + 20) == 0) {
      const std::uint64_t streamBytes = size - pixelStart;
      if (streamBytes == 0 || streamBytes > UINT32_MAX) return false;
      WriteU32(header + 20, static_cast<std::uint32_t>(streamBytes));
    }
  }
  DibLayout layout;
  if (!CheckDibLayout(header, SIZE_MAX, &layout)) return false;
  const std::uint64_t metaBytes = layout.PixelOffset - headerSize;
  if (layout.PixelBytes > size - pixelStart) return false;

  // NOTE: a core header has no colour count; OS/2 writers store fewer entries than the depth allows
  // and let the pixel offset say how many. The missing ones are made black.
  std::uint64_t metaInFile = metaBytes;
  if (pixelStart - metaStart < metaBytes) {
    if (headerSize != kCoreHeaderBytes) return false;
    metaInFile = (pixelStart - metaStart) / 3 * 3;
  }

  DibBytes packed;
  try {
    packed.resize(layout.PixelOffset + layout.PixelBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(packed.data(), header, headerSize);
  std::memcpy(packed.data() + headerSize, data + metaStart, metaInFile);
  std::memset(packed.data() + headerSize + metaInFile, 0, metaBytes - metaInFile);
  std::memcpy(packed.data() + layout.PixelOffset, data + pixelStart, layout.PixelBytes);
  dib->swap(packed);
  return true;
}
