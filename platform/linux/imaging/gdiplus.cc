// The imaging library on Linux: an encoder table of PNG and JPEG, bitmaps from packed DIBs, and
// saving through the codec libraries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

#include "imaging/dib_layout.h"
#include "imaging/imaging_seam.h"
#include "imaging/output_format.h"
#include "platform/linux/imaging/bitmap.h"
#include "platform/linux/imaging/dib_reader.h"
#include "platform/linux/imaging/encoders.h"
#include "platform/linux/imaging/fd_output.h"
#include "platform/linux/terminal/pending_file.h"

namespace {

constexpr CLSID kPngEncoder = {0x64627331, 0x7a70, 0x4e67, {0x80, 0x01, 0x64, 0x69, 0x62, 0x73, 0x6e, 0x70}};
constexpr CLSID kJpegEncoder = {0x64627332, 0x6a70, 0x4567, {0x80, 0x01, 0x64, 0x69, 0x62, 0x73, 0x6e, 0x70}};
constexpr GUID kPngFormat = {0xb96b3caf, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
constexpr GUID kJpegFormat = {0xb96b3cae, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
constexpr int kDefaultJpegQuality = 75;

struct EncoderText {
  CLSID Clsid;
  GUID Format;
  const wchar_t* CodecName;
  const wchar_t* Description;
  const wchar_t* Extensions;
  const wchar_t* MimeType;
};

constexpr EncoderText kEncoders[] = {
    {kPngEncoder, kPngFormat, L"dibsnap PNG encoder", L"PNG", L"*.PNG", L"image/png"},
    {kJpegEncoder, kJpegFormat, L"dibsnap JPEG encoder", L"JPEG", L"*.JPG;*.JPEG;*.JPE;*.JFIF", L"image/jpeg"},
};
constexpr UINT kEncoderCount = sizeof(kEncoders) / sizeof(kEncoders[0]);

std::size_t TextBytes(const wchar_t* text) { return (std::wcslen(text) + 1) * sizeof(wchar_t); }

UINT EncoderTableBytes() {
  std::size_t bytes = sizeof(ImageCodecInfo) * kEncoderCount;
  for (const EncoderText& e : kEncoders) {
    bytes += TextBytes(e.CodecName) + TextBytes(e.Description) + TextBytes(e.Extensions) + TextBytes(e.MimeType);
  }
  return static_cast<UINT>(bytes);
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The JPEG quality a parameter block asks for, clamped into 0..100.
int JpegQuality(const EncoderParameters* params) {
  if (params == nullptr) return kDefaultJpegQuality;
  for (UINT i = 0; i < params->Count; ++i) {
    const EncoderParameter& p = params->Parameter[i];
    if (SameGuid(p.Guid, EncoderQualityGuid) && p.Type == EncoderParameterValueTypeLong &&
        p.NumberOfValues >= 1 && p.Value != nullptr) {
      LONG value;
      std::memcpy(&value, p.Value, sizeof(value));
      return static_cast<int>(std::clamp<LONG>(value, 0, 100));
    }
  }
  return kDefaultJpegQuality;
}

}  // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* /*output*/) {
  if (token == nullptr || input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion < 1 || input->GdiplusVersion > 3) return InvalidParameter;
  *token = 1;
  return Ok;
}

void GdiplusShutdown(ULONG_PTR /*token*/) {}

Status GdipGetImageEncodersSize(UINT* numEncoders, UINT* size) {
  if (numEncoders == nullptr || size == nullptr) return InvalidParameter;
  *numEncoders = kEncoderCount;
  *size = EncoderTableBytes();
  return Ok;
}

Status GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) {
  if (encoders == nullptr || numEncoders != kEncoderCount || size != EncoderTableBytes()) return InvalidParameter;
  auto* text = reinterpret_cast<wchar_t*>(encoders + kEncoderCount);
  auto place = [&text](const wchar_t* source) {
    const std::size_t length = std::wcslen(source) + 1;
    std::wmemcpy(text, source, length);
    const wchar_t* placed = text;
    text += length;
    return placed;
  };
  for (UINT i = 0; i < kEncoderCount; ++i) {
    const EncoderText& e = kEncoders[i];
    ImageCodecInfo& info = encoders[i];
    info = ImageCodecInfo{};
    info.Clsid = e.Clsid;
    info.FormatID = e.Format;
    info.CodecName = place(e.CodecName);
    info.DllName = nullptr;
    info.FormatDescription = place(e.Description);
    info.FilenameExtension = place(e.Extensions);
    info.MimeType = place(e.MimeType);
    info.Flags = 0x1 | 0x4 | 0x20;  // encoder, supports bitmap, built in
    info.Version = 1;
  }
  return Ok;
}

Status GdipCreateBitmapFromGdiDib(const BITMAPINFO* info, VOID* pixels, GpBitmap** bitmap) {
  if (bitmap == nullptr) return InvalidParameter;
  *bitmap = nullptr;
  if (info == nullptr || pixels == nullptr) return InvalidParameter;
  // NOTE: no block size comes with the call; the header alone bounds what is read, and the caller
  // has checked it against the block.
  DibLayout layout;
  if (!CheckDibLayout(info, SIZE_MAX, &layout)) return InvalidParameter;
  auto* image = new (std::nothrow) GpImage;
  if (image == nullptr) return OutOfMemory;
  if (!ReadDib(layout, reinterpret_cast<const BYTE*>(info), static_cast<const BYTE*>(pixels), layout.PixelBytes,
               image)) {
    delete image;
    return InvalidParameter;
  }
  *bitmap = image;
  return Ok;
}

Status GdipSaveImageToFile(GpImage* image, const char* filename, const CLSID* encoder,
                           const EncoderParameters* params) {
  if (image == nullptr || filename == nullptr || encoder == nullptr) return InvalidParameter;
  const bool png = SameGuid(*encoder, kPngEncoder);
  if (!png && !SameGuid(*encoder, kJpegEncoder)) return InvalidParameter;

  const int fd = CreatePendingFile(filename);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : static_cast<DWORD>(errno));
    return Win32Error;
  }
  ForgetWriteError();
  const bool encoded = png ? WritePng(*image, fd) : WriteJpeg(*image, JpegQuality(params), fd);
  const int writeError = WriteError();
  // NOTE: a file system may report a failed write only when the file is closed (NFS, a full quota).
  const bool closed = close(fd) == 0;
  const int closeError = closed ? 0 : errno;
  if (encoded && closed) return Ok;
  SetLastError(static_cast<DWORD>(writeError != 0 ? writeError : closeError));
  return Win32Error;
}

Status GdipDisposeImage(GpImage* image) {
  delete image;
  return Ok;
}
