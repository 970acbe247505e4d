#include <cstdio>

#include "clipboard/clipboard_seam.h"

bool ConnectClipboard() { return true; }
BOOL OpenClipboard(HWND) { return FALSE; }
UINT EnumClipboardFormats(UINT) { return 0; }
HANDLE GetClipboardData(UINT) { return nullptr; }
BOOL EmptyClipboard() { return FALSE; }
BOOL CloseClipboard() { return TRUE; }
LPVOID GlobalLock(HGLOBAL) { return nullptr; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }
SIZE_T GlobalSize(HGLOBAL) { return 0; }
