// Fuzzes a packed DIB block, exactly as large as the input, through the layout check, the DIB
// reader behind GdipCreateBitmapFromGdiDib and the encoders.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/decode_and_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DecodeAndEncode(data, size, JpegQualityFor(size));
  return 0;
}
