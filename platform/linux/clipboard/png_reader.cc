#include "platform/linux/clipboard/png_reader.h"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Pixels are moved as words whose first byte is the lowest.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// libpng's default limit on either side of an image.
constexpr std::uint32_t kMaxSide = 1000000;
// Longest chunk other than IDAT taken here; libpng refuses some longer ones outright.
constexpr std::uint32_t kMaxOtherChunk = 1 << 20;
// The gAMA value of sRGB (1 / 2.2 in units of 1e-5): libpng reads such samples unchanged.
constexpr std::uint32_t kSrgbGamma = 45455;
// Bytes past the rows read at once with the last pixel of a row.
constexpr std::size_t kReadAhead = 16;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

std::uint32_t GetBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

bool IsLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsType(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Bytes of one row of samples, without its filter type byte.
std::size_t RowBytes(const PlainPng& png) { return std::size_t{png.Width} * PlainPngPixelBytes(png); }

// Where the image data goes in the pixel area: late enough that every row is reconstructed into
// bytes already read (a DIB row is never ahead of its filtered row), early enough to fit.
std::size_t FilteredStart(const PlainPng& png, std::size_t stride) {
  const std::size_t filteredRow = RowBytes(png) + 1;
  return stride > filteredRow ? (png.Height - 1) * (stride - filteredRow) : 0;
}

// A pixel's filtered samples, red first, as a word blue first (for 3-byte pixels, the 4th byte is
// whatever follows).
std::uint32_t LoadSwapped(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
}

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Stores a reconstructed pixel: a whole word, but only the pixel's own bytes for the last one of a
// row, whose 4th byte could be the next row's filter type.
template <int Channels>
void StorePixel(std::uint8_t* p, std::uint32_t v, bool last) {
  std::memcpy(p, &v, Channels == 4 || !last ? 4 : 3);
}

#if defined(__SSE2__)
__m128i Widen(std::uint32_t v) { return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128()); }
std::uint32_t Narrow(__m128i v) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v))); }
__m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Swaps the first and third byte of each of the five 3-byte pixels in the first 15 bytes; the 16th
// comes out as 0.
__m128i SwapRedBlue3(__m128i v) {
  const __m128i first = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
  const __m128i second = _mm_slli_si128(first, 1);
  const __m128i third = _mm_slli_si128(first, 2);
  return _mm_or_si128(_mm_and_si128(v, second), _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), first),
                                                             _mm_and_si128(_mm_slli_si128(v, 2), third)));
}

// Swaps the first and third byte of every 4-byte pixel.
__m128i SwapRedBlue(__m128i v) {
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i kept = _mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFF00FF00u)));
  return _mm_or_si128(kept, _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                         _mm_slli_epi32(_mm_and_si128(v, low), 16)));
}

// One pixel of a Paeth row (16-bit lanes): the filtered samples plus the neighbour the predictor
// picks, of left, up and upLeft.
__m128i PaethPixel(__m128i filtered, __m128i left, __m128i up, __m128i upLeft) {
  const __m128i lowBytes = _mm_set1_epi16(0xFF);
  const __m128i upMinusUpLeft = _mm_sub_epi16(up, upLeft);
  const __m128i leftMinusUpLeft = _mm_sub_epi16(left, upLeft);
  const __m128i pa = Abs16(upMinusUpLeft);
  const __m128i pb = Abs16(leftMinusUpLeft);
  const __m128i pc = Abs16(_mm_add_epi16(upMinusUpLeft, leftMinusUpLeft));
  const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
  const __m128i takeLeft = _mm_cmpeq_epi16(smallest, pa);
  const __m128i takeUp = _mm_cmpeq_epi16(smallest, pb);
  // The three sums are made while the choice is, which is what each pixel waits for.
  const __m128i withLeft = _mm_and_si128(_mm_add_epi16(filtered, left), lowBytes);
  const __m128i withUp = _mm_and_si128(_mm_add_epi16(filtered, up), lowBytes);
  const __m128i withUpLeft = _mm_and_si128(_mm_add_epi16(filtered, upLeft), lowBytes);
  const __m128i notLeft = _mm_or_si128(_mm_and_si128(takeUp, withUp), _mm_andnot_si128(takeUp, withUpLeft));
  return _mm_or_si128(_mm_and_si128(takeLeft, withLeft), _mm_andnot_si128(takeLeft, notLeft));
}
#endif

// Reconstructs one row of Channels-byte pixels from its filtered samples (red first) into dst
// (blue first), against prior, the row above as already reconstructed. As every filter works on
// each channel alone, the row is reconstructed in the DIB's channel order straight away.
// NOTE: src lies at least a byte after dst in the same buffer: each pixel is read whole before it
// is written, and a written pixel never reaches the filtered bytes of the next one.
template <int Channels, int Type>
void ReconstructRow(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prior, std::uint32_t width) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  if (Type == kNone || Type == kUp) {
    // Whole vectors while they end inside the row: a 16th byte stored past five 3-byte pixels is
    // the next pixel's, stored again with it.
    constexpr std::uint32_t kStep = Channels == 4 ? 4 : 5;
    for (; (x + kStep) * Channels + (Channels == 4 ? 0 : 1) <= std::size_t{width} * Channels; x += kStep) {
      const __m128i filtered = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + Channels * x));
      __m128i v = Channels == 4 ? SwapRedBlue(filtered) : SwapRedBlue3(filtered);
      if (Type == kUp) v = _mm_add_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + Channels * x)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + Channels * x), v);
    }
  }
  const __m128i lowBytes = _mm_set1_epi16(0xFF);
  __m128i left = _mm_setzero_si128(), upLeft = _mm_setzero_si128();  // 16-bit lanes
  if (x > 0) {
    left = Widen(Load32(dst + Channels * (x - 1)));
    upLeft = Widen(Load32(prior + Channels * (x - 1)));
  }
  for (; x < width; ++x) {
    const std::uint32_t filtered = LoadSwapped(src + Channels * x);
    std::uint32_t out = 0;
    if (Type == kNone) {
      out = filtered;
    } else if (Type == kUp) {
      out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(
          _mm_add_epi8(_mm_cvtsi32_si128(static_cast<int>(filtered)),
                       _mm_cvtsi32_si128(static_cast<int>(Load32(prior + Channels * x))))));
    } else {
      const __m128i f = Widen(filtered);
      __m128i predicted;
      if (Type == kSub) {
        predicted = left;
      } else {
        const __m128i up = Widen(Load32(prior + Channels * x));
        if (Type == kAverage) {
          predicted = _mm_srli_epi16(_mm_add_epi16(left, up), 1);
        } else {
          left = PaethPixel(f, left, up, upLeft);
          upLeft = up;
          StorePixel<Channels>(dst + Channels * x, Narrow(left), x + 1 == width);
          continue;
        }
      }
      left = _mm_and_si128(_mm_add_epi16(f, predicted), lowBytes);
      out = Narrow(left);
    }
    StorePixel<Channels>(dst + Channels * x, out, x + 1 == width);
  }
#else
  std::uint8_t left[4] = {0, 0, 0, 0}, upLeft[4] = {0, 0, 0, 0};
  for (; x < width; ++x) {
    const std::uint32_t word = LoadSwapped(src + Channels * x);
    std::uint8_t filtered[4], out[4];
    std::memcpy(filtered, &word, 4);
    const std::uint8_t* up = prior + Channels * x;
    for (int c = 0; c < 4; ++c) {
      int predicted = 0;
      if (Type == kSub) predicted = left[c];
      if (Type == kUp) predicted = up[c];
      if (Type == kAverage) predicted = (left[c] + up[c]) >> 1;
      if (Type == kPaeth) {
        const int a = left[c], b = up[c], cc = upLeft[c];
        const int pa = b > cc ? b - cc : cc - b, pb = a > cc ? a - cc : cc - a;
        const int pc = a + b - 2 * cc < 0 ? 2 * cc - a - b : a + b - 2 * cc;
        predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : cc);
      }
      out[c] = static_cast<std::uint8_t>(filtered[c] + predicted);
      left[c] = out[c];
      upLeft[c] = up[c];
    }
    std::uint32_t packed;
    std::memcpy(&packed, out, 4);
    StorePixel<Channels>(dst + Channels * x, packed, x + 1 == width);
  }
#endif
}

template <int Channels>
bool Reconstruct(std::uint8_t type, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prior,
                 std::uint32_t width) {
  switch (type) {
    case kNone: ReconstructRow<Channels, kNone>(src, dst, prior, width); return true;
    case kSub: ReconstructRow<Channels, kSub>(src, dst, prior, width); return true;
    case kUp: ReconstructRow<Channels, kUp>(src, dst, prior, width); return true;
    case kAverage: ReconstructRow<Channels, kAverage>(src, dst, prior, width); return true;
    case kPaeth: ReconstructRow<Channels, kPaeth>(src, dst, prior, width); return true;
    default: return false;
  }
}

}  // namespace

bool InspectPlainPng(const std::uint8_t* data, std::size_t size, PlainPng* png) {
  if (data == nullptr || png == nullptr || size < sizeof(kSignature) || std::memcmp(data, kSignature, 8) != 0)
    return false;
  PlainPng found;
  bool header = false, idatRunOver = false;
  std::size_t at = sizeof(kSignature);
  for (;;) {
    if (size - at < 12) return false;
    const std::uint32_t length = GetBe32(data + at);
    const std::uint8_t* type = data + at + 4;
    if (length > size - at - 12) return false;
    if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3])) return false;
    const std::uint8_t* body = type + 4;
    if (libdeflate_crc32(0, type, std::size_t{length} + 4) != GetBe32(body + length)) return false;
    const bool critical = (type[0] & 0x20) == 0;

    if (!header) {
      // IHDR first: 8-bit RGB (2) or RGBA (6), deflate, the only filter method, no interlace.
      if (!IsType(type, "IHDR") || length != 13) return false;
      found.Width = GetBe32(body);
      found.Height = GetBe32(body + 4);
      if (found.Width == 0 || found.Height == 0 || found.Width > kMaxSide || found.Height > kMaxSide) return false;
      if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0)
        return false;
      found.Alpha = body[9] == 6;
      header = true;
    } else if (IsType(type, "IDAT")) {
      // NOTE: libpng refuses an IDAT chunk longer than the rows' deflate stream could be.
      const std::uint64_t filtered = std::uint64_t{found.Height} * (RowBytes(found) + 1);
      if (idatRunOver || length > filtered + 6 + 5 * (filtered / 32566 + 1)) return false;
      if (found.IdatChunks == 0) {
        found.FirstIdat = at;
        // NOTE: a zlib header declaring a smaller window makes zlib refuse distances beyond it,
        // which libdeflate would accept: those streams are left to libpng.
        if (length < 2 || body[0] != 0x78) return false;
      }
      ++found.IdatChunks;
      found.CompressedBytes += length;
    } else if (IsType(type, "IEND")) {
      if (found.IdatChunks == 0 || found.CompressedBytes < 2) return false;
      *png = found;
      return true;
    } else {
      if (found.IdatChunks != 0) idatRunOver = true;
      if (critical || length > kMaxOtherChunk || IsType(type, "tRNS") || IsType(type, "sBIT")) return false;
      if (IsType(type, "gAMA") && (length != 4 || GetBe32(body) != kSrgbGamma)) return false;
    }
    at += std::size_t{length} + 12;
  }
}

std::size_t PlainPngRoom(const PlainPng& png, std::size_t stride) {
  const std::size_t rows = std::size_t{png.Height} * stride;
  const std::size_t filtered = FilteredStart(png, stride) + std::size_t{png.Height} * (RowBytes(png) + 1);
  return (rows > filtered ? rows : filtered) + kReadAhead;
}

bool ReadPlainPng(const std::uint8_t* data, const PlainPng& png, std::uint8_t* pixels, std::size_t stride,
                  std::size_t room) {
  const std::size_t rowBytes = RowBytes(png);
  if (stride < rowBytes || room < PlainPngRoom(png, stride)) return false;

  // The image data in one piece: as it is when it is one chunk, gathered otherwise.
  std::vector<std::uint8_t> gathered;
  const std::uint8_t* compressed = data + png.FirstIdat + 8;
  if (png.IdatChunks > 1) {
    try {
      gathered.resize(png.CompressedBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::size_t at = png.FirstIdat, filled = 0;
    for (std::size_t i = 0; i < png.IdatChunks; ++i) {
      const std::uint32_t length = GetBe32(data + at);
      std::memcpy(gathered.data() + filled, data + at + 8, length);
      filled += length;
      at += std::size_t{length} + 12;
    }
    compressed = gathered.data();
  }

  const std::size_t start = FilteredStart(png, stride);
  const std::size_t filteredBytes = std::size_t{png.Height} * (rowBytes + 1);
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
  if (decompressor == nullptr) return false;
  std::size_t consumed = 0, produced = 0;
  if (libdeflate_zlib_decompress_ex(decompressor.get(), compressed, png.CompressedBytes, pixels + start,
                                    filteredBytes, &consumed, &produced) != LIBDEFLATE_SUCCESS ||
      consumed != png.CompressedBytes || produced != filteredBytes) {
    return false;
  }
  // NOTE: the last pixel of a 3-byte row is loaded as a word, so the last row reads a byte past the
  // image data; the room may come unzeroed, and that byte must not be left unset.
  std::memset(pixels + start + filteredBytes, 0, kReadAhead);

  std::vector<std::uint8_t> zeroRow;
  try {
    zeroRow.assign(rowBytes + kReadAhead, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::uint32_t y = 0; y < png.Height; ++y) {
    const std::uint8_t* filtered = pixels + start + std::size_t{y} * (rowBytes + 1);
    std::uint8_t* row = pixels + std::size_t{y} * stride;
    const std::uint8_t* prior = y == 0 ? zeroRow.data() : row - stride;
    const std::uint8_t type = filtered[0];
    const bool known = png.Alpha ? Reconstruct<4>(type, filtered + 1, row, prior, png.Width)
                                 : Reconstruct<3>(type, filtered + 1, row, prior, png.Width);
    if (!known) return false;
    // NOTE: the padding ends where the next row's filtered bytes may begin, never after.
    std::memset(row + rowBytes, 0, stride - rowBytes);
  }
  return true;
}
