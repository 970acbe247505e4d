// Reads a packed DIB into an image.
#pragma once

#include <cstddef>

#include "imaging/dib_layout.h"
#include "imaging/imaging_seam.h"
#include "platform/linux/imaging/bitmap.h"

// Reads the DIB that CheckDibLayout has described as layout, whose header (with its masks and
// colour table) starts at header and whose pixel data, pixelBytes long, starts at pixels. Reads
// nothing outside [header, header + layout.PixelOffset) and the pixel data, and parses no header
// field again. False, with image untouched, for anything it cannot read.
bool ReadDib(const DibLayout& layout, const BYTE* header, const BYTE* pixels, std::size_t pixelBytes,
             GpImage* image);
