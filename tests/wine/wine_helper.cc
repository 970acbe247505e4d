// Test-only helper for the Wine tests of dibsnap.exe:
//   wine_helper put <file> <seconds>
//       puts the file's bytes on the clipboard as one CF_DIB block, exactly as they are, and stays
//       the clipboard's owner until the block is taken (status 0) or the seconds run out (status 2)
//   wine_helper wait dib|empty <seconds>
//       waits until the clipboard holds a CF_DIB image (dib) or none (empty); status 2 on timeout
//   wine_helper run <status file> <screen file|-> <stdin file|-> <stdout file|-> <program> [args]
//       runs the program on this console, stdin and stdout from and to the files when given, writes
//       its exit status (or "timeout") to the status file, then the console's screen text, as
//       UTF-8, to the screen file when given
//   wine_helper burst <count> <milliseconds apart> <width> <height> <first>
//       copies count distinct width x height CF_DIB pictures, numbered from first, one every so many
//       milliseconds, as a fast hand copies; status 0 once the last one is taken (and "taken_ms <n>"
//       on standard output: how long after it was copied), 2 when it is still there 20 seconds
//       after it was copied (see BurstPixel for the pictures)
//   wine_helper keys <status file> <program> [args]
//       runs the program on this console, writes every kind of console input record but a key
//       going down (a key release, a lone Shift, mouse, focus, size and menu records), then after
//       two seconds one key going down with no release; writes "<running after the records>
//       <exit status>" (1 or 0, then a number or "timeout") to the status file
//   wine_helper detached <status file> <program> [args]
//       runs the program with no console at all (DETACHED_PROCESS) and writes its exit status (or
//       "timeout") to the status file
//   wine_helper end <how>
//       ends the dibsnap of this desktop as the session's end does (session), or as taskkill
//       without /F does (close), through its hidden window; status 2 when there is none
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPollMs = 50;
// Longest a run may take before its program is ended from here.
constexpr DWORD kRunLimitMs = 300000;

// A window handle destroyed when the holder goes.
class Window {
 public:
  explicit Window(HWND window) : window_(window) {}
  ~Window() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND Get() const { return window_; }

 private:
  HWND window_;
};

// A kernel handle closed when the holder goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

DWORD Deadline(const wchar_t* seconds) { return GetTickCount() + 1000 * static_cast<DWORD>(_wtoi(seconds)); }

bool Expired(DWORD deadline) { return static_cast<LONG>(GetTickCount() - deadline) >= 0; }

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const wchar_t* path, std::vector<char>* bytes) {
  Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size{};
  if (file.Get() == nullptr || !GetFileSizeEx(file.Get(), &size) || size.QuadPart > (1 << 30)) return false;
  bytes->resize(static_cast<std::size_t>(size.QuadPart));
  DWORD read = 0;
  return bytes->empty() ||
         (ReadFile(file.Get(), bytes->data(), static_cast<DWORD>(bytes->size()), &read, nullptr) &&
          read == bytes->size());
}

// Writes the text to a new file; false when it cannot be written.
bool WriteWholeFile(const wchar_t* path, const std::string& text) {
  Handle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return file.Get() != nullptr &&
         WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

std::string ToUtf8(const wchar_t* text, int units) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string utf8(bytes > 0 ? static_cast<std::size_t>(bytes) : 0, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

bool WaitForDib(bool wanted, DWORD deadline) {
  for (;;) {
    if ((IsClipboardFormatAvailable(CF_DIB) != 0) == wanted) return true;
    if (Expired(deadline)) return false;
    Sleep(kPollMs);
  }
}

// Opens the clipboard for the window, trying again while another program holds it.
bool OpenClipboardBy(HWND owner, DWORD deadline) {
  while (!OpenClipboard(owner)) {
    if (Expired(deadline)) return false;
    Sleep(kPollMs);
  }
  return true;
}

int Put(const wchar_t* path, const wchar_t* seconds) {
  const DWORD deadline = Deadline(seconds);
  std::vector<char> bytes;
  if (!ReadWholeFile(path, &bytes) || bytes.empty()) {
    std::fprintf(stderr, "wine_helper: cannot read the block file\n");
    return 1;
  }
  // NOTE: the block is placed by a window of ours, which stays the clipboard's owner until the
  // block is taken, as an ordinary program that copies an image does.
  Window owner(CreateWindowExW(0, L"STATIC", L"wine_helper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr));
  if (owner.Get() == nullptr || !OpenClipboardBy(owner.Get(), deadline)) {
    std::fprintf(stderr, "wine_helper: cannot open the clipboard\n");
    return 1;
  }
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  void* at = block != nullptr ? GlobalLock(block) : nullptr;
  if (at != nullptr) {
    std::memcpy(at, bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  const bool placed = at != nullptr && EmptyClipboard() && SetClipboardData(CF_DIB, block) != nullptr;
  CloseClipboard();
  if (!placed) {
    if (block != nullptr) GlobalFree(block);
    std::fprintf(stderr, "wine_helper: cannot place the block\n");
    return 1;
  }
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (!IsClipboardFormatAvailable(CF_DIB)) return 0;
    if (Expired(deadline)) return 2;
    Sleep(kPollMs);
  }
}

// The command line of a child: each argument quoted the way the C runtime splits it again.
std::wstring QuoteArguments(int count, wchar_t** arguments) {
  std::wstring line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line.push_back(L' ');
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t* c = arguments[i]; *c != 0; ++c) {
      if (*c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(*c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line.push_back(*c);
    }
    line.append(2 * backslashes, L'\\');
    line.push_back(L'"');
  }
  return line;
}

// The console's screen text up to the cursor row, right-trimmed lines, as UTF-8.
std::string ScreenText() {
  HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) return std::string();
  std::string text;
  std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read)) break;
    while (read > 0 && (row[read - 1] == L' ' || row[read - 1] == 0)) --read;
    text += ToUtf8(row.data(), static_cast<int>(read));
    text += '\n';
  }
  return text;
}

// Starts the program (arguments[0], then its arguments); its process handle, or nullptr once it
// has said why.
HANDLE StartProgram(int count, wchar_t** arguments, STARTUPINFOW* startup, BOOL inherit, DWORD flags) {
  std::wstring line = QuoteArguments(count, arguments);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, startup, &process)) {
    std::fprintf(stderr, "wine_helper: cannot start the program\n");
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits for the child to end: its exit status, or "timeout" once it has been ended from here.
std::string WaitForExit(HANDLE child, DWORD limitMs) {
  if (WaitForSingleObject(child, limitMs) != WAIT_OBJECT_0) {
    TerminateProcess(child, 255);
    return "timeout";
  }
  DWORD code = 0;
  GetExitCodeProcess(child, &code);
  return std::to_string(code);
}

HANDLE OpenInheritable(const wchar_t* path, bool forWriting) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path, forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, forWriting ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

int Run(int count, wchar_t** arguments) {
  const wchar_t* statusPath = arguments[0];
  const wchar_t* screenPath = arguments[1];
  const wchar_t* stdinPath = arguments[2];
  const wchar_t* stdoutPath = arguments[3];
  const bool ownStdin = std::wcscmp(stdinPath, L"-") != 0;
  const bool ownStdout = std::wcscmp(stdoutPath, L"-") != 0;
  Handle input(ownStdin ? OpenInheritable(stdinPath, false) : nullptr);
  Handle output(ownStdout ? OpenInheritable(stdoutPath, true) : nullptr);
  if ((ownStdin && input.Get() == nullptr) || (ownStdout && output.Get() == nullptr)) {
    std::fprintf(stderr, "wine_helper: cannot open the redirect files\n");
    return 1;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ownStdin ? input.Get() : GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ownStdout ? output.Get() : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  Handle child(StartProgram(count - 4, arguments + 4, &startup, TRUE, 0));
  if (child.Get() == nullptr) return 1;
  const std::string status = WaitForExit(child.Get(), kRunLimitMs);

  if (std::wcscmp(screenPath, L"-") != 0 && !WriteWholeFile(screenPath, ScreenText())) return 1;
  return WriteWholeFile(statusPath, status + "\n") ? 0 : 1;
}

// A 24-bit picture of the burst: blue and green gradients shifted by the picture's number, red
// the number itself, so each file tells which copy it holds and whether its pixels are in place.
void BurstPixel(int number, int x, int y, BYTE* bgr) {
  bgr[0] = static_cast<BYTE>(x * 3 + number * 29);
  bgr[1] = static_cast<BYTE>(y * 5 + number * 53);
  bgr[2] = static_cast<BYTE>(number);
}

// A bottom-up 24-bit CF_DIB block of the numbered picture, in a movable global block.
HGLOBAL BurstBlock(int number, int width, int height) {
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
  const std::size_t size = sizeof(BITMAPINFOHEADER) + stride * static_cast<std::size_t>(height);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  auto* bytes = block != nullptr ? static_cast<BYTE*>(GlobalLock(block)) : nullptr;
  if (bytes == nullptr) {
    if (block != nullptr) GlobalFree(block);
    return nullptr;
  }
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(bytes);
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = 24;
  header->biCompression = BI_RGB;
  for (int y = 0; y < height; ++y) {
    BYTE* row = bytes + sizeof(BITMAPINFOHEADER) + stride * static_cast<std::size_t>(height - 1 - y);
    for (int x = 0; x < width; ++x) BurstPixel(number, x, y, row + 3 * x);
  }
  GlobalUnlock(block);
  return block;
}

// Handles this thread's messages until the deadline: a copying program answers the clipboard's
// messages (WM_DESTROYCLIPBOARD) while it waits.
void PumpUntil(DWORD deadline) {
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    if (left <= 0) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

int Burst(int count, int apart, int width, int height, int first) {
  Window owner(CreateWindowExW(0, L"STATIC", L"wine_helper burst", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr));
  if (owner.Get() == nullptr || count <= 0 || apart < 0 || width <= 0 || height <= 0) {
    std::fprintf(stderr, "wine_helper: cannot start the burst\n");
    return 1;
  }
  std::vector<HGLOBAL> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(BurstBlock(first + i, width, height));
  const DWORD start = GetTickCount();
  for (int i = 0; i < count; ++i) {
    PumpUntil(start + static_cast<DWORD>(i * apart));
    // NOTE: the clipboard is busy while the watch reads it; a copying program tries again.
    const DWORD giveUp = GetTickCount() + 10000;
    while (!OpenClipboard(owner.Get())) {
      if (Expired(giveUp)) return 1;
      PumpUntil(GetTickCount() + 1);
    }
    const bool placed = blocks[i] != nullptr && EmptyClipboard() && SetClipboardData(CF_DIB, blocks[i]) != nullptr;
    CloseClipboard();
    if (!placed) {
      std::fprintf(stderr, "wine_helper: cannot place picture %d\n", first + i);
      return 1;
    }
  }
  const DWORD copied = GetTickCount();
  const DWORD deadline = copied + 20000;
  while (IsClipboardFormatAvailable(CF_DIB)) {
    if (Expired(deadline)) return 2;
    PumpUntil(GetTickCount() + 1);
  }
  std::printf("taken_ms %lu\n", GetTickCount() - copied);
  return 0;
}

// Writes the records to the console's input.
bool WriteRecords(HANDLE console, const INPUT_RECORD* records, DWORD count) {
  DWORD written = 0;
  return WriteConsoleInputW(console, records, count, &written) && written == count;
}

INPUT_RECORD KeyRecord(bool down, WORD key, wchar_t character) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = key;
  record.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  return record;
}

int Keys(int count, wchar_t** arguments) {
  const wchar_t* statusPath = arguments[0];
  HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  Handle child(StartProgram(count - 1, arguments + 1, &startup, TRUE, 0));
  if (child.Get() == nullptr) return 1;
  Sleep(2000);
  INPUT_RECORD others[6] = {KeyRecord(false, 'X', L'x'), KeyRecord(true, VK_SHIFT, 0)};
  others[2].EventType = MOUSE_EVENT;
  others[2].Event.MouseEvent.dwMousePosition = COORD{3, 2};
  others[2].Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
  others[3].EventType = FOCUS_EVENT;
  others[3].Event.FocusEvent.bSetFocus = TRUE;
  others[4].EventType = WINDOW_BUFFER_SIZE_EVENT;
  others[4].Event.WindowBufferSizeEvent.dwSize = COORD{80, 25};
  others[5].EventType = MENU_EVENT;
  others[5].Event.MenuEvent.dwCommandId = 1;
  const bool written = WriteRecords(console, others, 6);
  const bool running = WaitForSingleObject(child.Get(), 2000) == WAIT_TIMEOUT;
  const INPUT_RECORD press = KeyRecord(true, 'X', L'x');
  const bool pressed = written && WriteRecords(console, &press, 1);
  const std::string status = WaitForExit(child.Get(), pressed ? 20000 : 0);
  return WriteWholeFile(statusPath, std::string(running ? "1 " : "0 ") + status + "\n") ? 0 : 1;
}

int Detached(int count, wchar_t** arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  Handle child(StartProgram(count - 1, arguments + 1, &startup, FALSE, DETACHED_PROCESS));
  if (child.Get() == nullptr) return 1;
  const std::string status = WaitForExit(child.Get(), kRunLimitMs);
  return WriteWholeFile(arguments[0], status + "\n") ? 0 : 1;
}

int End(const wchar_t* how) {
  HWND window = FindWindowW(L"dibsnap", nullptr);
  if (window == nullptr) return 2;
  if (std::wcscmp(how, L"close") == 0) return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"put") == 0) return Put(argv[2], argv[3]);
  if (argc == 4 && std::wcscmp(argv[1], L"wait") == 0) {
    const bool dib = std::wcscmp(argv[2], L"dib") == 0;
    return WaitForDib(dib, Deadline(argv[3])) ? 0 : 2;
  }
  if (argc >= 7 && std::wcscmp(argv[1], L"run") == 0) return Run(argc - 2, argv + 2);
  if (argc == 7 && std::wcscmp(argv[1], L"burst") == 0) {
    return Burst(_wtoi(argv[2]), _wtoi(argv[3]), _wtoi(argv[4]), _wtoi(argv[5]), _wtoi(argv[6]));
  }
  if (argc >= 4 && std::wcscmp(argv[1], L"keys") == 0) return Keys(argc - 2, argv + 2);
  if (argc >= 4 && std::wcscmp(argv[1], L"detached") == 0) return Detached(argc - 2, argv + 2);
  if (argc == 3 && std::wcscmp(argv[1], L"end") == 0) return End(argv[2]);
  std::fprintf(stderr, "usage: wine_helper put <file> <seconds> | wait dib|empty <seconds> | run ... | burst ... | keys ... | detached ... | end session|close\n");
  return 1;
}
