// The imaging library operations the core calls, by their GDI+ names.
#pragma once

#include "base/native.h"

#if defined(_WIN32)
#include <gdiplus.h>
using namespace Gdiplus;
using namespace Gdiplus::DllExports;
// NOTE: on Windows the save's file operations are the platform's own
// (platform/windows/pending_file.cc), built on the calls of the same names: the encoder writes
// into a file dibsnap opens itself, so that an interruption can remove it while it is written,
// and every file the save creates is remembered until it is renamed into place or deleted. The
// names are mapped to them here, as the SDK maps MoveFileEx to MoveFileExW.
Status SaveImageToNewFile(GpImage* image, const WCHAR* filename, const CLSID* encoder,
                          const EncoderParameters* params);
HANDLE CreateSavedFile(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL MoveFileIntoPlace(const WCHAR* existing, const WCHAR* replacement, DWORD flags);
BOOL DeleteSavedFile(const WCHAR* path);
#define GdipSaveImageToFile SaveImageToNewFile
#undef CreateFile
#define CreateFile CreateSavedFile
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

// Creates a file; only CREATE_NEW is carried out, and the handle serves only to close it.
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
HANDLE CreateFile(const NativeChar* name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                  DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);

// The room left to this process on the file system that holds directory (the current one when
// null).
union ULARGE_INTEGER {
  std::uint64_t QuadPart;
};
BOOL GetDiskFreeSpaceEx(const NativeChar* directory, ULARGE_INTEGER* availableToCaller, ULARGE_INTEGER* total,
                        ULARGE_INTEGER* totalFree);

// The calling thread's last error, as a failed operation left it: an errno value, but for
// ERROR_FILE_EXISTS; ERROR_DISK_FULL is ENOSPC's.
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DISK_FULL = 28;
DWORD GetLastError();
void SetLastError(DWORD error);

// The system's words for a last error; only FORMAT_MESSAGE_FROM_SYSTEM is carried out. The number
// of characters written to buffer, which is null-terminated; 0 when nothing was.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
DWORD FormatMessage(DWORD flags, const void* source, DWORD messageId, DWORD languageId, NativeChar* buffer,
                    DWORD size, void* arguments);
#endif
