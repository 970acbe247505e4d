// The imaging library operations the core calls, by their GDI+ names.
#pragma once

#include "app/native.h"

#if defined(_WIN32)
#include <gdiplus.h>
using namespace Gdiplus;
using namespace Gdiplus::DllExports;
// NOTE: on Windows the save's file operations are the platform's own
// (platform/windows/pending_file.cc), built on the calls of the same names: the encoder writes
// into a file dibsnap opens itself, so that an interruption can remove it while it is written.
// The names are mapped to them here, as the SDK maps MoveFileEx to MoveFileExW.
Status SaveImageToNewFile(GpImage* image, const WCHAR* filename, const CLSID* encoder,
                          const EncoderParameters* params);
BOOL MoveFileIntoPlace(const WCHAR* existing, const WCHAR* replacement, DWORD flags);
BOOL DeleteSavedFile(const WCHAR* path);
#define GdipSaveImageToFile SaveImageToNewFile
#undef MoveFileEx
#define MoveFileEx MoveFileIntoPlace
#undef DeleteFile
#define DeleteFile DeleteSavedFile
#else
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using CLSID = GUID;

enum Status { Ok = 0, GenericError = 1, InvalidParameter = 2, OutOfMemory = 3, Win32Error = 7 };
using GpStatus = Status;

struct RGBQUAD {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

struct GdiplusStartupInput {
  UINT32 GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};

struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};

enum EncoderParameterValueType { EncoderParameterValueTypeLong = 4 };
struct EncoderParameter {
  GUID Guid;
  ULONG NumberOfValues;
  ULONG Type;
  VOID* Value;
};
struct EncoderParameters {
  UINT Count;
  EncoderParameter Parameter[1];
};

// One image type stands for both: a bitmap is the only image there is.
struct GpImage;
using GpBitmap = GpImage;

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);
Status GdipGetImageEncodersSize(UINT* numEncoders, UINT* size);
Status GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders);
Status GdipCreateBitmapFromGdiDib(const BITMAPINFO* info, VOID* pixels, GpBitmap** bitmap);
Status GdipSaveImageToFile(GpImage* image, const NativeChar* filename, const CLSID* encoder,
                           const EncoderParameters* params);
Status GdipDisposeImage(GpImage* image);

// File operations of the save, by their Win32 names.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
BOOL MoveFileEx(const NativeChar* existing, const NativeChar* replacement, DWORD flags);
BOOL DeleteFile(const NativeChar* path);

// The calling thread's last error, as a failed operation left it.
constexpr DWORD ERROR_FILE_EXISTS = 80;
DWORD GetLastError();
void SetLastError(DWORD error);
#endif
