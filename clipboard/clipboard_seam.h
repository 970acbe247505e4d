// The clipboard, memory-lock, sleep and key-check operations the watch calls, by their Win32 names.
#pragma once

#include "base/native.h"

#if defined(_WIN32)
// NOTE: on Windows the pause, the key check and the opening and closing of the clipboard are the
// platform's own (platform/windows/clipboard.cc), built on the Win32 calls of the same names: the
// pause waits for the clipboard's change notice or a key, the key check reads the console's input
// records, and the opening tries again while another program holds the clipboard. The names are
// mapped to them here, as the SDK maps MoveFileEx to MoveFileExW.
void WaitForClipboardChange(DWORD milliseconds);
int ConsoleKeyPressed();
BOOL OpenClipboardForPass(HWND owner);
BOOL CloseClipboardAfterPass();
#define Sleep WaitForClipboardChange
#define _kbhit ConsoleKeyPressed
#define OpenClipboard OpenClipboardForPass
#define CloseClipboard CloseClipboardAfterPass
#else
constexpr UINT CF_DIB = 8;

BOOL OpenClipboard(HWND owner);
UINT EnumClipboardFormats(UINT format);
HANDLE GetClipboardData(UINT format);
BOOL EmptyClipboard();
BOOL CloseClipboard();
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);
// A number that changes whenever the clipboard's content does.
DWORD GetClipboardSequenceNumber();
void Sleep(DWORD milliseconds);
int _kbhit();
#endif

// Connects to the platform's clipboard before the watch begins; on failure it has said why on the
// error stream. Always succeeds where the clipboard is part of the system.
bool ConnectClipboard();
