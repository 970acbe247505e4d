// The clipboard, memory-lock, sleep and key-check operations the watch calls, by their Win32 names.
#pragma once

#include "base/native.h"

#if defined(_WIN32)
#include <conio.h>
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
