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

// How a capture ended.
enum class CaptureResult {
  Saved,       // the file is in place
  Unreadable,  // the block is no bitmap that can be read: nothing could ever come of it
  NotWritten,  // the bitmap was read but could not be written: the picture is worth keeping
};

// Writes the block as the next file of the series and reports it on one line; a failure also says
// why on the error stream. NextNumber advances whatever the outcome.
CaptureResult SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat& format);

// Whether a file can be created where the captures go, found by creating and deleting one; when it
// cannot, says why on the error stream.
bool CheckCaptureFolder(const RunSettings& settings, const OutputFormat& format);

// Writes "dibsnap: ", the subject, ": ", the system's words for error and a line feed to the error
// stream.
void ReportSystemError(NativeStringView subject, DWORD error);
