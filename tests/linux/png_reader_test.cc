// The quick PNG reader against libpng's simplified API as the reference: which files it takes, and
// that clipboard PNGs come out as libpng would read them, whichever reader reads them.
#include "platform/linux/clipboard/png_reader.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/clipboard/clipboard_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void PutBe32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes Be32(std::uint32_t v) {
  Bytes out;
  PutBe32(&out, v);
  return out;
}

struct Chunk {
  std::string Type;
  Bytes Data;
};

Bytes Join(const std::vector<Chunk>& chunks) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const Chunk& chunk : chunks) {
    PutBe32(&png, static_cast<std::uint32_t>(chunk.Data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), chunk.Type.begin(), chunk.Type.end());
    png.insert(png.end(), chunk.Data.begin(), chunk.Data.end());
    PutBe32(&png, static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
  }
  return png;
}

Bytes Header(std::uint32_t width, std::uint32_t height, int depth, int colorType, int interlace = 0) {
  Bytes h = Be32(width);
  PutBe32(&h, height);
  h.insert(h.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colorType), 0, 0,
                     static_cast<std::uint8_t>(interlace)});
  return h;
}

Bytes Deflate(const Bytes& raw, int windowBits = 15) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
  z.next_in = const_cast<Bytes::value_type*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Samples that make every filter's every choice happen: noise, flat runs and ramps.
std::uint8_t Sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  const std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u);
  switch ((x / 5 + y) % 3) {
    case 0: return static_cast<std::uint8_t>(h >> 7);
    case 1: return static_cast<std::uint8_t>(40 * c + 200);
    default: return static_cast<std::uint8_t>(x * 9 + y * 3 + c * 50);
  }
}

// The filtered rows of a width x height image of channels samples a pixel, row y filtered with
// filterOf(y).
template <typename FilterOf>
Bytes FilteredRows(std::uint32_t width, std::uint32_t height, int channels, FilterOf filterOf) {
  const std::size_t rowBytes = std::size_t{width} * channels;
  Bytes image(rowBytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < rowBytes; ++i) {
      image[y * rowBytes + i] = Sample(static_cast<std::uint32_t>(i / channels), y, static_cast<std::uint32_t>(i % channels));
    }
  }
  Bytes rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    const int type = filterOf(y);
    rows.push_back(static_cast<std::uint8_t>(type));
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int x = image[y * rowBytes + i];
      const int a = i >= static_cast<std::size_t>(channels) ? image[y * rowBytes + i - channels] : 0;
      const int b = y > 0 ? image[(y - 1) * rowBytes + i] : 0;
      const int c = y > 0 && i >= static_cast<std::size_t>(channels) ? image[(y - 1) * rowBytes + i - channels] : 0;
      const int predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? Paeth(a, b, c) : 0;
      rows.push_back(static_cast<std::uint8_t>(x - predicted));
    }
  }
  return rows;
}

// An 8-bit RGB (or RGBA) PNG of the test samples, each row filter picked in turn, with extra
// chunks before IDAT and the image data split into chunks of idatChunk bytes (0: one chunk).
Bytes MakePng(std::uint32_t width, std::uint32_t height, bool alpha, const std::vector<Chunk>& extra = {},
              std::size_t idatChunk = 0) {
  const Bytes packed = Deflate(FilteredRows(width, height, alpha ? 4 : 3, [](std::uint32_t y) { return (y * 3 + 1) % 5; }));
  std::vector<Chunk> chunks = {{"IHDR", Header(width, height, 8, alpha ? 6 : 2)}};
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  const std::size_t step = idatChunk == 0 ? packed.size() : idatChunk;
  for (std::size_t at = 0; at < packed.size(); at += step) {
    chunks.push_back({"IDAT", Bytes(packed.begin() + static_cast<std::ptrdiff_t>(at),
                                    packed.begin() + static_cast<std::ptrdiff_t>(std::min(packed.size(), at + step)))});
  }
  chunks.push_back({"IEND", {}});
  return Join(chunks);
}

// libpng's reading of a PNG as dibsnap asks for it: top-down BGR rows padded to 4 bytes, or BGRA
// rows for images with alpha. Empty when libpng refuses it.
Bytes LibpngPixels(const Bytes& png, bool* alpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  *alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = *alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const std::size_t stride = *alpha ? std::size_t{image.width} * 4 : (std::size_t{image.width} * 3 + 3) / 4 * 4;
  Bytes pixels(stride * image.height, 0);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), static_cast<png_int_32>(stride), nullptr)) {
    png_image_free(&image);
    return {};
  }
  return pixels;
}

// Decodes png as the clipboard does and checks it against libpng: the same refusal, or the same
// pixels (row padding included) after the header of the right size.
void ExpectAsLibpng(const Bytes& png, const std::string& what) {
  bool alpha = false;
  const Bytes want = LibpngPixels(png, &alpha);
  DibBytes dib;
  const bool decoded = PackedDibFromClipboardData(png.data(), png.size(), &dib);
  ASSERT_EQ(decoded, !want.empty()) << what;
  if (!decoded) return;
  const std::size_t header = alpha ? 124 : 40;
  ASSERT_EQ(dib.size(), header + want.size()) << what;
  EXPECT_TRUE(std::memcmp(dib.data() + header, want.data(), want.size()) == 0) << what;
}

bool Quick(const Bytes& png) {
  PlainPng plain;
  return InspectPlainPng(png.data(), png.size(), &plain);
}

// Every width of row padding (0 to 3 bytes for RGB), every filter on the first row and below it,
// pixels on the vector paths and the tails after them.
TEST(PngReaderTest, ReadsEveryFilterAndWidthAsLibpng) {
  for (const bool alpha : {false, true}) {
    for (const std::uint32_t width : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 16u, 21u, 67u}) {
      for (int first = 0; first < 5; ++first) {
        const Bytes rows = FilteredRows(width, 6, alpha ? 4 : 3, [first](std::uint32_t y) { return (first + static_cast<int>(y)) % 5; });
        const Bytes png = Join({{"IHDR", Header(width, 6, 8, alpha ? 6 : 2)}, {"IDAT", Deflate(rows)}, {"IEND", {}}});
        const std::string what = (alpha ? "rgba " : "rgb ") + std::to_string(width) + " first filter " + std::to_string(first);
        EXPECT_TRUE(Quick(png)) << what;
        ExpectAsLibpng(png, what);
      }
    }
  }
}

// Chunks that change nothing in the samples keep a file on the quick path; those that could, and
// forms libpng treats in ways of its own, leave it to libpng. Either way the pixels are libpng's.
TEST(PngReaderTest, TakesOnlyFilesItReadsAsLibpng) {
  const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  const Bytes profile = {'p', 0, 0, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  Bytes chrm;
  for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) PutBe32(&chrm, v);
  Bytes time = {0x07, 0xe8, 1, 2, 3, 4, 5};
  struct Case {
    const char* Name;
    std::vector<Chunk> Extra;
    bool Quick;
  };
  const Case cases[] = {
      {"plain", {}, true},
      {"sRGB", {{"sRGB", {0}}}, true},
      {"gAMA of sRGB", {{"gAMA", Be32(45455)}, {"sRGB", {0}}}, true},
      {"text, pHYs, tIME", {{"tEXt", text}, {"pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1}}, {"tIME", time}}, true},
      {"cHRM and iCCP", {{"cHRM", chrm}, {"iCCP", profile}}, true},
      {"bKGD", {{"bKGD", {0, 10, 0, 20, 0, 30}}}, true},
      {"private ancillary", {{"prVt", {1, 2, 3}}}, true},
      {"gAMA of 1.0", {{"gAMA", Be32(100000)}}, false},
      {"gAMA of 1/1.8", {{"gAMA", Be32(55556)}}, false},
      {"tRNS", {{"tRNS", {0, 200, 0, 200, 0, 200}}}, false},
      {"sBIT", {{"sBIT", {5, 6, 5}}}, false},
      {"suggested PLTE", {{"PLTE", {1, 2, 3, 4, 5, 6}}}, false},
      {"unknown critical", {{"XYZW", {1}}}, false},
  };
  for (const bool alpha : {false, true}) {
    for (const Case& c : cases) {
      if (alpha && std::strcmp(c.Name, "tRNS") == 0) continue;  // not allowed with alpha at all
      const Bytes png = MakePng(9, 7, alpha, c.Extra);
      EXPECT_EQ(Quick(png), c.Quick) << c.Name;
      ExpectAsLibpng(png, std::string(c.Name) + (alpha ? " rgba" : " rgb"));
    }
  }
}

TEST(PngReaderTest, LeavesOtherFormsToLibpng) {
  const Bytes rows = FilteredRows(9, 7, 3, [](std::uint32_t y) { return static_cast<int>(y % 5); });
  const Bytes packed = Deflate(rows);
  const Chunk end = {"IEND", {}};
  const Chunk data = {"IDAT", packed};
  struct Case {
    const char* Name;
    Bytes Png;
  };
  const Bytes plain = Join({{"IHDR", Header(9, 7, 8, 2)}, data, end});
  Bytes badCrc = plain;
  badCrc[plain.size() - 20] ^= 1;  // the IDAT's CRC no longer holds
  Bytes trailing = Join({{"IHDR", Header(9, 7, 8, 2)}, data, end});
  trailing.insert(trailing.end(), {1, 2, 3});
  const Case cases[] = {
      {"small window", Join({{"IHDR", Header(9, 7, 8, 2)}, {"IDAT", Deflate(rows, 9)}, end})},
      {"interlaced", Join({{"IHDR", Header(9, 7, 8, 2, 1)}, data, end})},
      {"16-bit", Join({{"IHDR", Header(9, 7, 16, 2)}, data, end})},
      {"grey", Join({{"IHDR", Header(9, 7, 8, 0)}, data, end})},
      {"IDAT runs apart", Join({{"IHDR", Header(9, 7, 8, 2)}, {"IDAT", Bytes(packed.begin(), packed.begin() + 10)},
                                {"tEXt", {'a', 0, 'b'}}, {"IDAT", Bytes(packed.begin() + 10, packed.end())}, end})},
      {"no IEND", Join({{"IHDR", Header(9, 7, 8, 2)}, data})},
      {"damaged CRC", badCrc},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Quick(c.Png)) << c.Name;
    ExpectAsLibpng(c.Png, c.Name);
  }
  EXPECT_TRUE(Quick(trailing));  // nothing after IEND is read
  ExpectAsLibpng(trailing, "bytes after IEND");
}

// Image data split into chunks (down to 3 bytes each) is read as one stream.
TEST(PngReaderTest, JoinsSplitImageData) {
  for (const std::size_t piece : {3u, 64u, 1000u}) {
    const Bytes png = MakePng(33, 20, false, {}, piece);
    EXPECT_TRUE(Quick(png)) << piece;
    ExpectAsLibpng(png, "pieces of " + std::to_string(piece));
  }
}

// The file is taken, but its image data is not what the header promises: the quick reader says
// so, and what libpng makes of it stands.
TEST(PngReaderTest, ImageDataThatDoesNotFitFallsBack) {
  struct Case {
    const char* Name;
    Bytes ImageData;
  };
  const Bytes rows = FilteredRows(9, 7, 4, [](std::uint32_t) { return 4; });
  Bytes unknownFilter = rows;
  unknownFilter[(9 * 4 + 1) * 3] = 5;
  Bytes longer = rows;
  longer.insert(longer.end(), rows.begin(), rows.begin() + 37);
  Bytes trailing = Deflate(rows);
  trailing.insert(trailing.end(), {0, 0, 0});
  const Case cases[] = {
      {"a row short", Deflate(Bytes(rows.begin(), rows.end() - 37))},
      {"a row long", Deflate(longer)},
      {"filter type 5", Deflate(unknownFilter)},
      {"bytes after the zlib stream", trailing},
  };
  for (const Case& c : cases) {
    const Bytes png = Join({{"IHDR", Header(9, 7, 8, 6)}, {"IDAT", c.ImageData}, {"IEND", {}}});
    PlainPng plain;
    ASSERT_TRUE(InspectPlainPng(png.data(), png.size(), &plain)) << c.Name;
    const std::size_t stride = 9 * 4;
    Bytes pixels(PlainPngRoom(plain, stride));
    EXPECT_FALSE(ReadPlainPng(png.data(), plain, pixels.data(), stride, pixels.size())) << c.Name;
    ExpectAsLibpng(png, c.Name);
  }
}

// Arbitrary filtered bytes under random filter types: every sample reconstructs to what libpng
// makes of it.
TEST(PngReaderTest, ReconstructsArbitraryRowsAsLibpng) {
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t width = 1 + next() % 40, height = 1 + next() % 6;
    const bool alpha = next() % 2 == 0;
    Bytes rows;
    for (std::uint32_t y = 0; y < height; ++y) {
      rows.push_back(static_cast<std::uint8_t>(next() % 5));
      for (std::uint32_t b = 0; b < width * (alpha ? 4 : 3); ++b) rows.push_back(static_cast<std::uint8_t>(next()));
    }
    const Bytes png = Join({{"IHDR", Header(width, height, 8, alpha ? 6 : 2)}, {"IDAT", Deflate(rows)}, {"IEND", {}}});
    const std::string what = "case " + std::to_string(i) + ": " + std::to_string(width) + "x" + std::to_string(height);
    EXPECT_TRUE(Quick(png)) << what;
    ExpectAsLibpng(png, what);
  }
}

// A screenshot-sized image whose rows are wider than a vector many times over, as RGB and RGBA.
TEST(PngReaderTest, ReadsLargeImagesAsLibpng) {
  ExpectAsLibpng(MakePng(1283, 301, false, {}, 8192), "rgb 1283x301");
  ExpectAsLibpng(MakePng(1283, 301, true, {}, 8192), "rgba 1283x301");
}

}  // namespace
