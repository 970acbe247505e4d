// The watch's clipboard on Windows: the pause between passes waits for the clipboard's change
// notice or a key, and the clipboard is opened again while another program holds it. These carry
// out the core's Sleep, _kbhit, OpenClipboard and CloseClipboard (clipboard/clipboard_seam.h maps
// the names) over the Win32 calls of the same names.
#include <algorithm>

#include "base/native.h"
#include "platform/windows/console_input.h"
#include "platform/windows/pending_file.h"

namespace {

// The least time between two looks at the clipboard.
constexpr ULONGLONG kMinPassGapMs = 30;
// How long an open is tried again while another program holds the clipboard.
constexpr ULONGLONG kOpenRetryMs = 20;
constexpr DWORD kOpenRetryPauseMs = 2;

constexpr wchar_t kWindowClass[] = L"dibsnap";

struct Watch {
  // Message-only window on the clipboard's format listener list.
  HWND listener = nullptr;
  // Hidden top-level window: message-only windows are not told of the session's end.
  HWND session = nullptr;
  // The clipboard's sequence number when dibsnap last closed it: the state it has seen.
  DWORD seenSequence = 0;
  bool looked = false;
  // When the clipboard was last opened for a look.
  ULONGLONG lastLookMs = 0;
};

Watch watch;

LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLIPBOARDUPDATE:
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) EndInterrupted();
      return 0;
    case WM_CLOSE:
      // NOTE: taskkill without /F asks the top-level windows to close; dibsnap ends as when its
      // console is closed instead of going on without its window.
      EndInterrupted();
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void CreateWatchWindows() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WatchWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassExW(&windowClass) == 0) return;
  watch.listener = CreateWindowExW(0, kWindowClass, L"dibsnap", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  // NOTE: without the listener the pause is a plain one of the whole interval, as if no notice
  // had come.
  if (watch.listener != nullptr && !AddClipboardFormatListener(watch.listener)) {
    DestroyWindow(watch.listener);
    watch.listener = nullptr;
  }
  watch.session = CreateWindowExW(0, kWindowClass, L"dibsnap", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
}

ULONGLONG NowMs() { return GetTickCount64(); }

// Whether the clipboard changed since dibsnap last looked at it.
bool ClipboardMoved() { return !watch.looked || GetClipboardSequenceNumber() != watch.seenSequence; }

// Handles the messages waiting on this thread's queue.
void DispatchWaitingMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) continue;
    DispatchMessageW(&message);
  }
}

}  // namespace

bool ConnectClipboard() {
  CreateWatchWindows();
  ConsoleInputHandle();
  return true;
}

void WaitForClipboardChange(DWORD milliseconds) {
  const ULONGLONG start = NowMs();
  const ULONGLONG latest = start + milliseconds;
  const ULONGLONG earliest = (watch.looked ? watch.lastLookMs : start) + kMinPassGapMs;
  bool news = false;
  for (;;) {
    if (ConsoleKeyWaiting()) return;
    // NOTE: dibsnap's own emptying posts a change notice too; the sequence number it left
    // behind tells that notice from another program's copy, which is the only news.
    DispatchWaitingMessages();
    news = news || ClipboardMoved();
    const ULONGLONG now = NowMs();
    const ULONGLONG until = news ? std::min(latest, earliest) : latest;
    if (now >= until) return;
    HANDLE console = ConsoleInputHandle();
    const DWORD handles = console != nullptr ? 1 : 0;
    const DWORD result = MsgWaitForMultipleObjectsEx(handles, &console, static_cast<DWORD>(until - now), QS_ALLINPUT,
                                                     MWMO_INPUTAVAILABLE);
    if (result == WAIT_FAILED) {
      Sleep(static_cast<DWORD>(until - now));
      return;
    }
  }
}

BOOL OpenClipboardForPass(HWND owner) {
  const ULONGLONG giveUp = NowMs() + kOpenRetryMs;
  // NOTE: OpenClipboard fails while another program has the clipboard open, as a copying
  // program has for a moment: the pass tries again for a few milliseconds rather than being lost.
  while (!OpenClipboard(owner)) {
    if (NowMs() >= giveUp) return FALSE;
    Sleep(kOpenRetryPauseMs);
  }
  watch.lastLookMs = NowMs();
  return TRUE;
}

BOOL CloseClipboardAfterPass() {
  // NOTE: read while the clipboard is still open, so no other program's change can fall between
  // the look and the number.
  watch.seenSequence = GetClipboardSequenceNumber();
  watch.looked = true;
  return CloseClipboard();
}

int ConsoleKeyPressed() { return ConsoleKeyWaiting() ? 1 : 0; }
