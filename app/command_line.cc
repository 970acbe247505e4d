#include "app/command_line.h"

#include <algorithm>
#include <limits>

namespace {

bool IsAsciiSpace(NativeChar c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiDigit(NativeChar c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t ParseOptionValue(NativeStringView text) {
  std::size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude, saturating just past the 32-bit limits.
  constexpr std::int64_t kCap = std::int64_t{1} << 32;
  std::int64_t magnitude = 0;
  for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kCap) magnitude = kCap;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

RunSettings ParseCommandLine(int argc, const NativeChar* const* argv) {
  RunSettings settings;
  for (int i = 1; i < argc; ++i) {
    const NativeStringView argument(argv[i]);
    if (argument == NATIVE_TEXT("--help") || argument == NATIVE_TEXT("--version")) {
      if (settings.Info == InfoRequest::None) {
        settings.Info = argument == NATIVE_TEXT("--help") ? InfoRequest::Help : InfoRequest::Version;
      }
      continue;
    }
    if (!argument.empty() && argument[0] == '-') {
      const NativeChar letter = argument.size() > 1 ? argument[1] : 0;
      if (letter == 'n') {
        settings.NextNumber = static_cast<std::uint32_t>(ParseOptionValue(argument.substr(2)));
      } else if (letter == 'q') {
        settings.JpegQuality = std::clamp<std::int32_t>(ParseOptionValue(argument.substr(2)), 0, 100);
      }
      continue;
    }
    settings.BaseName = argument;
    ++settings.BaseNameCount;
  }
  return settings;
}

bool PrintUsage() {
  return PrintText(NATIVE_TEXT(
      "Usage: dibsnap <base name> [-q<jpeg quality>] [-n<start at>]\n"
      "dibsnap image --- In PNG format start at \"image0001.png\"\n"
      "dibsnap image -q50 -n100 --- In JPEG format in quality = 50 start at \"image0100.jpg\"\n"));
}

bool PrintVersion() { return PrintText(NATIVE_TEXT("dibsnap " DIBSNAP_VERSION "\n")); }
