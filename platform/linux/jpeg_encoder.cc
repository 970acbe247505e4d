#include "platform/linux/encoders.h"

bool WriteJpeg(const GpImage&, int, int) { return false; }
