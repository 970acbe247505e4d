// What one run is asked for, as the command line gave it: every folder reads it, only app/ fills it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/native.h"

// What the run is asked for besides a watch: the conventional --help and --version.
enum class InfoRequest { None, Help, Version };

struct RunSettings {
  std::optional<NativeStringView> BaseName;  // borrowed from the argument list
  std::uint32_t BaseNameCount = 0;           // arguments taken as a base name; the last one counts
  std::int32_t JpegQuality = 0;              // 0 selects PNG; 0..100
  std::uint32_t NextNumber = 1;              // wraps modulo 2^32
  InfoRequest Info = InfoRequest::None;      // the first --help or --version, which ends the run
};
