// Fuzzes a BMP file as another program offers it on the clipboard: the file turned into a packed
// DIB, which is then read and encoded as a capture would be.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/imaging/bmp_file.h"
#include "tests/fuzz/decode_and_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DibBytes dib;
  if (!PackedDibFromBmpFile(data, size, &dib)) {
    FuzzCheck(dib.empty());
    return 0;
  }
  FuzzCheck(!dib.empty());
  // NOTE: a copy of exactly the DIB's size, so that reading past it is an ASan finding.
  std::vector<std::uint8_t> block(dib.begin(), dib.end());
  DecodeAndEncode(block.data(), block.size(), JpegQualityFor(size));
  return 0;
}
