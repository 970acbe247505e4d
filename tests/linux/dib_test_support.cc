/*
 * Builds DIBs and BMP files from short recipes, and brings decoded images and PNG files to one
 * common form, 0xRRGGBBAA numbers with the top row first, so that tests can compare them directly.
 * A recipe goes through MakeDib to packed bytes, which SplitPackedDib checks and copies into
 * separate header and pixel blocks for ReadSplitDib to hand to the reader. The split must stay
 * alive while the image is used, because the image may point into its pixels. ToRgba and
 * ReadPngRgba then produce the comparable pixels.
 */
#include "tests/linux/dib_test_support.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/dib_reader.h"

namespace {

// Overwrites in place, so the vector must already reach at + 1. Only the low 16 bits of v are
// used.
void Put16(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// Frees whatever was created, also when making the info struct failed and Info is still null.
struct PngReader {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  ~PngReader() { png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr); }
};

// The libpng calls, kept apart from every object with a destructor because libpng reports errors
// by longjmp.
bool ReadPngRows(std::FILE* file, PngReader* reader, RgbaImage* image) {
  png_structp png = reader->Png;
  png_infop info = reader->Info;
  // Must come before the first call that can fail: a libpng error jumps back here and returns
  // false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  // These conversions bring palette, grey, low-depth and 16-bit images to 8-bit R, G, B, A, with
  // alpha FF where the file has none. They must be set before png_read_update_info, which works
  // out the resulting row size.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The row pointers below assume exactly four bytes a pixel, so anything else would write outside
  // the buffer or leave holes.
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) return false;
  image->Width = width;
  image->Height = height;
  image->Pixels.assign(std::size_t{width} * height, 0);
  auto* bytes = reinterpret_cast<png_bytep>(image->Pixels.data());
  // Gives 7 passes for an interlaced file and 1 otherwise. Each pass goes over all rows in the
  // same buffer and adds its pixels to those already there.
  for (int pass = png_set_interlace_handling(png); pass > 0; --pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, bytes + std::size_t{y} * width * 4, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

// Writes header, masks, colours and pixels in that order without checking them, so tests can build
// broken DIBs too. Pixels go in as given, and the recipe must pad its own rows.
std::vector<std::uint8_t> MakeDib(const DibRecipe& s) {
  const bool core = s.HeaderSize == 12;
  std::vector<std::uint8_t> b(s.HeaderSize, 0);
  Put32(&b, 0, s.HeaderSize);
  if (core) {
    Put16(&b, 4, static_cast<std::uint16_t>(s.Width));
    Put16(&b, 6, static_cast<std::uint16_t>(s.Height));
    Put16(&b, 8, 1);
    Put16(&b, 10, s.BitCount);
  } else {
    Put32(&b, 4, static_cast<std::uint32_t>(s.Width));
    Put32(&b, 8, static_cast<std::uint32_t>(s.Height));
    Put16(&b, 12, 1);
    Put16(&b, 14, s.BitCount);
    Put32(&b, 16, s.Compression);
    Put32(&b, 20, s.SizeImage);
    Put32(&b, 32, s.ClrUsed);
  }
  // Masks start at offset 40 in either case: a 124-byte header already has room for them, while
  // three masks after a 40-byte header grow the buffer to 52.
  for (std::size_t i = 0; i < s.Masks.size(); ++i) {
    const std::size_t at = 40 + 4 * i;
    if (at + 4 > b.size()) b.resize(at + 4, 0);
    Put32(&b, at, s.Masks[i]);
  }
  for (std::uint32_t c : s.Colors) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c >> 16));
    // Core headers use three-byte colour entries, the others four with a zero at the end.
    if (!core) b.push_back(0);
  }
  b.insert(b.end(), s.Pixels.begin(), s.Pixels.end());
  return b;
}

std::vector<std::uint8_t> MakeBmpFile(const std::vector<std::uint8_t>& dib, std::size_t gap) {
  DibLayout layout{};
  CheckDibLayout(dib.data(), dib.size(), &layout);
  // Held to the DIB's size so that the copies below stay in range.
  const auto offset = static_cast<std::ptrdiff_t>(std::min(layout.PixelOffset, dib.size()));
  const std::size_t pixelStart = 14 + static_cast<std::size_t>(offset) + gap;
  // NOTE: sized once and filled in place; growing it by inserts makes g++ 12 at -O3 warn of bounds it
  // does not exceed.
  std::vector<std::uint8_t> file(pixelStart + (dib.size() - static_cast<std::size_t>(offset)), 0);
  file[0] = 'B';
  file[1] = 'M';
  Put32(&file, 2, static_cast<std::uint32_t>(file.size()));
  Put32(&file, 10, static_cast<std::uint32_t>(pixelStart));
  std::copy(dib.begin(), dib.begin() + offset, file.begin() + 14);
  // Filler that stands out if a reader takes gap bytes for colours or pixels.
  std::fill_n(file.begin() + 14 + offset, gap, 0xEE);
  std::copy(dib.begin() + offset, dib.end(), file.begin() + static_cast<std::ptrdiff_t>(pixelStart));
  return file;
}

bool SplitPackedDib(std::span<const std::uint8_t> dib, SplitDib* split, std::size_t pixelBytes) {
  DibLayout& layout = split->Layout;
  if (!CheckDibLayout(dib.data(), dib.size(), &layout)) return false;
  // The layout keeps the full size while the split records what is really handed over, so a test
  // can cut the pixels short.
  const std::size_t bytes = pixelBytes < layout.PixelBytes ? pixelBytes : layout.PixelBytes;
  split->Header.reset(new std::uint8_t[layout.PixelOffset]);
  std::memcpy(split->Header.get(), dib.data(), layout.PixelOffset);
  split->Pixels.reset(new std::uint8_t[bytes]);
  if (bytes != 0) std::memcpy(split->Pixels.get(), dib.data() + layout.PixelOffset, bytes);
  split->PixelBytes = bytes;
  return true;
}

bool ReadSplitDib(const SplitDib& split, GpImage* image) {
  // Passes the split's byte count and not the layout's, which is how a cut reaches the reader.
  return ReadDib(split.Layout, split.Header.get(), split.Pixels.get(), split.PixelBytes, image);
}

RgbaImage ToRgba(const GpImage& image) {
  RgbaImage out;
  out.Width = image.Width;
  out.Height = image.Height;
  out.Pixels.reserve(std::size_t{image.Width} * image.Height);
  const std::size_t step = BytesPerPixel(image.Layout);
  for (std::uint32_t y = 0; y < image.Height; ++y) {
    const std::uint8_t* row = image.Row(y);
    for (std::uint32_t x = 0; x < image.Width; ++x) {
      const std::uint8_t* p = row + step * x;
      // Only Bgra32 has a meaningful fourth byte; in Bgr24 it would belong to the next pixel.
      const std::uint32_t alpha = image.Layout == PixelLayout::Bgra32 ? p[3] : 0xFF;
      out.Pixels.push_back(std::uint32_t{p[2]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 8 | alpha);
    }
  }
  return out;
}

bool ReadPngRgba(const std::string& path, RgbaImage* image) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bool ok = false;
  {
    // The inner scope frees the libpng structs before the file is closed.
    PngReader reader;
    reader.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (reader.Png != nullptr) reader.Info = png_create_info_struct(reader.Png);
    if (reader.Info != nullptr) ok = ReadPngRows(file, &reader, image);
  }
  std::fclose(file);
  if (!ok) return false;
  // libpng gives R, G, B, A bytes in memory; make them 0xRRGGBBAA numbers.
  for (std::uint32_t& p : image->Pixels) {
    std::uint8_t b[4];
    std::memcpy(b, &p, 4);
    p = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  return true;
}

// An empty file gives true and no bytes; false means it could not be opened.
bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Compares only as many pixels as both images have, so callers must check the sizes themselves.
// 0x10203040 against 0x10253040 gives 5.
int MaxChannelDifference(const RgbaImage& a, const RgbaImage& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.Pixels.size() && i < b.Pixels.size(); ++i) {
    // If just one of the two is transparent, the pixel still counts, through its alpha.
    if ((a.Pixels[i] & 0xFF) == 0 && (b.Pixels[i] & 0xFF) == 0) continue;  // no colour to see
    for (int shift = 0; shift < 32; shift += 8) {
      const int d = std::abs(static_cast<int>((a.Pixels[i] >> shift) & 0xFF) -
                             static_cast<int>((b.Pixels[i] >> shift) & 0xFF));
      if (d > most) most = d;
    }
  }
  return most;
}
