#include <algorithm>
#include <string>

#include "base/native.h"

namespace {

// Longest piece handed to one write call, in UTF-16 code units.
constexpr std::size_t kPieceUnits = 8192;

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Writes all bytes to a file or pipe; false when the handle refuses them.
bool WriteAll(HANDLE out, const char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(out, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Shows one piece on the console through its wide-character output.
bool WriteConsolePiece(HANDLE out, const wchar_t* text, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(out, text, static_cast<DWORD>(size), &written, nullptr) || written == 0) return false;
    text += written;
    size -= written;
  }
  return true;
}

// Writes one piece to a file or pipe as UTF-8.
bool WriteUtf8Piece(HANDLE out, const wchar_t* text, std::size_t size) {
  // NOTE: an unpaired surrogate (possible in a Windows file name) has no UTF-8 form; the
  // conversion writes U+FFFD in its place and goes on, so the rest of the line is kept.
  const int units = static_cast<int>(size);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, units, utf8.data(), bytes, nullptr, nullptr);
  return WriteAll(out, utf8.data(), utf8.size());
}

// Writes text to one of the standard handles; false, with the last error set, when it refused it.
bool PrintTo(DWORD which, NativeStringView text) {
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }

  std::wstring lines;
  lines.reserve(text.size() + 8);
  for (wchar_t c : text) {
    if (c == L'\n') lines.push_back(L'\r');
    lines.push_back(c);
  }

  // NOTE: a console takes UTF-16 as it is, so no character of a name can stop the output there;
  // a file or pipe gets UTF-8, written straight through with no buffer of the runtime in between,
  // so each line is in place as soon as it is printed.
  DWORD mode = 0;
  const bool console = GetConsoleMode(out, &mode) != 0;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t size = std::min(kPieceUnits, lines.size() - at);
    if (at + size < lines.size() && IsHighSurrogate(lines[at + size - 1])) --size;
    const wchar_t* piece = lines.data() + at;
    if (!(console ? WriteConsolePiece(out, piece, size) : WriteUtf8Piece(out, piece, size))) return false;
    at += size;
  }
  return true;
}

}  // namespace

bool PrintText(NativeStringView text) { return PrintTo(STD_OUTPUT_HANDLE, text); }

void PrintError(NativeStringView text) { PrintTo(STD_ERROR_HANDLE, text); }
