// Reads packed DIBs of every standard kind: palette depths, 16/24/32-bit RGB, bit fields with or
// without alpha, RLE4/RLE8, bottom-up and top-down.
//
// Policies for what the format leaves open:
// - a palette index beyond the colour table is black;
// - pixels an RLE stream skips (by a delta, an early end of line or of the bitmap, or by ending
//   early) are opaque black;
// - a 32-bit BI_RGB pixel's fourth byte is not alpha;
// - an alpha mask that is zero in every pixel means the image is opaque (writers often leave the
//   alpha of an opaque image at zero).
#include "platform/linux/dib_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "imaging/dib_layout.h"

namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

std::uint32_t ReadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void StorePixel(std::uint8_t* at, std::uint32_t bgra) { std::memcpy(at, &bgra, 4); }

std::uint32_t Bgra(std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t a) {
  return b | g << 8 | r << 16 | a << 24;
}

// What the reader needs from the header, in one form for all header kinds.
struct DibHeader {
  std::uint32_t HeaderSize = 0;
  std::uint32_t Width = 0;
  std::uint32_t Rows = 0;
  bool TopDown = false;
  std::uint32_t BitCount = 0;
  std::uint32_t Compression = kRgb;
  std::uint32_t Masks[4] = {};  // red, green, blue, alpha
  bool HasAlphaMask = false;
  const std::uint8_t* Colors = nullptr;  // the colour table
  std::uint32_t ColorCount = 0;
  std::uint32_t ColorEntryBytes = 4;
  std::size_t Stride = 0;  // bytes from one stored row to the next (uncompressed only)
};

// Reads the header fields; the header has passed CheckDibLayout, so its kind and sizes are sane.
DibHeader ParseHeader(const std::uint8_t* bytes) {
  DibHeader h;
  h.HeaderSize = ReadU32(bytes);
  std::uint32_t colorsUsed = 0;
  std::size_t maskBytes = 0;
  if (h.HeaderSize == 12) {
    h.Width = ReadU16(bytes + 4);
    h.Rows = ReadU16(bytes + 6);
    h.BitCount = ReadU16(bytes + 10);
    h.ColorEntryBytes = 3;
  } else {
    const auto width = static_cast<std::int32_t>(ReadU32(bytes + 4));
    const auto height = static_cast<std::int32_t>(ReadU32(bytes + 8));
    h.Width = static_cast<std::uint32_t>(width);
    h.TopDown = height < 0;
    h.Rows = h.TopDown ? 0u - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height);
    h.BitCount = ReadU16(bytes + 14);
    h.Compression = ReadU32(bytes + 16);
    colorsUsed = ReadU32(bytes + 32);
    if (h.Compression == kBitFields || h.Compression == kAlphaBitFields) {
      // NOTE: a 40-byte header is followed by its masks; longer headers hold them from byte 40 on.
      const std::uint8_t* masks = bytes + 40;
      const bool alpha = h.HeaderSize == 40 ? h.Compression == kAlphaBitFields : h.HeaderSize >= 56;
      if (h.HeaderSize == 40) maskBytes = alpha ? 16 : 12;
      for (int i = 0; i < 3; ++i) h.Masks[i] = ReadU32(masks + 4 * i);
      if (alpha) h.Masks[3] = ReadU32(masks + 12);
      h.HasAlphaMask = alpha;
    }
  }
  if (h.BitCount <= 8) {
    const std::uint32_t full = 1u << h.BitCount;
    h.ColorCount = (h.HeaderSize == 12 || colorsUsed == 0 || colorsUsed > full) ? full : colorsUsed;
  }
  h.Colors = bytes + h.HeaderSize + maskBytes;
  h.Stride = static_cast<std::size_t>((std::uint64_t{h.Width} * h.BitCount + 31) / 32 * 4);
  return h;
}

// One bit-field channel: where it sits in the pixel and how its value scales to 8 bits.
struct Channel {
  std::uint32_t Mask = 0;
  int Shift = 0;
  int Bits = 0;
  std::vector<std::uint8_t> Table;  // value -> 8 bits, for channels up to kTableBits wide
  double Scale = 0;                 // for wider ones
};
constexpr int kTableBits = 16;

// The 8-bit value of an n-bit channel value v: round(v * 255 / (2^n - 1)).
// NOTE: computed in double without a division: the exact quotient is never closer than
// 1 / (2 * (2^n - 1)) to a rounding tie, far more than the double's error, so the result is exact.
std::uint8_t ScaleWide(std::uint32_t v, double scale) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v * scale + 0.5));
}

bool MakeChannel(std::uint32_t mask, Channel* c) {
  c->Mask = mask;
  if (mask == 0) return true;
  c->Shift = std::countr_zero(mask);
  c->Bits = std::popcount(mask);
  if (c->Shift + c->Bits != 32 - std::countl_zero(mask)) return false;  // not contiguous
  const double max = static_cast<double>((std::uint64_t{1} << c->Bits) - 1);
  c->Scale = 255.0 / max;
  if (c->Bits <= kTableBits) {
    c->Table.resize(std::size_t{1} << c->Bits);
    for (std::size_t v = 0; v < c->Table.size(); ++v) c->Table[v] = ScaleWide(static_cast<std::uint32_t>(v), c->Scale);
  }
  return true;
}

std::uint32_t ChannelValue(const Channel& c, std::uint32_t pixel) {
  if (c.Mask == 0) return 0;
  const std::uint32_t v = (pixel & c.Mask) >> c.Shift;
  return c.Bits <= kTableBits ? c.Table[v] : ScaleWide(v, c.Scale);
}

// The four channels of a bit-field DIB; false when a mask is not contiguous, masks overlap, or a
// mask reaches past the pixel's bits.
bool MakeChannels(const DibHeader& h, Channel channels[4]) {
  const std::uint64_t pixelBits = (std::uint64_t{1} << h.BitCount) - 1;
  std::uint32_t seen = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t mask = h.Masks[i];
    if ((mask & ~pixelBits) != 0 || (mask & seen) != 0) return false;
    seen |= mask;
    if (!MakeChannel(mask, &channels[i])) return false;
  }
  return true;
}

// An owned image of the DIB's size, rows top-down, every pixel opaque black; false when the
// memory cannot be had.
bool AllocateOwned(const DibHeader& h, GpImage* image) {
  const std::uint64_t bytes = std::uint64_t{h.Width} * h.Rows * 4;  // both bounded by the layout check
  try {
    image->Owned.resize(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  image->Width = h.Width;
  image->Height = h.Rows;
  image->Layout = PixelLayout::Bgrx32;
  image->Top = image->Owned.data();
  image->Stride = static_cast<std::ptrdiff_t>(std::size_t{h.Width} * 4);
  return true;
}

// The owned row that the stored row y (in file order) becomes.
std::uint8_t* OutRow(const DibHeader& h, GpImage* image, std::uint32_t y) {
  const std::uint32_t top = h.TopDown ? y : h.Rows - 1 - y;
  return image->Owned.data() + std::size_t{top} * h.Width * 4;
}

// The colour table as opaque BGRA, with black for the entries the table does not have.
void MakePalette(const DibHeader& h, std::uint32_t palette[256]) {
  for (int i = 0; i < 256; ++i) palette[i] = kOpaqueBlack;
  for (std::uint32_t i = 0; i < h.ColorCount; ++i) {
    const std::uint8_t* e = h.Colors + std::size_t{i} * h.ColorEntryBytes;
    palette[i] = Bgra(e[0], e[1], e[2], 0xFF);
  }
}

// Points the image at the DIB's own rows.
void Borrow(const DibHeader& h, const BYTE* pixels, PixelLayout layout, GpImage* image) {
  image->Width = h.Width;
  image->Height = h.Rows;
  image->Layout = layout;
  const auto stride = static_cast<std::ptrdiff_t>(h.Stride);
  if (h.TopDown) {
    image->Top = pixels;
    image->Stride = stride;
  } else {
    image->Top = pixels + stride * static_cast<std::ptrdiff_t>(h.Rows - 1);
    image->Stride = -stride;
  }
}

bool ReadPalettized(const DibHeader& h, const BYTE* pixels, GpImage* image) {
  if (!AllocateOwned(h, image)) return false;
  std::uint32_t palette[256];
  MakePalette(h, palette);
  const std::uint32_t bits = h.BitCount;
  const std::uint32_t perByte = 8 / bits;
  const std::uint32_t indexMask = (1u << bits) - 1;
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    const std::uint8_t* in = pixels + std::size_t{y} * h.Stride;
    std::uint8_t* out = OutRow(h, image, y);
    if (bits == 8) {
      for (std::uint32_t x = 0; x < h.Width; ++x) StorePixel(out + 4 * std::size_t{x}, palette[in[x]]);
      continue;
    }
    std::uint32_t x = 0;
    for (std::size_t i = 0; x < h.Width; ++i) {
      const std::uint32_t byte = in[i];
      for (std::uint32_t k = 0; k < perByte && x < h.Width; ++k, ++x) {
        const std::uint32_t index = (byte >> (8 - bits * (k + 1))) & indexMask;
        StorePixel(out + 4 * std::size_t{x}, palette[index]);
      }
    }
  }
  return true;
}

// 16-bit pixels, through a table of all 65536 pixel values.
bool ReadBitFields16(const DibHeader& h, const Channel channels[4], const BYTE* pixels, GpImage* image) {
  std::vector<std::uint32_t> table;
  try {
    table.resize(65536);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!AllocateOwned(h, image)) return false;
  std::uint32_t anyAlpha = 0;
  for (std::uint32_t p = 0; p < 65536; ++p) {
    const std::uint32_t a = h.HasAlphaMask && channels[3].Mask != 0 ? ChannelValue(channels[3], p) : 0xFF;
    table[p] = Bgra(ChannelValue(channels[2], p), ChannelValue(channels[1], p), ChannelValue(channels[0], p), a);
  }
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    const std::uint8_t* in = pixels + std::size_t{y} * h.Stride;
    std::uint8_t* out = OutRow(h, image, y);
    for (std::uint32_t x = 0; x < h.Width; ++x) {
      const std::uint32_t bgra = table[ReadU16(in + 2 * std::size_t{x})];
      anyAlpha |= bgra;
      StorePixel(out + 4 * std::size_t{x}, bgra);
    }
  }
  if (h.HasAlphaMask && channels[3].Mask != 0 && (anyAlpha >> 24) != 0) image->Layout = PixelLayout::Bgra32;
  return true;
}

// 32-bit pixels whose channels are not in the encoders' byte order.
bool ReadBitFields32(const DibHeader& h, const Channel channels[4], const BYTE* pixels, GpImage* image) {
  if (!AllocateOwned(h, image)) return false;
  const bool alpha = h.HasAlphaMask && channels[3].Mask != 0;
  std::uint32_t anyAlpha = 0;
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    const std::uint8_t* in = pixels + std::size_t{y} * h.Stride;
    std::uint8_t* out = OutRow(h, image, y);
    for (std::uint32_t x = 0; x < h.Width; ++x) {
      const std::uint32_t p = ReadU32(in + 4 * std::size_t{x});
      const std::uint32_t a = alpha ? ChannelValue(channels[3], p) : 0xFF;
      anyAlpha |= a;
      StorePixel(out + 4 * std::size_t{x},
                 Bgra(ChannelValue(channels[2], p), ChannelValue(channels[1], p), ChannelValue(channels[0], p), a));
    }
  }
  if (alpha && anyAlpha != 0) image->Layout = PixelLayout::Bgra32;
  return true;
}

// Whether any 32-bit pixel has a nonzero fourth byte.
bool AnyAlpha(const DibHeader& h, const BYTE* pixels) {
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    const std::uint8_t* in = pixels + std::size_t{y} * h.Stride;
    for (std::uint32_t x = 0; x < h.Width; ++x) {
      if (in[4 * std::size_t{x} + 3] != 0) return true;
    }
  }
  return false;
}

bool ReadBitFields(const DibHeader& h, const BYTE* pixels, GpImage* image) {
  Channel channels[4];
  if (!MakeChannels(h, channels)) return false;
  if (h.BitCount == 16) return ReadBitFields16(h, channels, pixels, image);
  const std::uint32_t alphaMask = h.HasAlphaMask ? h.Masks[3] : 0;
  if (h.Masks[0] == 0x00FF0000u && h.Masks[1] == 0x0000FF00u && h.Masks[2] == 0x000000FFu &&
      (alphaMask == 0 || alphaMask == 0xFF000000u)) {
    const bool alpha = alphaMask != 0 && AnyAlpha(h, pixels);
    Borrow(h, pixels, alpha ? PixelLayout::Bgra32 : PixelLayout::Bgrx32, image);
    return true;
  }
  return ReadBitFields32(h, channels, pixels, image);
}

// Decodes an RLE4 or RLE8 stream of `bytes` bytes into a bottom-up owned image. Runs past the end
// of a row are cut off there; a stream that ends early or moves below the last row ends the image.
bool ReadRle(const DibHeader& h, const BYTE* stream, std::size_t bytes, GpImage* image) {
  if (!AllocateOwned(h, image)) return false;
  for (std::size_t i = 0; i < image->Owned.size(); i += 4) StorePixel(image->Owned.data() + i, kOpaqueBlack);
  std::uint32_t palette[256];
  MakePalette(h, palette);
  const bool rle4 = h.Compression == kRle4;
  std::uint32_t x = 0, y = 0;
  std::uint8_t* row = OutRow(h, image, 0);
  auto put = [&](std::uint32_t index) {
    if (x < h.Width) StorePixel(row + 4 * std::size_t{x}, palette[index]);
    ++x;
  };
  std::size_t at = 0;
  while (at + 2 <= bytes && y < h.Rows) {
    const std::uint32_t count = stream[at];
    const std::uint32_t value = stream[at + 1];
    at += 2;
    if (count > 0) {  // a run of one index (RLE8) or of two alternating ones (RLE4)
      for (std::uint32_t k = 0; k < count && x < h.Width; ++k) {
        put(rle4 ? ((k & 1) ? value & 0x0F : value >> 4) : value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      if (++y < h.Rows) row = OutRow(h, image, y);
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (at + 2 > bytes) break;
      x = std::min(x + stream[at], h.Width);
      y += stream[at + 1];
      at += 2;
      if (y < h.Rows) row = OutRow(h, image, y);
    } else {  // an absolute run of `value` indices, padded to a 16-bit boundary
      const std::size_t runBytes = rle4 ? (value + 1) / 2 : value;
      const std::size_t padded = (runBytes + 1) & ~std::size_t{1};
      const std::size_t available = bytes - at < runBytes ? bytes - at : runBytes;
      for (std::uint32_t k = 0; k < value && x < h.Width; ++k) {
        const std::size_t byteIndex = rle4 ? k / 2 : k;
        if (byteIndex >= available) break;
        const std::uint32_t b = stream[at + byteIndex];
        put(rle4 ? ((k & 1) ? b & 0x0F : b >> 4) : b);
      }
      if (bytes - at < padded) break;
      at += padded;
    }
  }
  return true;
}

}  // namespace

bool ReadDib(const BITMAPINFO* header, const BYTE* pixels, std::size_t pixelBytes, GpImage* image) {
  if (header == nullptr || pixels == nullptr || image == nullptr) return false;
  DibLayout layout;
  // NOTE: the caller has checked the header against its block; this only bounds what it describes.
  if (!CheckDibLayout(header, SIZE_MAX, &layout)) return false;
  const DibHeader h = ParseHeader(reinterpret_cast<const std::uint8_t*>(header));
  const bool rle = h.Compression == kRle8 || h.Compression == kRle4;
  if (!rle && pixelBytes < layout.PixelBytes) return false;

  GpImage read;
  bool ok = false;
  if (rle) {
    ok = ReadRle(h, pixels, pixelBytes < layout.PixelBytes ? pixelBytes : layout.PixelBytes, &read);
  } else if (h.Compression == kBitFields || h.Compression == kAlphaBitFields) {
    ok = ReadBitFields(h, pixels, &read);
  } else if (h.BitCount <= 8) {
    ok = ReadPalettized(h, pixels, &read);
  } else if (h.BitCount == 16) {
    DibHeader rgb555 = h;
    rgb555.Masks[0] = 0x7C00;
    rgb555.Masks[1] = 0x03E0;
    rgb555.Masks[2] = 0x001F;
    ok = ReadBitFields(rgb555, pixels, &read);
  } else {
    Borrow(h, pixels, h.BitCount == 24 ? PixelLayout::Bgr24 : PixelLayout::Bgrx32, &read);
    ok = true;
  }
  if (!ok) return false;
  *image = std::move(read);
  if (!image->Owned.empty()) image->Top = image->Owned.data();  // owned rows are stored top-down
  return true;
}
