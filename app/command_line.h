// The command line: run settings, option parsing and the usage text.
#pragma once

#include <cstdint>
#include <optional>

#include "app/native.h"

// What the run is asked for besides a watch: the conventional --help and --version.
enum class InfoRequest { None, Help, Version };

struct RunSettings {
  std::optional<NativeStringView> BaseName;  // borrowed from the argument list
  std::uint32_t BaseNameCount = 0;           // arguments taken as a base name; the last one counts
  std::int32_t JpegQuality = 0;              // 0 selects PNG; 0..100
  std::uint32_t NextNumber = 1;              // wraps modulo 2^32
  InfoRequest Info = InfoRequest::None;      // the first --help or --version, which ends the run
};

// Numeric value of an option's text: leading ASCII white space, one sign, ASCII digits up to the
// first other character, clamped to the signed 32-bit range; 0 when there are no digits.
std::int32_t ParseOptionValue(NativeStringView text);

// Builds the settings from the arguments after the program's own (argument 0 is skipped). An
// argument that is exactly --help or --version sets Info (the first one counts); every other
// argument, "--" and "--versions" among them, is parsed as an option or a base name. A quality
// outside 0..100 is clamped into that range.
RunSettings ParseCommandLine(int argc, const NativeChar* const* argv);

// Writes the usage text to standard output; false when it could not be written.
bool PrintUsage();

// Writes "dibsnap VERSION" and a line feed to standard output; false when it could not be written.
bool PrintVersion();
