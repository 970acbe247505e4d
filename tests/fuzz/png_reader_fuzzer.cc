// Fuzzes the quick PNG reader against libpng's simplified API: every PNG the quick reader takes must
// be one libpng reads, to the same pixels (row padding included). The input is made whole first
// (the zlib header check bits, the Adler-32 of the image data and every chunk CRC recomputed), so
// that mutated image data reaches the row reconstruction instead of stopping at a checksum.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/clipboard/png_reader.h"
#include "tests/fuzz/decode_and_encode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Filtered rows beyond this are not decoded (a 64 KiB input inflates to at most about 70 MB).
constexpr std::size_t kMaxFilteredBytes = std::size_t{1} << 24;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t GetBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Offsets of the length fields of the chunks that lie wholly inside png, in order.
std::vector<std::size_t> ChunksOf(const Bytes& png) {
  std::vector<std::size_t> chunks;
  for (std::size_t at = sizeof(kSignature); png.size() - at >= 12;) {
    const std::uint32_t length = GetBe32(png.data() + at);
    if (length > png.size() - at - 12) break;
    chunks.push_back(at);
    at += std::size_t{length} + 12;
  }
  return chunks;
}

// Makes the zlib stream of the first run of IDAT chunks pass its checks: the header check bits,
// and the Adler-32 after the deflate data, when that data ends inside the run.
void MendImageData(Bytes* png, const std::vector<std::size_t>& chunks) {
  // Where each byte of the stream lies in the file.
  std::vector<std::size_t> where;
  bool inRun = false;
  for (const std::size_t at : chunks) {
    const bool idat = std::memcmp(png->data() + at + 4, "IDAT", 4) == 0;
    if (!idat && inRun) break;
    if (!idat) continue;
    inRun = true;
    const std::uint32_t length = GetBe32(png->data() + at);
    for (std::uint32_t i = 0; i < length; ++i) where.push_back(at + 8 + i);
  }
  if (where.size() < 2) return;
  Bytes& p = *png;
  const unsigned cmf = p[where[0]];
  const unsigned flg = p[where[1]] & 0xE0u;
  p[where[1]] = static_cast<std::uint8_t>(flg | (31 - (cmf * 256 + flg) % 31) % 31);

  Bytes stream(where.size());
  for (std::size_t i = 0; i < where.size(); ++i) stream[i] = p[where[i]];
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return;
  z.next_in = stream.data() + 2;
  z.avail_in = static_cast<uInt>(stream.size() - 2);
  std::uint8_t window[1 << 16];
  uLong adler = adler32(0, nullptr, 0);
  int status = Z_OK;
  while (status == Z_OK && z.total_out <= kMaxFilteredBytes) {
    z.next_out = window;
    z.avail_out = sizeof(window);
    status = inflate(&z, Z_NO_FLUSH);
    adler = adler32(adler, window, static_cast<uInt>(sizeof(window) - z.avail_out));
  }
  const std::size_t end = 2 + z.total_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END || stream.size() - end < 4) return;
  std::uint8_t trailer[4];
  PutBe32(trailer, static_cast<std::uint32_t>(adler));
  for (int i = 0; i < 4; ++i) p[where[end + i]] = trailer[i];
}

// The input as a PNG whose checksums all hold: its own signature, the image data mended, every
// whole chunk's CRC recomputed. Bytes past the last whole chunk are kept as they are.
Bytes Mended(const std::uint8_t* data, std::size_t size) {
  Bytes png(data, data + size);
  std::memcpy(png.data(), kSignature, sizeof(kSignature));
  const std::vector<std::size_t> chunks = ChunksOf(png);
  MendImageData(&png, chunks);
  for (const std::size_t at : chunks) {
    const std::uint32_t length = GetBe32(png.data() + at);
    const uLong crc = crc32(crc32(0, nullptr, 0), png.data() + at + 4, static_cast<uInt>(length + 4));
    PutBe32(png.data() + at + 8 + length, static_cast<std::uint32_t>(crc));
  }
  return png;
}

// libpng's reading of png as the clipboard asks for it, rows stride bytes apart: BGR, or BGRA for
// images with alpha. False when libpng refuses it.
bool LibpngPixels(const Bytes& png, std::size_t stride, Bytes* pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0 ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  pixels->assign(stride * image.height, 0);
  if (!png_image_finish_read(&image, nullptr, pixels->data(), static_cast<png_int_32>(stride), nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(kSignature)) return 0;
  const Bytes png = Mended(data, size);
  PlainPng plain;
  if (!InspectPlainPng(png.data(), png.size(), &plain)) return 0;
  // Rows as far apart as the DIB's.
  const std::size_t stride = (std::size_t{plain.Width} * PlainPngPixelBytes(plain) + 3) / 4 * 4;
  if (std::uint64_t{plain.Height} * (stride + 1) > kMaxFilteredBytes) return 0;

  // NOTE: exactly the room asked for, so that a write past it is an ASan finding; not zeroed, as
  // the reader must not count on what is there.
  const std::size_t room = PlainPngRoom(plain, stride);
  FuzzCheck(room <= std::size_t{plain.Height} * (stride + 1) + 16);
  Bytes pixels(room, 0xA5);
  if (!ReadPlainPng(png.data(), plain, pixels.data(), stride, room)) return 0;

  Bytes want;
  if (!LibpngPixels(png, stride, &want)) {
    std::fprintf(stderr, "the quick reader took a %ux%u PNG that libpng refuses\n", plain.Width, plain.Height);
    std::abort();
  }
  FuzzCheck(want.size() == stride * plain.Height);
  if (std::memcmp(pixels.data(), want.data(), want.size()) != 0) {
    const auto [theirs, ours] = std::mismatch(want.begin(), want.end(), pixels.begin());
    const std::size_t at = static_cast<std::size_t>(theirs - want.begin());
    std::fprintf(stderr, "the quick reader's %ux%u %s image differs from libpng's at row %zu, byte %zu: %u, not %u\n",
                 plain.Width, plain.Height, plain.Alpha ? "RGBA" : "RGB", at / stride, at % stride, unsigned{*ours},
                 unsigned{*theirs});
    std::abort();
  }
  return 0;
}
