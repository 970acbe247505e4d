// PNG and JPEG encoders writing an image to an open file.
#pragma once

#include "platform/linux/imaging/bitmap.h"

// Writes the image as PNG to fd (RGB when opaque, RGBA when it has alpha); false when encoding or
// any write fails.
bool WritePng(const GpImage& image, int fd);

// Writes the image as baseline JPEG of quality 0..100 to fd; alpha is composited over white.
bool WriteJpeg(const GpImage& image, int quality, int fd);
