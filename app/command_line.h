// The command line: option parsing into the run settings, and the usage text.
#pragma once

#include <cstdint>

#include "base/native.h"
#include "base/run_settings.h"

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
