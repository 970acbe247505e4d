#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fake/fake_platform.h"

namespace {

struct OptionCase {
  std::vector<const char*> Arguments;  // after the program's own
  std::optional<std::string> BaseName;
  std::int32_t JpegQuality;
  std::uint32_t NextNumber;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const char* a : c.Arguments) *os << '[' << a << ']';
}

// The settings of the arguments after the program's own.
RunSettings Parse(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv{"dibsnap"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

void ExpectBaseName(const RunSettings& s, const std::optional<std::string>& expected) {
  ASSERT_EQ(s.BaseName.has_value(), expected.has_value());
  if (expected) {
    EXPECT_EQ(std::string(*s.BaseName), *expected);
  }
}

class ParseCommandLineTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseCommandLineTest, GivesTheSettings) {
  const OptionCase& c = GetParam();
  const RunSettings s = Parse(c.Arguments);
  ExpectBaseName(s, c.BaseName);
  EXPECT_EQ(s.JpegQuality, c.JpegQuality);
  EXPECT_EQ(s.NextNumber, c.NextNumber);
}

const std::string kNines(12, '9');
const std::string kTwelveNines = "-n" + kNines;

INSTANTIATE_TEST_SUITE_P(
    Options, ParseCommandLineTest,
    ::testing::Values(
        OptionCase{{}, std::nullopt, 0, 1},
        OptionCase{{"-q50", "-n3"}, std::nullopt, 50, 3},
        OptionCase{{"image"}, "image", 0, 1},
        OptionCase{{"image", "-q50", "-n100"}, "image", 50, 100},
        OptionCase{{"-n100", "-q50", "image"}, "image", 50, 100},
        OptionCase{{"image", "-q0"}, "image", 0, 1},
        OptionCase{{"image", "-qhigh"}, "image", 0, 1},
        // A quality outside 0..100 is clamped into it: a negative one gives 0, so PNG.
        OptionCase{{"image", "-q-5"}, "image", 0, 1},
        OptionCase{{"image", "-q100"}, "image", 100, 1},
        OptionCase{{"image", "-q500"}, "image", 100, 1},
        OptionCase{{"image", "-q-99999999999"}, "image", 0, 1},
        OptionCase{{"image", "-q5x0"}, "image", 5, 1},
        OptionCase{{"image", "-n"}, "image", 0, 0},
        OptionCase{{"image", "-n-1"}, "image", 0, 4294967295u},
        OptionCase{{"image", kTwelveNines.c_str()}, "image", 0, 2147483647u},
        OptionCase{{"image", "-n4294967295"}, "image", 0, 2147483647u},
        OptionCase{{"image", "-n-2"}, "image", 0, 4294967294u},
        OptionCase{{"image", "-n-99999999999"}, "image", 0, 2147483648u},
        OptionCase{{"image", "-q50abc"}, "image", 50, 1},
        OptionCase{{"image", "-q 50"}, "image", 50, 1},
        OptionCase{{"image", "-q\t\n+50"}, "image", 50, 1},
        OptionCase{{"image", "-q+-5"}, "image", 0, 1},
        OptionCase{{"first", "second"}, "second", 0, 1},
        OptionCase{{"image", "-q50", "-q0"}, "image", 0, 1},
        OptionCase{{"image", "-x", "-Q50", "-"}, "image", 0, 1},
        OptionCase{{"image", "-q", "50"}, "50", 0, 1},
        OptionCase{{""}, "", 0, 1},
        OptionCase{{"-shots"}, std::nullopt, 0, 1},
        OptionCase{{"image", "-next"}, "image", 0, 0},
        OptionCase{{"\xe2\x80\x93shots"}, "\xe2\x80\x93shots", 0, 1},             // an en dash is no option
        OptionCase{{"image", "-q\xef\xbc\x95\xef\xbc\x90"}, "image", 0, 1}));  // full-width digits are not digits

// Only the exact words ask for help or the version; the first one counts, wherever it stands.
TEST(ParseCommandLineTest, InfoRequests) {
  struct Case {
    std::vector<const char*> Arguments;
    InfoRequest Info;
    std::optional<std::string> BaseName;
  };
  const Case cases[] = {
      {{"--version"}, InfoRequest::Version, std::nullopt},
      {{"--help"}, InfoRequest::Help, std::nullopt},
      {{"image", "-q50", "--version"}, InfoRequest::Version, "image"},
      {{"--help", "--version"}, InfoRequest::Help, std::nullopt},
      {{"--version", "--help"}, InfoRequest::Version, std::nullopt},
      {{"--versions"}, InfoRequest::None, std::nullopt},
      {{"--Help"}, InfoRequest::None, std::nullopt},
      {{"-version"}, InfoRequest::None, std::nullopt},
      {{"--"}, InfoRequest::None, std::nullopt},
      {{"-h"}, InfoRequest::None, std::nullopt},
      {{"image", "--help=1"}, InfoRequest::None, "image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Arguments.back());
    const RunSettings s = Parse(c.Arguments);
    EXPECT_EQ(s.Info, c.Info);
    ExpectBaseName(s, c.BaseName);
  }
}

// Every argument that is no option is a base name; the last one counts, and the count tells the
// run to say so.
TEST(ParseCommandLineTest, CountsTheBaseNames) {
  struct Case {
    std::vector<const char*> Arguments;
    std::uint32_t Count;
    std::optional<std::string> BaseName;
  };
  const Case cases[] = {
      {{}, 0, std::nullopt},
      {{"-q50", "--help"}, 0, std::nullopt},
      {{"image", "-q50"}, 1, "image"},
      {{"a", "b"}, 2, "b"},
      {{"x", "-q", "50"}, 2, "50"},
      {{"", "shots/cap", "-n3", "other"}, 3, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Arguments.empty() ? "(none)" : c.Arguments.back());
    const RunSettings s = Parse(c.Arguments);
    EXPECT_EQ(s.BaseNameCount, c.Count);
    ExpectBaseName(s, c.BaseName);
  }
}

TEST(PrintUsageTest, WritesTheUsageTextExactly) {
  fake::Reset();
  PrintUsage();
  EXPECT_EQ(fake::TheWorld().Console,
            "Usage: dibsnap <base name> [-q<jpeg quality>] [-n<start at>]\n"
            "dibsnap image --- In PNG format start at \"image0001.png\"\n"
            "dibsnap image -q50 -n100 --- In JPEG format in quality = 50 start at \"image0100.jpg\"\n");
}

}  // namespace
