#include "platform/windows/console_input.h"

namespace {

// Records read from the console at a time.
constexpr DWORD kRecordBatch = 64;

struct ConsoleInput {
  bool opened = false;
  HANDLE handle = nullptr;
  bool keyTaken = false;
};

ConsoleInput input;

// The console's input handle: standard input when it is a console, else CONIN$.
HANDLE OpenConsoleInput() {
  HANDLE standard = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (standard != nullptr && standard != INVALID_HANDLE_VALUE && GetConsoleMode(standard, &mode)) return standard;
  // NOTE: with standard input redirected the console is still there to type in; CONIN$ is its
  // input whatever standard input is. Without a console it cannot be opened: no key, and the
  // watch runs until it is ended.
  HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  return console == INVALID_HANDLE_VALUE ? nullptr : console;
}

// A modifier or lock key alone does not stop the watch: it comes before the key it modifies (the
// Ctrl of Ctrl+C, the Alt of Alt+Tab).
bool IsModifierKey(WORD key) {
  switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL:
    case VK_RCONTROL: case VK_LMENU: case VK_RMENU: case VK_LWIN: case VK_RWIN: case VK_CAPITAL:
    case VK_NUMLOCK: case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

bool IsKeyPress(const INPUT_RECORD& record) {
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return false;
  const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
  return key.uChar.UnicodeChar != 0 || (key.wVirtualKeyCode != 0 && !IsModifierKey(key.wVirtualKeyCode));
}

}  // namespace

HANDLE ConsoleInputHandle() {
  if (!input.opened) {
    input.opened = true;
    input.handle = OpenConsoleInput();
  }
  return input.handle;
}

bool ConsoleKeyWaiting() {
  if (input.keyTaken) return true;
  HANDLE console = ConsoleInputHandle();
  if (console == nullptr) return false;
  INPUT_RECORD records[kRecordBatch];
  for (;;) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(console, &waiting)) break;
    if (waiting == 0) return false;
    DWORD peeked = 0;
    if (!PeekConsoleInputW(console, records, kRecordBatch, &peeked)) break;
    if (peeked == 0) return false;
    DWORD take = peeked;
    for (DWORD i = 0; i < peeked; ++i) {
      if (IsKeyPress(records[i])) {
        take = i + 1;
        input.keyTaken = true;
        break;
      }
    }
    // The records looked at go, up to and with the key press: the first in the buffer are the
    // ones peeked.
    DWORD read = 0;
    if (!ReadConsoleInputW(console, records, take, &read) || read == 0) break;
    if (input.keyTaken) return true;
  }
  // NOTE: a console that cannot be read stays signalled; it is given up, so that the wait on it
  // cannot spin, and the watch runs on without a key.
  input.handle = nullptr;
  return false;
}
