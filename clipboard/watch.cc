#include "clipboard/watch.h"

#include "clipboard/clipboard_seam.h"
#include "imaging/capture.h"

void ClearClipboardAtStart() {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  CloseClipboard();
}

namespace {

bool HasDib() {
  UINT format = 0;
  do {
    format = EnumClipboardFormats(format);
  } while (format != 0 && format != CF_DIB);
  return format == CF_DIB;
}

// Takes the open clipboard's CF_DIB image: saves it while the block is locked.
void TakeImage(RunSettings& settings, const OutputFormat& format) {
  HANDLE handle = GetClipboardData(CF_DIB);
  DibBlock block;
  if (handle != nullptr) {
    block.Header = static_cast<const BITMAPINFO*>(GlobalLock(handle));
    if (block.Header != nullptr) block.ByteSize = GlobalSize(handle);
  }
  SaveCapture(block, settings, format);
  if (block.Header != nullptr) GlobalUnlock(handle);
}

}  // namespace

void WatchClipboard(RunSettings& settings, const OutputFormat& format) {
  for (;;) {
    if (_kbhit()) return;
    Sleep(PollIntervalMs);
    if (!OpenClipboard(nullptr)) continue;
    if (HasDib()) {
      TakeImage(settings, format);
      EmptyClipboard();
    }
    CloseClipboard();
  }
}
