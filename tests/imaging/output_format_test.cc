#include "imaging/output_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "platform/fake/fake_platform.h"

namespace {

bool SameClsid(const CLSID& a, const CLSID& b) { return std::memcmp(&a, &b, sizeof(CLSID)) == 0; }

TEST(SelectOutputFormatTest, QualityZeroIsPngAnythingElseJpegReferringToTheSetting) {
  RunSettings png;
  const OutputFormat p = SelectOutputFormat(png);
  EXPECT_EQ(std::wcscmp(p.MimeType, L"image/png"), 0);
  EXPECT_EQ(NativeString(p.Extension), "png");
  EXPECT_FALSE(p.QualityParameters.has_value());

  for (std::int32_t quality : {50, -5, 2147483647}) {
    RunSettings jpeg;
    jpeg.JpegQuality = quality;
    const OutputFormat j = SelectOutputFormat(jpeg);
    EXPECT_EQ(std::wcscmp(j.MimeType, L"image/jpeg"), 0);
    EXPECT_EQ(NativeString(j.Extension), "jpg");
    ASSERT_TRUE(j.QualityParameters.has_value());
    const EncoderParameters& params = *j.QualityParameters;
    EXPECT_EQ(params.Count, 1u);
    EXPECT_TRUE(SameClsid(params.Parameter[0].Guid, EncoderQualityGuid));
    EXPECT_EQ(params.Parameter[0].NumberOfValues, 1u);
    EXPECT_EQ(params.Parameter[0].Type, 4u);
    EXPECT_EQ(params.Parameter[0].Value, &jpeg.JpegQuality);
  }
}

class FindEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  fake::ImagingState& Lib() { return fake::TheWorld().Imaging; }
  CLSID Marker() { return {0xabcdef01, 0, 0, {9, 9, 9, 9, 9, 9, 9, 9}}; }
};

TEST_F(FindEncoderTest, MatchesExactlyAndTakesTheFirstOfTwo) {
  const CLSID second{0x33333333, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
  Lib().Encoders = {{L"image/bmp", {}}, {L"IMAGE/PNG", {}}, {L"image/png", fake::PngClsid()}, {L"image/png", second}};
  CLSID found = Marker();
  EXPECT_EQ(FindEncoderByMimeType(L"image/png", &found), 2);
  EXPECT_TRUE(SameClsid(found, fake::PngClsid()));
}

TEST_F(FindEncoderTest, NoMatchLeavesTheClassIdAlone) {
  struct Case {
    const char* Name;
    std::vector<fake::Encoder> Encoders;
    std::optional<UINT> Count, ByteSize;
    int Fills;  // table fills expected
  };
  const Case cases[] = {
      {"capitals only", {{L"IMAGE/PNG", fake::PngClsid()}}, std::nullopt, std::nullopt, 1},
      {"a prefix is no match", {{L"image/pn", fake::PngClsid()}, {L"image/png2", fake::PngClsid()}}, {}, {}, 1},
      {"byte size 0 allocates nothing", {{L"image/png", fake::PngClsid()}}, std::nullopt, 0u, 0},
      {"count 0 with a table", {{L"image/png", fake::PngClsid()}}, 0u, std::nullopt, 1},
      {"count beyond the table", {{L"image/jpeg", fake::JpegClsid()}}, 1000000u, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake::Reset();
    Lib().Encoders = c.Encoders;
    Lib().ReportedCount = c.Count;
    Lib().ReportedByteSize = c.ByteSize;
    CLSID found = Marker();
    EXPECT_EQ(FindEncoderByMimeType(L"image/png", &found), -1);
    EXPECT_TRUE(SameClsid(found, Marker()));
    EXPECT_EQ(Lib().TableFills, c.Fills);
  }
}

}  // namespace
