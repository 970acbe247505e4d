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

// How a save under a temporary name ended: the imaging library's status and the last error of the
// step that failed.
struct SaveOutcome {
  bool Saved = false;
  Status Library = Ok;
  DWORD Error = 0;
};

// Saves under a temporary name and renames into place, so the capture's own name only ever
// holds a complete file. A temporary name another file has is left to it and a new one tried.
SaveOutcome SaveComplete(GpBitmap* bitmap, const NativeString& name, const OutputFormat& format) {
  const EncoderParameters* params = format.QualityParameters ? &*format.QualityParameters : nullptr;
  SaveOutcome outcome;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const NativeString temporary = ComposeTemporaryName(name);
    SetLastError(0);
    outcome.Library = GdipSaveImageToFile(bitmap, temporary.c_str(), &format.EncoderClsid, params);
    outcome.Error = GetLastError();
    if (outcome.Library == Ok) {
      SetLastError(0);
      if (MoveFileEx(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        outcome.Saved = true;
        return outcome;
      }
      outcome.Error = GetLastError();
    } else if (outcome.Error == ERROR_FILE_EXISTS) {
      continue;
    }
    DeleteFile(temporary.c_str());
    return outcome;
  }
  return outcome;
}

// The system's words for error, without the line end some systems give them.
NativeString SystemMessage(DWORD error) {
  NativeChar buffer[512];
  const DWORD length = FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                     buffer, sizeof(buffer) / sizeof(buffer[0]), nullptr);
  NativeString text(buffer, length < sizeof(buffer) / sizeof(buffer[0]) ? length : 0);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// ASCII digits of a number, for messages.
NativeString DecimalText(std::uint32_t number) {
  NativeString digits;
  do {
    digits.insert(digits.begin(), static_cast<NativeChar>('0' + number % 10));
    number /= 10;
  } while (number != 0);
  return digits;
}

void ReportLine(NativeStringView subject, NativeStringView reason) {
  NativeString line(NATIVE_TEXT("dibsnap: "));
  line.append(subject);
  line.append(NATIVE_TEXT(": "));
  line.append(reason);
  line.push_back('\n');
  PrintError(line);
}

// The directory part of a file name, or an empty text for the current directory.
NativeStringView FolderOf(NativeStringView name) {
  const std::size_t end = name.find_last_of(NATIVE_PATH_SEPARATORS);
  return end == NativeStringView::npos ? NativeStringView() : name.substr(0, end + 1);
}

// NOTE: an imaging library may fail a save without a system error (Wine's GDI+ does on a full
// disk); the folder then tells what it can: too little room for the bitmap, or no file created.
DWORD FolderTrouble(NativeStringView name, SIZE_T bitmapBytes) {
  const NativeString folder(FolderOf(name));
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceEx(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr) &&
      available.QuadPart < bitmapBytes) {
    return ERROR_DISK_FULL;
  }
  const NativeString probe = ComposeTemporaryName(name);
  SetLastError(0);
  HANDLE file = CreateFile(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  DeleteFile(probe.c_str());
  return 0;
}

// Why a save of a bitmap that was read failed, in the system's words when it gave any.
void ReportNotWritten(NativeStringView name, SaveOutcome outcome, SIZE_T bitmapBytes) {
  if (outcome.Error == 0) outcome.Error = FolderTrouble(name, bitmapBytes);
  if (outcome.Error != 0) {
    const NativeString message = SystemMessage(outcome.Error);
    if (!message.empty()) {
      ReportLine(name, message);
      return;
    }
  }
  NativeString reason(NATIVE_TEXT("the imaging library could not write the image (status "));
  reason.append(DecimalText(static_cast<std::uint32_t>(outcome.Library)));
  reason.push_back(')');
  ReportLine(name, reason);
}

}  // namespace

void ReportSystemError(NativeStringView subject, DWORD error) {
  NativeString message = SystemMessage(error);
  if (message.empty()) {
    message = NATIVE_TEXT("error ");
    message.append(DecimalText(error));
  }
  ReportLine(subject, message);
}

CaptureResult SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat& format) {
  GpBitmap* bitmap = MakeBitmap(block);
  const NativeString name =
      ComposeCaptureName(settings.BaseName.value_or(NativeStringView()), settings.NextNumber, format.Extension);
  ++settings.NextNumber;

  NativeString line(NATIVE_TEXT("Writing image to \""));
  line.append(name);
  line.append(NATIVE_TEXT("\"..."));
  PrintText(line);

  const SaveOutcome outcome = bitmap != nullptr ? SaveComplete(bitmap, name, format) : SaveOutcome{};
  PrintText(outcome.Saved ? NATIVE_TEXT("Ok.\n") : NATIVE_TEXT("Failed.\n"));

  if (bitmap != nullptr) GdipDisposeImage(bitmap);
  if (outcome.Saved) return CaptureResult::Saved;
  if (bitmap == nullptr) {
    ReportLine(name, NATIVE_TEXT("the image on the clipboard could not be read"));
    return CaptureResult::Unreadable;
  }
  ReportNotWritten(name, outcome, block.ByteSize);
  return CaptureResult::NotWritten;
}

bool CheckCaptureFolder(const RunSettings& settings, const OutputFormat& format) {
  const NativeStringView base = settings.BaseName.value_or(NativeStringView());
  const NativeString name = ComposeCaptureName(base, settings.NextNumber, format.Extension);
  DWORD error = 0;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const NativeString probe = ComposeTemporaryName(name);
    SetLastError(0);
    HANDLE file = CreateFile(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      DeleteFile(probe.c_str());
      return true;
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS) break;
  }
  const NativeStringView folder = FolderOf(base);
  NativeString subject;
  if (folder.empty()) {
    subject = NATIVE_TEXT("cannot create files in the current folder");
  } else {
    subject = NATIVE_TEXT("cannot create files in \"");
    subject.append(folder);
    subject.push_back('"');
  }
  ReportSystemError(subject, error);
  return false;
}
