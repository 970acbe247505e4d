#include "imaging/capture.h"

#include <random>

NativeString ComposeCaptureName(NativeStringView baseName, std::uint32_t number,
                                NativeStringView extension) {
  NativeChar digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<NativeChar>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  NativeString name(baseName);
  name.append(count < 4 ? 4 - count : 0, NativeChar('0'));
  while (count > 0) name.push_back(digits[--count]);
  name.push_back('.');
  name.append(extension);
  return name;
}

NativeString ComposeTemporaryName(NativeStringView finalName) {
  // NOTE: eight characters, no longer than the shortest capture file name ("0001.png"), so the
  // temporary file fits wherever the capture itself would.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);

  const std::size_t directoryEnd = finalName.find_last_of(NATIVE_PATH_SEPARATORS);
  NativeString name(directoryEnd == NativeStringView::npos ? NativeStringView()
                                                           : finalName.substr(0, directoryEnd + 1));
  name.append(NATIVE_TEXT(".~"));
  for (int i = 0; i < 6; ++i) name.push_back(static_cast<NativeChar>(kAlphabet[pick(generator)]));
  return name;
}

namespace {

// Makes a bitmap from the block when its layout is sound; nullptr otherwise.
GpBitmap* MakeBitmap(const DibBlock& block) {
  DibLayout layout;
  if (!CheckDibLayout(block.Header, block.ByteSize, &layout)) return nullptr;
  auto* pixels = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(block.Header) + layout.PixelOffset);
  // NOTE: GDI+ reads every header as a 40-byte BITMAPINFOHEADER, far past the end of a 12-byte
  // core header and its RGB triples, so it is handed that header's widened form.
  WidenedDibHeader widened;
  GpBitmap* bitmap = nullptr;
  GdipCreateBitmapFromGdiDib(InfoHeaderFor(block, layout, &widened), pixels, &bitmap);
  return bitmap;
}

// Temporary names tried before a save gives up: only files put there on purpose take one.
constexpr int kTemporaryNameAttempts = 16;

// Saves under a temporary name and renames into place, so the capture's own name only ever
// holds a complete file. A temporary name another file has is left to it and a new one tried.
bool SaveComplete(GpBitmap* bitmap, const NativeString& name, const OutputFormat& format) {
  const EncoderParameters* params = format.QualityParameters ? &*format.QualityParameters : nullptr;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const NativeString temporary = ComposeTemporaryName(name);
    SetLastError(0);
    if (GdipSaveImageToFile(bitmap, temporary.c_str(), &format.EncoderClsid, params) == Ok) {
      if (MoveFileEx(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    } else if (GetLastError() == ERROR_FILE_EXISTS) {
      continue;
    }
    DeleteFile(temporary.c_str());
    return false;
  }
  return false;
}

}  // namespace

void SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat& format) {
  GpBitmap* bitmap = MakeBitmap(block);
  const NativeString name =
      ComposeCaptureName(settings.BaseName.value_or(NativeStringView()), settings.NextNumber, format.Extension);
  ++settings.NextNumber;

  NativeString line(NATIVE_TEXT("Writing image to \""));
  line.append(name);
  line.append(NATIVE_TEXT("\"..."));
  PrintText(line);

  const bool saved = bitmap != nullptr && SaveComplete(bitmap, name, format);
  PrintText(saved ? NATIVE_TEXT("Ok.\n") : NATIVE_TEXT("Failed.\n"));

  if (bitmap != nullptr) GdipDisposeImage(bitmap);
}
