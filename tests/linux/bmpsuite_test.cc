// The BMP conformance suite, read in place from the shared test data: good files decode to their
// reference renderings, questionable ones decode to theirs or are refused, bad ones are refused or
// give a sane image without any read outside the blocks.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/bmp_file.h"
#include "tests/linux/dib_test_support.h"

namespace {

const std::string kSuite = DIBSNAP_BMPSUITE_DIR;

enum class Expect {
  Exact,         // matches the reference in every channel
  Within1,       // wider channels against an 8-bit rendering: within one level
  SwappedRG,     // its colour profile swaps red and green back; the profile is not applied
  Refused,       // no packed DIB, or a DIB the reader refuses
  SaneImage,     // a bad file: refused, or an image of the size its header gives
};

struct SuiteCase {
  const char* File;
  const char* Reference;  // in reference/
  Expect How;
};

void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.File; }

std::string TestName(const ::testing::TestParamInfo<SuiteCase>& info) {
  std::string name = info.param.File;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Where two images first differ by more than the tolerance, for a failure message.
std::string FirstDifference(const RgbaImage& a, const RgbaImage& b, int tolerance) {
  for (std::size_t i = 0; i < a.Pixels.size(); ++i) {
    RgbaImage pa{1, 1, {a.Pixels[i]}}, pb{1, 1, {b.Pixels[i]}};
    if (MaxChannelDifference(pa, pb) > tolerance) {
      char text[96];
      std::snprintf(text, sizeof text, "first at (%zu, %zu): %08X, reference %08X", i % a.Width, i / a.Width,
                    a.Pixels[i], b.Pixels[i]);
      return text;
    }
  }
  return "";
}

// Converts a suite file the way the X clipboard path does, then reads it from exact-size blocks.
// Returns false when the file or its DIB is refused.
bool DecodeSuiteFile(const std::vector<std::uint8_t>& file, RgbaImage* rgba, DibLayout* layout) {
  DibBytes dib;
  if (!PackedDibFromBmpFile(file.data(), file.size(), &dib)) return false;
  // What the conversion produces must be accepted by the core's own check.
  EXPECT_TRUE(CheckDibLayout(dib.data(), dib.size(), layout));
  SplitDib split;
  if (!SplitPackedDib(dib, &split)) return false;
  GpImage image;
  if (!ReadSplitDib(split, &image)) return false;
  *rgba = ToRgba(image);
  return true;
}

bool SuiteIsThere() {
  std::vector<std::uint8_t> probe;
  return ReadFileBytes(kSuite + "/g/pal1.bmp", &probe);
}

// The cases of a table, or none when the suite is not there: the one test below then says so,
// once, rather than every case.
std::vector<SuiteCase> IfSuiteIsThere(std::vector<SuiteCase> cases) {
  return SuiteIsThere() ? cases : std::vector<SuiteCase>{};
}

// A clone with nothing beside it skips the suite's cases; CI never does.
TEST(BmpSuite, IsBesideTheCheckout) {
  if (SuiteIsThere()) return;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << "the BMP suite is not at " << kSuite;
  GTEST_SKIP() << "the BMP suite is not at " << kSuite
               << ": its cases are left out (set DIBSNAP_SHARED_DIR to a copy of the shared folder)";
}

class BmpSuiteTest : public ::testing::TestWithParam<SuiteCase> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BmpSuiteTest);

TEST_P(BmpSuiteTest, DecodesToItsReferenceOrRefuses) {
  const SuiteCase& c = GetParam();
  std::vector<std::uint8_t> file;
  ASSERT_TRUE(ReadFileBytes(kSuite + "/" + c.File, &file)) << c.File;
  RgbaImage decoded;
  DibLayout layout;
  const bool ok = DecodeSuiteFile(file, &decoded, &layout);

  if (c.How == Expect::Refused) {
    EXPECT_FALSE(ok);
    return;
  }
  if (c.How == Expect::SaneImage) {
    if (ok) {  // every bad file that has a readable size is 127 x 64
      EXPECT_EQ(decoded.Width, 127u);
      EXPECT_EQ(decoded.Height, 64u);
    }
    return;
  }
  ASSERT_TRUE(ok) << c.File << " was refused";
  RgbaImage reference;
  ASSERT_TRUE(ReadPngRgba(kSuite + "/reference/" + c.Reference, &reference)) << c.Reference;
  ASSERT_EQ(decoded.Width, reference.Width);
  ASSERT_EQ(decoded.Height, reference.Height);
  if (c.How == Expect::SwappedRG) {
    for (std::uint32_t& p : reference.Pixels) {
      p = (p & 0x0000FFFFu) | (p & 0xFF000000u) >> 8 | (p & 0x00FF0000u) << 8;
    }
  }
  const int tolerance = c.How == Expect::Within1 ? 1 : 0;
  EXPECT_LE(MaxChannelDifference(decoded, reference), tolerance) << FirstDifference(decoded, reference, tolerance);
}

// Every file a reader that claims BMP support must decode.
INSTANTIATE_TEST_SUITE_P(
    Good, BmpSuiteTest,
    ::testing::ValuesIn(IfSuiteIsThere({
        SuiteCase{"g/pal1.bmp", "pal1.png", Expect::Exact},
        SuiteCase{"g/pal1wb.bmp", "pal1.png", Expect::Exact},
        SuiteCase{"g/pal1bg.bmp", "pal1bg.png", Expect::Exact},
        SuiteCase{"g/pal4.bmp", "pal4.png", Expect::Exact},
        SuiteCase{"g/pal4gs.bmp", "pal4gs.png", Expect::Exact},
        SuiteCase{"g/pal4rle.bmp", "pal4.png", Expect::Exact},
        SuiteCase{"g/pal8.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/pal8-0.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/pal8gs.bmp", "pal8gs.png", Expect::Exact},
        SuiteCase{"g/pal8rle.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/pal8w126.bmp", "pal8w126.png", Expect::Exact},
        SuiteCase{"g/pal8w125.bmp", "pal8w125.png", Expect::Exact},
        SuiteCase{"g/pal8w124.bmp", "pal8w124.png", Expect::Exact},
        SuiteCase{"g/pal8topdown.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/pal8nonsquare.bmp", "pal8nonsquare-e.png", Expect::Exact},
        SuiteCase{"g/pal8os2.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/pal8v4.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/pal8v5.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"g/rgb16.bmp", "rgb16.png", Expect::Exact},
        SuiteCase{"g/rgb16bfdef.bmp", "rgb16.png", Expect::Exact},
        SuiteCase{"g/rgb16-565.bmp", "rgb16-565.png", Expect::Exact},
        SuiteCase{"g/rgb16-565pal.bmp", "rgb16-565.png", Expect::Exact},
        SuiteCase{"g/rgb24.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"g/rgb24pal.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"g/rgb32.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"g/rgb32bfdef.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"g/rgb32bf.bmp", "rgb24.png", Expect::Exact}})),
    TestName);

// Unusual files: decoded where the reader supports them (skipped RLE pixels are black, fake alpha
// is opaque), refused otherwise.
INSTANTIATE_TEST_SUITE_P(
    Questionable, BmpSuiteTest,
    ::testing::ValuesIn(IfSuiteIsThere({
        SuiteCase{"q/pal1p1.bmp", "pal1p1.png", Expect::Exact},
        SuiteCase{"q/pal2.bmp", "pal2.png", Expect::Exact},
        SuiteCase{"q/pal2color.bmp", "pal2color.png", Expect::Exact},
        SuiteCase{"q/pal4rletrns.bmp", "pal4rletrns-b.png", Expect::Exact},
        SuiteCase{"q/pal4rlecut.bmp", "pal4rlecut-b.png", Expect::Exact},
        SuiteCase{"q/pal8rletrns.bmp", "pal8rletrns-b.png", Expect::Exact},
        SuiteCase{"q/pal8rlecut.bmp", "pal8rlecut-b.png", Expect::Exact},
        SuiteCase{"q/pal8offs.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"q/pal8oversizepal.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"q/pal8os2-sz.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"q/pal8os2-hs.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"q/pal8os2sp.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"q/pal8os2v2.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/pal8os2v2-16.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/pal8os2v2-sz.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/pal8os2v2-40sz.bmp", "pal8.png", Expect::Exact},
        SuiteCase{"q/rgb24rle24.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/pal1huffmsb.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/rgb16faketrns.bmp", "rgb16.png", Expect::Exact},
        SuiteCase{"q/rgb16-231.bmp", "rgb16-231.png", Expect::Exact},
        SuiteCase{"q/rgb16-3103.bmp", "rgb16-3103.png", Expect::Exact},
        SuiteCase{"q/rgba16-4444.bmp", "rgba16-4444.png", Expect::Exact},
        SuiteCase{"q/rgba16-5551.bmp", "rgba16-5551.png", Expect::Exact},
        SuiteCase{"q/rgba16-1924.bmp", "rgba16-1924.png", Expect::Exact},
        SuiteCase{"q/rgb24largepal.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"q/rgb24prof.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"q/rgb24prof2.bmp", "rgb24.png", Expect::SwappedRG},
        SuiteCase{"q/rgb24lprof.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"q/rgb24jpeg.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/rgb24png.bmp", nullptr, Expect::Refused},
        SuiteCase{"q/rgb32h52.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"q/rgb32-xbgr.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"q/rgb32fakealpha.bmp", "rgb24.png", Expect::Exact},
        SuiteCase{"q/rgb32-111110.bmp", "rgb24.png", Expect::Within1},
        SuiteCase{"q/rgb32-7187.bmp", "rgb32-7187.png", Expect::Exact},
        SuiteCase{"q/rgba32-1.bmp", "rgba32.png", Expect::Exact},
        SuiteCase{"q/rgba32-2.bmp", "rgba32.png", Expect::Exact},
        SuiteCase{"q/rgba32-1010102.bmp", "rgba32-1010102.png", Expect::Exact},
        SuiteCase{"q/rgba32-81284.bmp", "rgba32-81284.png", Expect::Exact},
        SuiteCase{"q/rgba32-61754.bmp", "rgba32-61754.png", Expect::Exact},
        SuiteCase{"q/rgba32abf.bmp", "rgba32.png", Expect::Exact},
        SuiteCase{"q/rgba32h56.bmp", "rgba32.png", Expect::Exact},
        SuiteCase{"q/rgba64.bmp", nullptr, Expect::Refused},
        SuiteCase{"x/ba-bm.bmp", nullptr, Expect::Refused}})),
    TestName);

// Files broken on purpose.
INSTANTIATE_TEST_SUITE_P(
    Bad, BmpSuiteTest,
    ::testing::ValuesIn(IfSuiteIsThere({
        SuiteCase{"b/badbitcount.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/badbitssize.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/baddens1.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/baddens2.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badfilesize.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badheadersize.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/badpalettesize.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/badplanes.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/badrle4.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badrle4bis.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badrle4ter.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badrle.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badrlebis.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badrleter.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/badwidth.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/pal8badindex.bmp", nullptr, Expect::SaneImage},
        SuiteCase{"b/reallybig.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/rgb16-880.bmp", "rgb16-880.png", Expect::Exact},  // a zero mask gives 0
        SuiteCase{"b/rletopdown.bmp", nullptr, Expect::Refused},
        SuiteCase{"b/shortfile.bmp", nullptr, Expect::Refused}})),
    TestName);

}  // namespace
