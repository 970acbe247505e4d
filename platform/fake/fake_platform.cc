#include "platform/fake/fake_platform.h"

#include <cstring>
#include <cwchar>

struct GpImage {
  std::uint32_t Id = 0;
};

namespace fake {

World& TheWorld() {
  static World world;
  return world;
}

CLSID PngClsid() { return {0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}}; }
CLSID JpegClsid() { return {0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}}; }

void Reset() {
  TheWorld() = World{};
  TheWorld().Imaging.Encoders = {{L"image/png", PngClsid()}, {L"image/jpeg", JpegClsid()}};
}

namespace {

ImagingState& Img() { return TheWorld().Imaging; }
ClipboardState& Clip() { return TheWorld().Clipboard; }

// The encoder table as the library lays it out: records first, their strings behind them.
std::size_t TableBytes() {
  std::size_t bytes = sizeof(ImageCodecInfo) * Img().Encoders.size();
  for (const Encoder& e : Img().Encoders) bytes += (e.MimeType.size() + 1) * sizeof(wchar_t);
  return bytes;
}

struct ClipboardBlock {
  int Tag = 0;
} dibHandle;

}  // namespace
}  // namespace fake

using fake::Clip;
using fake::Img;

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void*) {
  Img().Calls.push_back("GdiplusStartup");
  ++Img().Startups;
  Img().StartupVersion = input->GdiplusVersion;
  if (Img().StartupStatus == Ok) *token = 42;
  return Img().StartupStatus;
}

void GdiplusShutdown(ULONG_PTR) {
  Img().Calls.push_back("GdiplusShutdown");
  ++Img().Shutdowns;
}

Status GdipGetImageEncodersSize(UINT* count, UINT* size) {
  Img().Calls.push_back("GdipGetImageEncodersSize");
  *count = Img().ReportedCount.value_or(static_cast<UINT>(Img().Encoders.size()));
  *size = Img().ReportedByteSize.value_or(static_cast<UINT>(fake::TableBytes()));
  return Ok;
}

Status GdipGetImageEncoders(UINT, UINT size, ImageCodecInfo* table) {
  Img().Calls.push_back("GdipGetImageEncoders");
  ++Img().TableFills;
  const std::size_t records = Img().Encoders.size();
  if (size < fake::TableBytes()) return InvalidParameter;
  auto* text = reinterpret_cast<wchar_t*>(table + records);
  for (std::size_t i = 0; i < records; ++i) {
    const fake::Encoder& e = Img().Encoders[i];
    table[i] = ImageCodecInfo{};
    table[i].Clsid = e.Clsid;
    std::wmemcpy(text, e.MimeType.c_str(), e.MimeType.size() + 1);
    table[i].MimeType = text;
    text += e.MimeType.size() + 1;
  }
  return Ok;
}

Status GdipCreateBitmapFromGdiDib(const BITMAPINFO*, VOID* pixels, GpBitmap** bitmap) {
  Img().Calls.push_back("GdipCreateBitmapFromGdiDib");
  Img().LastPixels = pixels;
  if (!Img().MakeBitmaps) return OutOfMemory;
  *bitmap = new GpImage{static_cast<std::uint32_t>(++Img().BitmapsMade)};
  ++Img().BitmapsLive;
  return Ok;
}

Status GdipSaveImageToFile(GpImage*, const char* filename, const CLSID* encoder, const EncoderParameters* params) {
  Img().Calls.push_back(std::string("GdipSaveImageToFile ") + filename);
  if (Img().DuringSave) Img().DuringSave();
  if (Img().TakenNames > 0) {
    // Another program's file under that name: the save creates its file exclusively and fails.
    --Img().TakenNames;
    fake::TheWorld().Files[filename] = fake::SavedFile{};
    Img().LastError = ERROR_FILE_EXISTS;
    return Win32Error;
  }
  Status result = Ok;
  if (!Img().SaveResults.empty()) {
    result = Img().SaveResults.front();
    Img().SaveResults.pop_front();
  }
  if (result != Ok) Img().LastError = Img().SaveError;
  // A failed save may still leave a partial file behind, as a real one can.
  fake::SavedFile file;
  file.Encoder = *encoder;
  if (params != nullptr) {
    file.HadParameters = true;
    std::memcpy(&file.Quality, params->Parameter[0].Value, sizeof(LONG));
  }
  fake::TheWorld().Files[filename] = file;
  return result;
}

Status GdipDisposeImage(GpImage* image) {
  Img().Calls.push_back("GdipDisposeImage");
  --Img().BitmapsLive;
  delete image;
  return Ok;
}

BOOL MoveFileEx(const char* existing, const char* replacement, DWORD) {
  Img().Calls.push_back(std::string("MoveFileEx ") + existing + " " + replacement);
  auto& files = fake::TheWorld().Files;
  auto it = files.find(existing);
  if (it == files.end()) return FALSE;
  if (!Img().MoveResults.empty()) {
    const BOOL moved = Img().MoveResults.front();
    Img().MoveResults.pop_front();
    if (!moved) return FALSE;
  }
  files[replacement] = it->second;
  files.erase(existing);
  return TRUE;
}

BOOL DeleteFile(const char* path) {
  Img().Calls.push_back(std::string("DeleteFile ") + path);
  return fake::TheWorld().Files.erase(path) ? TRUE : FALSE;
}

DWORD GetLastError() { return Img().LastError; }

void SetLastError(DWORD error) { Img().LastError = error; }

HANDLE CreateFile(const char* name, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  Img().Calls.push_back(std::string("CreateFile ") + name);
  if (Img().CreateError != 0) {
    Img().LastError = Img().CreateError;
    return INVALID_HANDLE_VALUE;
  }
  fake::TheWorld().Files[name] = fake::SavedFile{};
  fake::TheWorld().Created.push_back(name);
  return &fake::dibHandle;
}

BOOL GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* available, ULARGE_INTEGER*, ULARGE_INTEGER*) {
  Img().Calls.push_back(std::string("GetDiskFreeSpaceEx ") + (directory != nullptr ? directory : "(current)"));
  available->QuadPart = Img().FreeBytes;
  return TRUE;
}

BOOL CloseHandle(HANDLE) {
  Img().Calls.push_back("CloseHandle");
  return TRUE;
}

// The fake system's words for an error: "error N".
DWORD FormatMessage(DWORD, const void*, DWORD messageId, DWORD, char* buffer, DWORD size, void*) {
  const std::string text = "error " + std::to_string(messageId) + "\r\n";
  if (text.size() + 1 > size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

bool PrintText(NativeStringView text) {
  if (fake::TheWorld().ConsoleRefuses) {
    Img().LastError = 39;
    return false;
  }
  fake::TheWorld().Console.append(text);
  return true;
}

void PrintError(NativeStringView text) { fake::TheWorld().Errors.append(text); }

bool ConnectClipboard() {
  Clip().Calls.push_back("ConnectClipboard");
  return Clip().ConnectSucceeds;
}

BOOL OpenClipboard(HWND) {
  Clip().Calls.push_back("OpenClipboard");
  if (Clip().Busy) return FALSE;
  ++Clip().Opens;
  Clip().IsOpen = true;
  return TRUE;
}

UINT EnumClipboardFormats(UINT format) {
  Clip().Calls.push_back("EnumClipboardFormats " + std::to_string(format));
  const auto& formats = Clip().Formats;
  if (format == 0) return formats.empty() ? 0 : formats.front();
  for (std::size_t i = 0; i + 1 < formats.size(); ++i) {
    if (formats[i] == format) return formats[i + 1];
  }
  return 0;
}

HANDLE GetClipboardData(UINT format) {
  Clip().Calls.push_back("GetClipboardData " + std::to_string(format));
  if (format != CF_DIB || Clip().NoHandle) return nullptr;
  return &fake::dibHandle;
}

BOOL EmptyClipboard() {
  Clip().Calls.push_back("EmptyClipboard");
  ++Clip().Sequence;
  Clip().Formats.clear();
  Clip().Dib.clear();
  return TRUE;
}

BOOL CloseClipboard() {
  Clip().Calls.push_back("CloseClipboard");
  Clip().IsOpen = false;
  return TRUE;
}

LPVOID GlobalLock(HGLOBAL) {
  Clip().Calls.push_back("GlobalLock");
  if (Clip().LockFails || Clip().Dib.empty()) return nullptr;
  ++Clip().Locks;
  return Clip().Dib.data();
}

BOOL GlobalUnlock(HGLOBAL) {
  Clip().Calls.push_back("GlobalUnlock");
  --Clip().Locks;
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL) {
  Clip().Calls.push_back("GlobalSize");
  return Clip().Dib.size();
}

DWORD GetClipboardSequenceNumber() {
  Clip().Calls.push_back("GetClipboardSequenceNumber");
  return Clip().Sequence;
}

void Sleep(DWORD milliseconds) {
  Clip().Calls.push_back("Sleep " + std::to_string(milliseconds));
  Clip().ElapsedMs += milliseconds;
  ++Clip().Sleeps;
  if (Clip().AfterSleep) Clip().AfterSleep(Clip().Sleeps);
}

int _kbhit() {
  Clip().Calls.push_back("_kbhit");
  ++Clip().KeyChecks;
  if (Clip().ChecksWithoutKey >= 0 && Clip().KeyChecks > Clip().ChecksWithoutKey) Clip().KeyWaiting = true;
  return Clip().KeyWaiting ? 1 : 0;
}
