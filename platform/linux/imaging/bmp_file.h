// A BMP file (as other programs offer it on the X clipboard) turned into a packed DIB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/imaging/dib_bytes.h"

// Makes the packed DIB that the BMP file of size bytes at data holds: its info header, bit masks
// and colour table, then the pixel data found where the file header says it starts. RLE data whose
// header gives no size is given the size of the bytes that follow. False, with dib untouched, for a
// file that is truncated, inconsistent or of no kind CheckDibLayout accepts. Reads nothing outside
// [data, data + size).
bool PackedDibFromBmpFile(const std::uint8_t* data, std::size_t size, DibBytes* dib);
