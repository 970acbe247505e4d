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
#include "platform/linux/imaging/dib_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "imaging/dib_layout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

std::uint32_t ReadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// NOTE: stores through a byte pointer may alias anything, so the loops below keep their bounds and
// tables in locals; otherwise the compiler reloads them for every pixel.
void StorePixel(std::uint8_t* at, std::uint32_t bgra) { std::memcpy(at, &bgra, 4); }

// An owned image of the DIB's size, rows top-down, every byte zero (opaque black as Bgrx32);
// false when the memory cannot be had.
bool AllocateOwned(const DibLayout& h, GpImage* image) {
  const std::uint64_t bytes = std::uint64_t{h.Width} * h.Rows * 4;  // both bounded by the layout check
  if (bytes > SIZE_MAX) return false;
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

// The owned row that stored row y (counted in the DIB's own order) becomes.
std::uint8_t* OutRow(const DibLayout& h, GpImage* image, std::uint32_t y) {
  const std::uint32_t top = h.TopDown ? y : h.Rows - 1 - y;
  return image->Owned.data() + std::size_t{top} * h.Width * 4;
}

// Points the image at the DIB's own rows.
void Borrow(const DibLayout& h, const BYTE* pixels, PixelLayout layout, GpImage* image) {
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

// The colour table of the DIB whose header starts at header as opaque BGRA, black for the entries
// the table does not have.
void MakePalette(const DibLayout& h, const BYTE* header, std::uint32_t palette[256]) {
  std::fill(palette, palette + 256, kOpaqueBlack);
  const BYTE* colors = header + h.ColorOffset;
  for (std::uint32_t i = 0; i < h.ColorCount; ++i) {
    const std::uint8_t* e = colors + std::size_t{i} * h.ColorEntryBytes;
    palette[i] = std::uint32_t{e[0]} | std::uint32_t{e[1]} << 8 | std::uint32_t{e[2]} << 16 | kOpaqueBlack;
  }
}

// Expands one row of 1-, 2- or 4-bit indices through the palette.
template <std::uint32_t Bits>
void ExpandRow(const std::uint8_t* in, std::uint32_t width, const std::uint32_t palette[256], std::uint8_t* out) {
  constexpr std::uint32_t kPerByte = 8 / Bits, kIndexMask = (1u << Bits) - 1;
  const std::uint32_t whole = width / kPerByte;
  for (std::uint32_t i = 0; i < whole; ++i) {
    const std::uint32_t byte = in[i];
    for (std::uint32_t k = 0; k < kPerByte; ++k) {
      StorePixel(out + 4 * (std::size_t{i} * kPerByte + k), palette[(byte >> (8 - Bits * (k + 1))) & kIndexMask]);
    }
  }
  for (std::uint32_t x = whole * kPerByte; x < width; ++x) {
    const std::uint32_t k = x - whole * kPerByte;
    StorePixel(out + 4 * std::size_t{x}, palette[(in[whole] >> (8 - Bits * (k + 1))) & kIndexMask]);
  }
}

bool ReadPalettized(const DibLayout& h, const BYTE* header, const BYTE* pixels, GpImage* image) {
  if (!AllocateOwned(h, image)) return false;
  std::uint32_t palette[256];
  MakePalette(h, header, palette);
  const std::uint32_t width = h.Width;
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    const std::uint8_t* in = pixels + std::size_t{y} * h.Stride;
    std::uint8_t* out = OutRow(h, image, y);
    switch (h.BitCount) {
      case 1: ExpandRow<1>(in, width, palette, out); break;
      case 2: ExpandRow<2>(in, width, palette, out); break;
      case 4: ExpandRow<4>(in, width, palette, out); break;
      default:
        for (std::uint32_t x = 0; x < width; ++x) StorePixel(out + 4 * std::size_t{x}, palette[in[x]]);
    }
  }
  return true;
}

// One bit-field channel: where it sits in the pixel and how wide it is.
struct Channel {
  std::uint32_t Mask = 0;
  int Shift = 0;
  int Bits = 0;
};

// Channels up to this wide scale through a table; wider ones (only 32-bit pixels have them) by a
// multiplication.
constexpr int kTableBits = 16;

// The 8-bit value of an n-bit channel value v, round(v * 255 / (2^n - 1)), given the quotient
// scale = 255 / (2^n - 1).
// NOTE: in double, without a division: the exact result is never closer than 1 / (2 * (2^n - 1))
// to a rounding tie, far more than the double's error, so the rounding is exact.
std::uint32_t ScaleTo8(std::uint32_t v, double scale) { return static_cast<std::uint32_t>(v * scale + 0.5); }

double ScaleOf(const Channel& c) { return 255.0 / static_cast<double>((std::uint64_t{1} << c.Bits) - 1); }

// The channels of a bit-field DIB (red, green, blue, alpha); false when a mask is not contiguous,
// masks overlap, or a mask reaches past the pixel's bits.
bool MakeChannels(const DibLayout& h, Channel channels[4]) {
  const std::uint64_t pixelBits = (std::uint64_t{1} << h.BitCount) - 1;
  std::uint32_t seen = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t mask = h.Masks[i];
    if ((mask & ~pixelBits) != 0 || (mask & seen) != 0) return false;
    seen |= mask;
    if (mask == 0) continue;
    Channel& c = channels[i];
    c.Mask = mask;
    c.Shift = std::countr_zero(mask);
    c.Bits = std::popcount(mask);
    if (c.Shift + c.Bits != 32 - std::countl_zero(mask)) return false;  // not contiguous
  }
  return true;
}

// Converts a pixel to BGRA through one table per channel, indexed by the channel's raw value. An
// absent channel indexes a one-entry table holding 0 (for alpha, opaque).
struct TableConverter {
  std::uint32_t Shift[4] = {};
  std::uint32_t Mask[4] = {};  // after the shift
  const std::uint8_t* Table[4] = {};

  std::uint32_t operator()(std::uint32_t p) const {
    return std::uint32_t{Table[2][(p >> Shift[2]) & Mask[2]]} |
           std::uint32_t{Table[1][(p >> Shift[1]) & Mask[1]]} << 8 |
           std::uint32_t{Table[0][(p >> Shift[0]) & Mask[0]]} << 16 |
           std::uint32_t{Table[3][(p >> Shift[3]) & Mask[3]]} << 24;
  }
};

// Converts a pixel whose channels are all 8 bits wide (or absent) by shifts alone.
struct ByteConverter {
  std::uint32_t Shift[4] = {};
  std::uint32_t Mask[4] = {};  // 0xFF, or 0 for an absent channel
  std::uint32_t Constant = 0;  // opaque alpha when there is no alpha channel

  std::uint32_t operator()(std::uint32_t p) const {
    return ((p >> Shift[2]) & Mask[2]) | ((p >> Shift[1]) & Mask[1]) << 8 | ((p >> Shift[0]) & Mask[0]) << 16 |
           ((p >> Shift[3]) & Mask[3]) << 24 | Constant;
  }
};

// Converts a pixel that has a channel too wide for a table.
struct WideConverter {
  Channel Channels[4];
  double Scale[4] = {};
  std::uint32_t Constant = 0;  // opaque alpha when there is no alpha channel

  std::uint32_t Value(int i, std::uint32_t p) const {
    const Channel& c = Channels[i];
    return c.Mask == 0 ? 0 : ScaleTo8((p & c.Mask) >> c.Shift, Scale[i]);
  }
  std::uint32_t operator()(std::uint32_t p) const {
    return Value(2, p) | Value(1, p) << 8 | Value(0, p) << 16 | Value(3, p) << 24 | Constant;
  }
};

// The channels without an alpha one when the DIB has no alpha.
void DropAlpha(bool alpha, Channel channels[4]) {
  if (!alpha) channels[3] = Channel{};
}

// The tables of a TableConverter.
using ChannelTables = std::vector<std::uint8_t>[4];

// Fills the tables for channels of up to kTableBits bits; false when memory is short.
bool MakeTableConverter(const Channel channels[4], ChannelTables& tables, TableConverter* converter) {
  try {
    for (int i = 0; i < 4; ++i) {
      const Channel& c = channels[i];
      std::vector<std::uint8_t>& table = tables[i];
      if (c.Mask == 0) {
        table.assign(1, i == 3 ? 0xFF : 0);
        converter->Table[i] = table.data();
        continue;
      }
      converter->Shift[i] = static_cast<std::uint32_t>(c.Shift);
      converter->Mask[i] = c.Mask >> c.Shift;
      table.resize(std::size_t{1} << c.Bits);
      const double scale = ScaleOf(c);
      for (std::size_t v = 0; v < table.size(); ++v) {
        table[v] = static_cast<std::uint8_t>(ScaleTo8(static_cast<std::uint32_t>(v), scale));
      }
      converter->Table[i] = table.data();
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Converts one row of 32-bit pixels; returns the OR of the converted pixels.
template <typename Converter>
std::uint32_t ConvertRow32(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, const Converter convert) {
  std::uint32_t any = 0;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t bgra = convert(ReadU32(in + 4 * std::size_t{x}));
    any |= bgra;
    StorePixel(out + 4 * std::size_t{x}, bgra);
  }
  return any;
}

#if defined(__SSE2__)
// The same for 8-bit channels, four pixels at a time (every channel's shift is the same for all
// four, which SSE2 can do).
std::uint32_t ConvertRow32(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, const ByteConverter convert) {
  __m128i shift[4], mask[4];
  for (int i = 0; i < 4; ++i) {
    shift[i] = _mm_cvtsi32_si128(static_cast<int>(convert.Shift[i]));
    mask[i] = _mm_set1_epi32(static_cast<int>(convert.Mask[i]));
  }
  const __m128i constant = _mm_set1_epi32(static_cast<int>(convert.Constant));
  __m128i any4 = _mm_setzero_si128();
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * std::size_t{x}));
    const __m128i b = _mm_and_si128(_mm_srl_epi32(p, shift[2]), mask[2]);
    const __m128i g = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, shift[1]), mask[1]), 8);
    const __m128i r = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, shift[0]), mask[0]), 16);
    const __m128i a = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, shift[3]), mask[3]), 24);
    const __m128i bgra = _mm_or_si128(_mm_or_si128(b, g), _mm_or_si128(_mm_or_si128(r, a), constant));
    any4 = _mm_or_si128(any4, bgra);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), bgra);
  }
  std::uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), any4);
  std::uint32_t any = lanes[0] | lanes[1] | lanes[2] | lanes[3];
  for (; x < width; ++x) {
    const std::uint32_t bgra = convert(ReadU32(in + 4 * std::size_t{x}));
    any |= bgra;
    StorePixel(out + 4 * std::size_t{x}, bgra);
  }
  return any;
}
#endif

// Converts every 32-bit pixel into the owned image; tells whether any alpha byte came out nonzero.
template <typename Converter>
bool Convert32(const DibLayout& h, const Converter convert, const BYTE* pixels, GpImage* image) {
  std::uint32_t any = 0;
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    any |= ConvertRow32(pixels + std::size_t{y} * h.Stride, OutRow(h, image, y), h.Width, convert);
  }
  return (any >> 24) != 0;
}

// 16-bit pixels, through one table of all 65536 pixel values.
// Converts one row of 16-bit pixels; returns the OR of the converted pixels.
template <typename Converter>
std::uint32_t ConvertRow16(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, const Converter convert) {
  std::uint32_t any = 0;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t bgra = convert(ReadU16(in + 2 * std::size_t{x}));
    any |= bgra;
    StorePixel(out + 4 * std::size_t{x}, bgra);
  }
  return any;
}

bool ReadBitFields16(const DibLayout& h, const Channel channels[4], const BYTE* pixels, GpImage* image) {
  TableConverter converter;
  ChannelTables tables;
  std::vector<std::uint32_t> table;
  try {
    if (std::uint64_t{h.Width} * h.Rows >= 65536) table.resize(65536);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!MakeTableConverter(channels, tables, &converter) || !AllocateOwned(h, image)) return false;
  const std::uint32_t width = h.Width;
  std::uint32_t any = 0;
  // NOTE: a table of every 16-bit value costs 65536 conversions; an image of fewer pixels than
  // that converts each of its own instead, with the same result.
  if (std::uint64_t{width} * h.Rows < 65536) {
    for (std::uint32_t y = 0; y < h.Rows; ++y) {
      any |= ConvertRow16(pixels + std::size_t{y} * h.Stride, OutRow(h, image, y), width, converter);
    }
  } else {
    for (std::uint32_t p = 0; p < 65536; ++p) table[p] = converter(p);
    const std::uint32_t* lookup = table.data();
    for (std::uint32_t y = 0; y < h.Rows; ++y) {
      any |= ConvertRow16(pixels + std::size_t{y} * h.Stride, OutRow(h, image, y), width,
                          [lookup](std::uint32_t p) { return lookup[p]; });
    }
  }
  if (channels[3].Mask != 0 && (any >> 24) != 0) image->Layout = PixelLayout::Bgra32;
  return true;
}

// 32-bit pixels whose channels are not in the encoders' byte order.
bool ReadBitFields32(const DibLayout& h, const Channel channels[4], const BYTE* pixels, GpImage* image) {
  bool bytes = true, tables = true;
  for (int i = 0; i < 4; ++i) {
    bytes = bytes && (channels[i].Bits == 0 || channels[i].Bits == 8);
    tables = tables && channels[i].Bits <= kTableBits;
  }
  const std::uint32_t opaque = channels[3].Mask == 0 ? kOpaqueBlack : 0;
  bool anyAlpha = false;
  if (bytes) {
    ByteConverter converter;
    for (int i = 0; i < 4; ++i) {
      converter.Shift[i] = static_cast<std::uint32_t>(channels[i].Shift);
      converter.Mask[i] = channels[i].Mask == 0 ? 0 : 0xFF;
    }
    converter.Constant = opaque;
    if (!AllocateOwned(h, image)) return false;
    anyAlpha = Convert32(h, converter, pixels, image);
  } else if (tables) {
    TableConverter converter;
    ChannelTables tables;
    if (!MakeTableConverter(channels, tables, &converter) || !AllocateOwned(h, image)) return false;
    anyAlpha = Convert32(h, converter, pixels, image);
  } else {
    WideConverter converter;
    for (int i = 0; i < 4; ++i) {
      converter.Channels[i] = channels[i];
      if (channels[i].Mask != 0) converter.Scale[i] = ScaleOf(channels[i]);
    }
    converter.Constant = opaque;
    if (!AllocateOwned(h, image)) return false;
    anyAlpha = Convert32(h, converter, pixels, image);
  }
  if (channels[3].Mask != 0 && anyAlpha) image->Layout = PixelLayout::Bgra32;
  return true;
}

// Whether any 32-bit pixel has a nonzero fourth byte.
bool AnyAlpha(const DibLayout& h, const BYTE* pixels) {
  const std::uint32_t width = h.Width;
  for (std::uint32_t y = 0; y < h.Rows; ++y) {
    const std::uint8_t* in = pixels + std::size_t{y} * h.Stride;
    std::uint32_t any = 0;
    for (std::uint32_t x = 0; x < width; ++x) any |= in[4 * std::size_t{x} + 3];
    if (any != 0) return true;
  }
  return false;
}

bool ReadBitFields(const DibLayout& h, const BYTE* pixels, GpImage* image) {
  Channel channels[4];
  if (!MakeChannels(h, channels)) return false;
  DropAlpha(h.HasAlphaMask, channels);
  if (h.BitCount == 16) return ReadBitFields16(h, channels, pixels, image);
  const std::uint32_t alphaMask = channels[3].Mask;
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
// Pixels it never reaches keep the owned image's zero bytes: opaque black as Bgrx32.
bool ReadRle(const DibLayout& h, const BYTE* header, const BYTE* stream, std::size_t bytes, GpImage* image) {
  if (!AllocateOwned(h, image)) return false;
  std::uint32_t palette[256];
  MakePalette(h, header, palette);
  const bool rle4 = h.Compression == DibRle4;
  std::uint32_t x = 0, y = 0;
  std::uint8_t* row = OutRow(h, image, 0);
  std::size_t at = 0;
  while (at + 2 <= bytes && y < h.Rows) {
    const std::uint32_t count = stream[at];
    const std::uint32_t value = stream[at + 1];
    at += 2;
    if (count > 0) {  // a run of one index (RLE8) or of two alternating ones (RLE4)
      const std::uint32_t n = std::min(count, h.Width - x);
      const std::uint32_t pair[2] = {palette[rle4 ? value >> 4 : value], palette[rle4 ? value & 0x0F : value]};
      for (std::uint32_t k = 0; k < n; ++k) StorePixel(row + 4 * std::size_t{x + k}, pair[k & 1]);
      x += n;
    } else if (value == 0) {  // end of line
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
      const std::size_t present = std::min(runBytes, bytes - at);
      const std::size_t indices = rle4 ? std::min<std::size_t>(value, 2 * present) : present;
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(indices, h.Width - x));
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t b = stream[at + (rle4 ? k / 2 : k)];
        StorePixel(row + 4 * std::size_t{x + k}, palette[rle4 ? ((k & 1) ? b & 0x0F : b >> 4) : b]);
      }
      x += n;
      const std::size_t padded = (runBytes + 1) & ~std::size_t{1};
      if (bytes - at < padded) break;
      at += padded;
    }
  }
  return true;
}

}  // namespace

bool ReadDib(const DibLayout& h, const BYTE* header, const BYTE* pixels, std::size_t pixelBytes, GpImage* image) {
  if (header == nullptr || pixels == nullptr || image == nullptr) return false;
  if (h.Width == 0 || h.Rows == 0) return false;  // not a layout the check has filled in
  const bool rle = h.Compression == DibRle8 || h.Compression == DibRle4;
  if (!rle && pixelBytes < h.PixelBytes) return false;

  GpImage read;
  bool ok = true;
  if (rle) {
    ok = ReadRle(h, header, pixels, std::min(pixelBytes, h.PixelBytes), &read);
  } else if (h.Compression == DibBitFields || h.Compression == DibAlphaBitFields) {
    ok = ReadBitFields(h, pixels, &read);
  } else if (h.BitCount <= 8) {
    ok = ReadPalettized(h, header, pixels, &read);
  } else if (h.BitCount == 16) {
    DibLayout rgb555 = h;
    rgb555.Masks[0] = 0x7C00;
    rgb555.Masks[1] = 0x03E0;
    rgb555.Masks[2] = 0x001F;
    ok = ReadBitFields(rgb555, pixels, &read);
  } else {
    Borrow(h, pixels, h.BitCount == 24 ? PixelLayout::Bgr24 : PixelLayout::Bgrx32, &read);
  }
  if (!ok) return false;
  *image = std::move(read);
  if (!image->Owned.empty()) image->Top = image->Owned.data();  // owned rows are stored top-down
  return true;
}
