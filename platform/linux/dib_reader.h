// Reads a packed DIB into an image.
#pragma once

#include <cstddef>

#include "imaging/imaging_seam.h"
#include "platform/linux/bitmap.h"

// Reads the DIB whose header (with its masks and colour table) starts at header and whose pixel
// data, pixelBytes long, starts at pixels. Reads nothing outside those two ranges. False, with
// image untouched, for anything it cannot read.
bool ReadDib(const BITMAPINFO* header, const BYTE* pixels, std::size_t pixelBytes, GpImage* image);
