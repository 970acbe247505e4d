#include "platform/linux/encoders.h"

bool WritePng(const GpImage&, int) { return false; }
