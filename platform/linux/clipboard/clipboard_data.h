// Image data as other programs offer it on the X clipboard (PNG, BMP file, JPEG, or a bare packed
// DIB) turned into the packed DIB that the watch reads as CF_DIB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/imaging/dib_bytes.h"

// Most bytes one clipboard transfer may bring: an 8K screenshot as a 32-bit BMP file fits; a
// hostile owner cannot make dibsnap hold more.
inline constexpr std::size_t MaxClipboardBytes = std::size_t{256} << 20;

// Makes the packed DIB of the image whose bytes are data[0, size), recognised by its content (some
// owners mislabel their targets): PNG, BMP file, JPEG, or a packed DIB as it is. Opaque images
// become a top-down 24-bit DIB with a 40-byte header; images with transparency a top-down 32-bit
// DIB with a BITMAPV5HEADER whose bit masks keep the alpha. False, with dib untouched, for data
// larger than MaxClipboardBytes, of no kind recognised, truncated or corrupt, or of more than
// MaxDibPixels pixels. Reads nothing outside the range.
bool PackedDibFromClipboardData(const std::uint8_t* data, std::size_t size, DibBytes* dib);
