// The fuzz input read as a script: bytes run out as zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct Script {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;

  bool Done() const { return At >= Size; }
  std::uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  std::uint32_t U16() { return Byte() | std::uint32_t{Byte()} << 8; }
  std::uint32_t U32() { return U16() | U16() << 16; }
  // count bytes of the script, or as many as are left, padded with fill.
  std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(count, fill);
    const std::size_t taken = std::min(count, Size - std::min(At, Size));
    if (taken > 0) std::memcpy(bytes.data(), Data + At, taken);
    At += taken;
    return bytes;
  }
};
