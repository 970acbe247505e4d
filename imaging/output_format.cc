#include "imaging/output_format.h"

#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>

OutputFormat SelectOutputFormat(RunSettings& settings) {
  OutputFormat format;
  if (settings.JpegQuality == 0) {
    format.MimeType = L"image/png";
    format.Extension = NATIVE_TEXT("png");
    return format;
  }
  format.MimeType = L"image/jpeg";
  format.Extension = NATIVE_TEXT("jpg");
  EncoderParameters params{};
  params.Count = 1;
  params.Parameter[0].Guid = EncoderQualityGuid;
  params.Parameter[0].NumberOfValues = 1;
  params.Parameter[0].Type = EncoderParameterValueTypeLong;
  params.Parameter[0].Value = &settings.JpegQuality;
  format.QualityParameters = params;
  return format;
}

int FindEncoderByMimeType(const WCHAR* mimeType, CLSID* clsid) {
  UINT count = 0;
  UINT byteSize = 0;
  GdipGetImageEncodersSize(&count, &byteSize);
  if (byteSize == 0) return -1;

  // The records and the strings they point to share one block; keep it aligned for the records.
  const std::size_t slots = (std::size_t{byteSize} + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  std::unique_ptr<std::max_align_t[]> block(new (std::nothrow) std::max_align_t[slots]);
  if (!block) return -1;
  auto* table = reinterpret_cast<ImageCodecInfo*>(block.get());
  GdipGetImageEncoders(count, byteSize, table);

  // NOTE: the walk trusts only records that lie inside the block the library filled.
  const std::uint64_t fitting = byteSize / sizeof(ImageCodecInfo);
  for (std::uint32_t i = 0; i < count && i < fitting; ++i) {
    const WCHAR* candidate = table[i].MimeType;
    if (candidate != nullptr && std::wcscmp(candidate, mimeType) == 0) {
      *clsid = table[i].Clsid;
      return static_cast<int>(i);
    }
  }
  return -1;
}
