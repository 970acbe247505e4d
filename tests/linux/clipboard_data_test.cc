#include "platform/linux/clipboard/clipboard_data.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/dib_layout.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void PutBe32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint32_t GetLe32(const DibBytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t GetLe16(const DibBytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

void PutChunk(Bytes* png, const char* type, const Bytes& data) {
  PutBe32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data.begin(), data.end());
  PutBe32(png, static_cast<std::uint32_t>(crc32(0, png->data() + start, static_cast<uInt>(png->size() - start))));
}

// A PNG file put together chunk by chunk, so that tests can say exactly what it claims: the IHDR
// fields, the raw rows (each with its filter byte), and any PLTE or tRNS.
Bytes MakePng(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, const Bytes& rows,
              const Bytes& palette = {}, const Bytes& transparency = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  PutBe32(&header, width);
  PutBe32(&header, height);
  header.insert(header.end(), {static_cast<std::uint8_t>(bitDepth), static_cast<std::uint8_t>(colorType), 0, 0, 0});
  PutChunk(&png, "IHDR", header);
  if (!palette.empty()) PutChunk(&png, "PLTE", palette);
  if (!transparency.empty()) PutChunk(&png, "tRNS", transparency);
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  Bytes packed(packedSize);
  EXPECT_EQ(compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size())), Z_OK);
  packed.resize(packedSize);
  PutChunk(&png, "IDAT", packed);
  PutChunk(&png, "IEND", {});
  return png;
}

// Raw PNG rows of samplesPerPixel bytes a pixel (filter type 0), from sample(x, y, channel).
template <typename Sample>
Bytes Rows(std::uint32_t width, std::uint32_t height, int samplesPerPixel, Sample sample) {
  Bytes rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < samplesPerPixel; ++c) rows.push_back(sample(x, y, c));
    }
  }
  return rows;
}

std::uint8_t Pattern(std::uint32_t x, std::uint32_t y, int channel) {
  return static_cast<std::uint8_t>(x * 37 + y * 101 + channel * 59 + (x ^ y) * 13);
}

struct Bgra {
  std::uint8_t B, G, R, A;
  bool operator==(const Bgra&) const = default;
};

// What a decoded DIB says about itself, checked against the layout the core accepts.
struct DibView {
  std::uint32_t HeaderSize = 0;
  std::int32_t Width = 0, Height = 0;
  std::uint16_t BitCount = 0;
  std::uint32_t Compression = 0;
  std::size_t PixelOffset = 0, Stride = 0;
  const DibBytes* Dib = nullptr;

  Bgra At(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = Dib->data() + PixelOffset + y * Stride + x * (BitCount / 8);
    return Bgra{p[0], p[1], p[2], BitCount == 32 ? p[3] : std::uint8_t{255}};
  }
};

DibView View(const DibBytes& dib) {
  DibView view;
  DibLayout layout;
  EXPECT_TRUE(CheckDibLayout(dib.data(), dib.size(), &layout));
  view.HeaderSize = GetLe32(dib, 0);
  view.Width = static_cast<std::int32_t>(GetLe32(dib, 4));
  view.Height = static_cast<std::int32_t>(GetLe32(dib, 8));
  view.BitCount = GetLe16(dib, 14);
  view.Compression = GetLe32(dib, 16);
  view.PixelOffset = layout.PixelOffset;
  view.Stride = (static_cast<std::size_t>(view.Width) * view.BitCount + 31) / 32 * 4;
  view.Dib = &dib;
  return view;
}

struct PngCase {
  const char* Name;
  int ColorType;
  int Channels;
  bool Alpha;
  // The pixel the DIB must hold for the source samples s[0..Channels).
  Bgra (*Expected)(const std::uint8_t* s);
};

const PngCase kPngCases[] = {
    {"gray", 0, 1, false, [](const std::uint8_t* s) { return Bgra{s[0], s[0], s[0], 255}; }},
    {"rgb", 2, 3, false, [](const std::uint8_t* s) { return Bgra{s[2], s[1], s[0], 255}; }},
    {"gray_alpha", 4, 2, true, [](const std::uint8_t* s) { return Bgra{s[0], s[0], s[0], s[1]}; }},
    {"rgba", 6, 4, true, [](const std::uint8_t* s) { return Bgra{s[2], s[1], s[0], s[3]}; }},
};

class PngToDib : public ::testing::TestWithParam<PngCase> {};

// Top-down rows, blue first, the row padding of 24-bit DIBs, and alpha kept (straight, not
// premultiplied, colour kept under full transparency) behind a V5 header with the alpha mask.
TEST_P(PngToDib, KeepsEveryPixelInPlace) {
  const PngCase& c = GetParam();
  const std::uint32_t width = 5, height = 3;  // 5 * 3 bytes a row: padded to 16
  const Bytes rows = Rows(width, height, c.Channels, Pattern);
  const Bytes png = MakePng(width, height, 8, c.ColorType, rows);
  DibBytes dib;
  ASSERT_TRUE(PackedDibFromClipboardData(png.data(), png.size(), &dib));
  const DibView view = View(dib);
  EXPECT_EQ(view.Width, 5);
  EXPECT_EQ(view.Height, -3);
  if (c.Alpha) {
    EXPECT_EQ(view.HeaderSize, 124u);
    EXPECT_EQ(view.BitCount, 32);
    EXPECT_EQ(view.Compression, 3u);
    EXPECT_EQ(GetLe32(dib, 40), 0x00FF0000u);
    EXPECT_EQ(GetLe32(dib, 44), 0x0000FF00u);
    EXPECT_EQ(GetLe32(dib, 48), 0x000000FFu);
    EXPECT_EQ(GetLe32(dib, 52), 0xFF000000u);
  } else {
    EXPECT_EQ(view.HeaderSize, 40u);
    EXPECT_EQ(view.BitCount, 24);
    EXPECT_EQ(view.Compression, 0u);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* source = rows.data() + y * (1 + width * c.Channels) + 1 + x * c.Channels;
      const Bgra want = c.Expected(source);
      const Bgra got = view.At(x, y);
      EXPECT_TRUE(got == want) << "pixel " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ColorTypes, PngToDib, ::testing::ValuesIn(kPngCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PngToDibTest, PaletteWithTransparencyAndSixteenBitSamples) {
  // A palette image whose second entry is half transparent.
  const Bytes palette = {10, 20, 30, 200, 150, 100};
  const Bytes rows = {0, 0, 1, 1, 0};
  const Bytes png = MakePng(4, 1, 8, 3, rows, palette, {255, 128});
  DibBytes dib;
  ASSERT_TRUE(PackedDibFromClipboardData(png.data(), png.size(), &dib));
  DibView view = View(dib);
  EXPECT_EQ(view.BitCount, 32);
  EXPECT_TRUE(view.At(0, 0) == (Bgra{30, 20, 10, 255}));
  EXPECT_TRUE(view.At(1, 0) == (Bgra{100, 150, 200, 128}));

  // 16-bit samples without gAMA are sRGB: 8 bits are their high bytes, not a darkened copy.
  const Bytes wide = MakePng(1, 1, 16, 2, {0, 0x80, 0x00, 0x40, 0xff, 0xc0, 0x01});
  ASSERT_TRUE(PackedDibFromClipboardData(wide.data(), wide.size(), &dib));
  view = View(dib);
  const Bgra got = view.At(0, 0);
  EXPECT_NEAR(got.R, 0x80, 1);
  EXPECT_NEAR(got.G, 0x40, 1);
  EXPECT_NEAR(got.B, 0xc0, 1);
}

TEST(PngToDibTest, RefusesImpossibleSizesBeforeAllocating) {
  struct Claim {
    std::uint32_t Width, Height;
  };
  // Over 2^28 pixels; and a few hundred bytes claiming rows that no deflate stream that short holds.
  for (const Claim claim : {Claim{60000, 60000}, Claim{16385, 16384}, Claim{16384, 16384}, Claim{1u << 28, 1}}) {
    const Bytes png = MakePng(claim.Width, claim.Height, 8, 2, Bytes(64, 0));
    DibBytes dib = {1, 2, 3};
    EXPECT_FALSE(PackedDibFromClipboardData(png.data(), png.size(), &dib)) << claim.Width << "x" << claim.Height;
    EXPECT_EQ(dib, (DibBytes{1, 2, 3}));
  }
}

// Every cut of a valid file, and a damaged byte in its pixel stream, fails cleanly.
TEST(PngToDibTest, TruncatedOrDamagedFilesFail) {
  const Bytes png = MakePng(7, 6, 8, 6, Rows(7, 6, 4, Pattern));
  DibBytes dib;
  ASSERT_TRUE(PackedDibFromClipboardData(png.data(), png.size(), &dib));
  for (std::size_t cut = 1; cut < png.size() - 12; ++cut) {  // IEND (12 bytes) is not needed
    Bytes part(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(PackedDibFromClipboardData(part.data(), part.size(), &dib)) << "cut at " << cut;
  }
  Bytes damaged = png;
  damaged[png.size() - 20] ^= 0x55;  // inside IDAT: its CRC no longer matches
  EXPECT_FALSE(PackedDibFromClipboardData(damaged.data(), damaged.size(), &dib));
}

// A JPEG of the given samples (BGR, rows top first) at quality 100.
Bytes MakeJpeg(int width, int height, int subsampling, const Bytes& bgr) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, bgr.data(), width, width * 3, height, TJPF_BGR, &out, &size,
                                 subsampling, 100, 0);
  Bytes jpeg;
  if (status == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  EXPECT_EQ(status, 0);
  return jpeg;
}

// A smooth picture that JPEG keeps within a few levels, with different channels and rows.
Bytes SmoothBgr(int width, int height) {
  Bytes bgr;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bgr.push_back(static_cast<std::uint8_t>(40 + 4 * x));
      bgr.push_back(static_cast<std::uint8_t>(200 - 5 * y));
      bgr.push_back(static_cast<std::uint8_t>(120 + 2 * (x + y)));
    }
  }
  return bgr;
}

TEST(JpegToDibTest, DecodesTopDownInBlueGreenRedOrder) {
  const int width = 21, height = 13;
  const Bytes source = SmoothBgr(width, height);
  const Bytes jpeg = MakeJpeg(width, height, TJSAMP_444, source);
  DibBytes dib;
  ASSERT_TRUE(PackedDibFromClipboardData(jpeg.data(), jpeg.size(), &dib));
  const DibView view = View(dib);
  EXPECT_EQ(view.HeaderSize, 40u);
  EXPECT_EQ(view.Width, width);
  EXPECT_EQ(view.Height, -height);
  EXPECT_EQ(view.BitCount, 24);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* want = source.data() + (y * width + x) * 3;
      const Bgra got = view.At(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      ASSERT_NEAR(got.B, want[0], 4) << x << "," << y;
      ASSERT_NEAR(got.G, want[1], 4) << x << "," << y;
      ASSERT_NEAR(got.R, want[2], 4) << x << "," << y;
    }
  }

  const Bytes gray = MakeJpeg(width, height, TJSAMP_GRAY, source);
  ASSERT_TRUE(PackedDibFromClipboardData(gray.data(), gray.size(), &dib));
  const Bgra pixel = View(dib).At(3, 4);
  EXPECT_EQ(pixel.B, pixel.G);
  EXPECT_EQ(pixel.G, pixel.R);
}

TEST(JpegToDibTest, TruncatedFilesAndImpossibleSizesFail) {
  const Bytes jpeg = MakeJpeg(32, 24, TJSAMP_420, SmoothBgr(32, 24));
  DibBytes dib = {9};
  for (std::size_t cut : {std::size_t{3}, std::size_t{20}, jpeg.size() / 2, jpeg.size() - 2}) {
    Bytes part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(PackedDibFromClipboardData(part.data(), part.size(), &dib)) << "cut at " << cut;
  }
  // The frame header claiming 60000 x 60000.
  Bytes huge = jpeg;
  for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xff && huge[i + 1] == 0xc0) {
      huge[i + 5] = huge[i + 7] = 0xea;
      huge[i + 6] = huge[i + 8] = 0x60;
      break;
    }
  }
  EXPECT_FALSE(PackedDibFromClipboardData(huge.data(), huge.size(), &dib));
  EXPECT_EQ(dib, DibBytes{9});
}

// The peak resident set of this process since the last ResetPeakMemory(), in KiB; -1 when /proc
// cannot tell.
long PeakMemoryKib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Starts a new peak at the present resident set; false when the kernel does not allow it.
bool ResetPeakMemory() {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool reset = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && reset;
}

// jpeg with its frame header rewritten to claim width x height.
Bytes ClaimingSize(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] >= 0xc0 && jpeg[i + 1] <= 0xc2) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A few hundred bytes claiming up to the 2^28-pixel limit are refused before the DIB is allocated:
// the claim must not cost the process its pixels' memory.
TEST(JpegToDibTest, RefusesClaimsItsBytesCannotCodeBeforeAllocating) {
  struct Claim {
    std::uint16_t Width, Height;
    int Flags;
  };
  const Claim claims[] = {{16384, 16384, 0}, {16384, 16384, TJFLAG_PROGRESSIVE}, {8192, 4096, 0}, {2000, 2000, 0}};
  for (const Claim claim : claims) {
    SCOPED_TRACE(testing::Message() << claim.Width << "x" << claim.Height << " flags " << claim.Flags);
    tjhandle handle = tjInitCompress();
    const Bytes source = SmoothBgr(16, 16);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(handle, source.data(), 16, 48, 16, TJPF_BGR, &out, &size, TJSAMP_444, 90, claim.Flags), 0);
    const Bytes jpeg = ClaimingSize(Bytes(out, out + size), claim.Width, claim.Height);
    tjFree(out);
    tjDestroy(handle);

    if (!ResetPeakMemory()) GTEST_SKIP() << "/proc/self/clear_refs cannot reset the peak";
    const long before = PeakMemoryKib();
    DibBytes dib = {9};
    EXPECT_FALSE(PackedDibFromClipboardData(jpeg.data(), jpeg.size(), &dib)) << jpeg.size() << " bytes";
    EXPECT_EQ(dib, DibBytes{9});
    const std::size_t claimedKib = std::size_t{claim.Width} * claim.Height * 3 / 1024;
    EXPECT_LT(PeakMemoryKib() - before, static_cast<long>(claimedKib / 8)) << "of " << claimedKib << " KiB claimed";
  }
}

// The images that code the fewest bits per pixel there are, uniform white at 4K in every layout
// and coding, are not taken for claims.
TEST(JpegToDibTest, TakesUniformImagesCodedAsTightlyAsJpegCan) {
  const int width = 3840, height = 2160;
  const Bytes white(std::size_t{width} * height * 3, 0xff);
  for (const int subsampling : {TJSAMP_444, TJSAMP_420, TJSAMP_GRAY}) {
    for (const int flags : {0, TJFLAG_PROGRESSIVE}) {
      SCOPED_TRACE(testing::Message() << "subsampling " << subsampling << " flags " << flags);
      tjhandle handle = tjInitCompress();
      unsigned char* out = nullptr;
      unsigned long size = 0;
      ASSERT_EQ(tjCompress2(handle, white.data(), width, width * 3, height, TJPF_BGR, &out, &size, subsampling, 10,
                            flags),
                0);
      const Bytes jpeg(out, out + size);
      tjFree(out);
      tjDestroy(handle);
      DibBytes dib;
      ASSERT_TRUE(PackedDibFromClipboardData(jpeg.data(), jpeg.size(), &dib)) << jpeg.size() << " bytes";
      const Bgra pixel = View(dib).At(width - 1, height - 1);
      EXPECT_GE(pixel.B, 0xfe);
      EXPECT_GE(pixel.R, 0xfe);
    }
  }
}

// A 24-bit bottom-up DIB with a 40-byte header: 2 x 2 pixels, rows padded to 8 bytes.
Bytes SmallDib() {
  Bytes dib(40 + 16, 0);
  const std::uint32_t fields[] = {40, 2, 2};
  std::memcpy(dib.data(), fields, sizeof(fields));
  dib[12] = 1;
  dib[14] = 24;
  for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 7);
  return dib;
}

TEST(ClipboardDataTest, BmpFilesHonourTheirPixelOffsetAndBareDibsPassThrough) {
  const Bytes dib = SmallDib();
  // The file header, then two bytes of nothing between the DIB's header and its pixels.
  Bytes bmp = {'B', 'M'};
  const std::uint32_t fileSize = static_cast<std::uint32_t>(14 + dib.size() + 2), offset = 14 + 40 + 2;
  bmp.resize(14, 0);
  std::memcpy(&bmp[2], &fileSize, 4);
  std::memcpy(&bmp[10], &offset, 4);
  bmp.insert(bmp.end(), dib.begin(), dib.begin() + 40);
  bmp.insert(bmp.end(), {0xee, 0xee});
  bmp.insert(bmp.end(), dib.begin() + 40, dib.end());

  DibBytes out;
  ASSERT_TRUE(PackedDibFromClipboardData(bmp.data(), bmp.size(), &out));
  DibLayout layout;
  ASSERT_TRUE(CheckDibLayout(out.data(), out.size(), &layout));
  EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(layout.PixelOffset),
                  out.begin() + static_cast<std::ptrdiff_t>(layout.PixelOffset + 16)),
            Bytes(dib.begin() + 40, dib.end()));

  // Offered without a file header (some owners label a bare DIB image/bmp): kept as it is, with
  // anything behind its pixels left off.
  Bytes bare = dib;
  bare.insert(bare.end(), {1, 2, 3});
  ASSERT_TRUE(PackedDibFromClipboardData(bare.data(), bare.size(), &out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), dib);
}

// A BMP file with a core header at 8 bpp that holds two of the 256 colours its depth allows.
Bytes ShortPaletteBmp() {
  Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14 + 12 + 6, 0, 0, 0};
  bmp.insert(bmp.end(), {12, 0, 0, 0, 2, 0, 2, 0, 1, 0, 8, 0});  // 2 x 2
  bmp.insert(bmp.end(), {0x33, 0x22, 0x11, 0x66, 0x55, 0x44});
  bmp.insert(bmp.end(), {0, 1, 0, 0, 2, 1, 0, 0});
  return bmp;
}

// Every byte of a DIB made from clipboard data is written, header and row padding included,
// whatever the memory it is made in held before: glibc's M_PERTURB fills each allocation
// (ASan fills them with a fill of its own, which the padding check still tells from zero).
TEST(ClipboardDataTest, DibBytesDoNotDependOnWhatTheirMemoryHeld) {
  struct Offer {
    const char* Name;
    Bytes Data;
  };
  const Offer offers[] = {
      {"png_quick_reader", MakePng(5, 3, 8, 2, Rows(5, 3, 3, Pattern))},
      {"png_libpng", MakePng(5, 3, 8, 0, Rows(5, 3, 1, Pattern))},
      {"png_alpha", MakePng(7, 6, 8, 6, Rows(7, 6, 4, Pattern))},
      {"jpeg", MakeJpeg(21, 13, TJSAMP_444, SmoothBgr(21, 13))},
      {"bmp_short_palette", ShortPaletteBmp()},
  };
  for (const Offer& offer : offers) {
    SCOPED_TRACE(offer.Name);
    DibBytes made[2];
    const int fills[2] = {0x5A, 0xC3};
    for (int i = 0; i < 2; ++i) {
      mallopt(M_PERTURB, fills[i]);
      const bool converted = PackedDibFromClipboardData(offer.Data.data(), offer.Data.size(), &made[i]);
      mallopt(M_PERTURB, 0);
      ASSERT_TRUE(converted);
    }
    EXPECT_EQ(made[0], made[1]);
    if (GetLe32(made[0], 0) == 12) continue;
    const DibView view = View(made[0]);
    const std::size_t rowBytes = static_cast<std::size_t>(view.Width) * view.BitCount / 8;
    for (std::size_t y = 0; y < static_cast<std::size_t>(-view.Height); ++y) {
      for (std::size_t x = rowBytes; x < view.Stride; ++x) {
        EXPECT_EQ(made[0][view.PixelOffset + y * view.Stride + x], 0) << "row " << y << ", byte " << x;
      }
    }
  }
}

TEST(ClipboardDataTest, RefusesWhatIsNoImageAndWhatIsTooLarge) {
  const std::string text = "just some text on the clipboard";
  DibBytes dib = {7};
  EXPECT_FALSE(PackedDibFromClipboardData(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &dib));
  EXPECT_FALSE(PackedDibFromClipboardData(nullptr, 0, &dib));
  const Bytes whole = SmallDib();
  EXPECT_FALSE(PackedDibFromClipboardData(whole.data(), whole.size() - 1, &dib));  // a pixel byte short
  EXPECT_EQ(dib, DibBytes{7});

  // More than the cap is refused on its size alone: only the first bytes are ever written here.
  const std::size_t size = MaxClipboardBytes + 1;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const Bytes png = MakePng(7, 6, 8, 6, Rows(7, 6, 4, Pattern));
  std::memcpy(block, png.data(), png.size());
  EXPECT_FALSE(PackedDibFromClipboardData(static_cast<const std::uint8_t*>(block), size, &dib));
  EXPECT_TRUE(PackedDibFromClipboardData(static_cast<const std::uint8_t*>(block), png.size(), &dib));
  munmap(block, size);
}

}  // namespace
