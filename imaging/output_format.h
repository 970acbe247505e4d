// The output format of a run and the lookup of its encoder.
#pragma once

#include <optional>

#include "base/run_settings.h"
#include "imaging/imaging_seam.h"

// GUID of the encoder's quality parameter.
inline constexpr GUID EncoderQualityGuid = {
    0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};

struct OutputFormat {
  const WCHAR* MimeType = nullptr;
  const NativeChar* Extension = nullptr;
  CLSID EncoderClsid{};
  // Present for JPEG; its value points at the settings' JpegQuality, which outlives it.
  std::optional<EncoderParameters> QualityParameters;
};

// PNG for quality 0, otherwise JPEG with a quality parameter that refers to settings.JpegQuality.
OutputFormat SelectOutputFormat(RunSettings& settings);

// Index of the first encoder whose MIME type equals mimeType exactly, copying its class id to
// clsid; -1 (clsid untouched) when there is none.
int FindEncoderByMimeType(const WCHAR* mimeType, CLSID* clsid);
