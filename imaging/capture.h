// Capture naming and saving: one clipboard image to one numbered file and one progress line.
#pragma once

#include <cstdint>

#include "base/run_settings.h"
#include "imaging/dib_layout.h"
#include "imaging/output_format.h"

// The base name, the number in at least four decimal digits, a dot and the extension.
NativeString ComposeCaptureName(NativeStringView baseName, std::uint32_t number,
                                NativeStringView extension);

// The temporary name a save writes to before it is renamed into place: a short name of its own in
// the directory of finalName.
NativeString ComposeTemporaryName(NativeStringView finalName);

// Writes the block as the next file of the series and reports it on one line; NextNumber advances
// whatever the outcome.
void SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat& format);
