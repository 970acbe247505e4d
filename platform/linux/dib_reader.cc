#include "platform/linux/dib_reader.h"

bool ReadDib(const BITMAPINFO*, const BYTE*, std::size_t, GpImage*) { return false; }
