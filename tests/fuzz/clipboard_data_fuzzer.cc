// Fuzzes the conversion of clipboard bytes (PNG, JPEG, BMP file or a bare packed DIB, told apart
// by their content) into the packed DIB the watch reads, and that DIB through the reader.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/clipboard/clipboard_data.h"
#include "tests/fuzz/decode_and_encode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // More than the cap is refused before a byte is read: the bytes here cannot be read at all.
  const std::size_t over = MaxClipboardBytes + 1;
  void* unreadable = mmap(nullptr, over, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  FuzzCheck(unreadable != MAP_FAILED);
  DibBytes dib;
  FuzzCheck(!PackedDibFromClipboardData(static_cast<const std::uint8_t*>(unreadable), over, &dib));
  FuzzCheck(dib.empty());
  munmap(unreadable, over);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DibBytes dib;
  if (!PackedDibFromClipboardData(data, size, &dib)) {
    FuzzCheck(dib.empty());
    return 0;
  }
  DibLayout layout;
  FuzzCheck(CheckDibLayout(dib.data(), dib.size(), &layout));

  const bool decoded = size >= 3 && (std::memcmp(data, "\x89PN", 3) == 0 || std::memcmp(data, "\xff\xd8\xff", 3) == 0);
  if (decoded) {
    // A decoded PNG or JPEG becomes a DIB of our own making, which the reader must take.
    GpBitmap* bitmap = nullptr;
    FuzzCheck(GdipCreateBitmapFromGdiDib(reinterpret_cast<const BITMAPINFO*>(dib.data()),
                                         dib.data() + layout.PixelOffset, &bitmap) == Ok);
    GdipDisposeImage(bitmap);
  }
  // NOTE: a copy of exactly the DIB's size, so that reading past it is an ASan finding.
  std::vector<std::uint8_t> block(dib.begin(), dib.end());
  DecodeAndEncode(block.data(), block.size(), JpegQualityFor(size));
  return 0;
}
