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
CaptureResult TakeImage(RunSettings& settings, const OutputFormat& format) {
  HANDLE handle = GetClipboardData(CF_DIB);
  DibBlock block;
  if (handle != nullptr) {
    block.Header = static_cast<const BITMAPINFO*>(GlobalLock(handle));
    if (block.Header != nullptr) block.ByteSize = GlobalSize(handle);
  }
  const CaptureResult result = SaveCapture(block, settings, format);
  if (block.Header != nullptr) GlobalUnlock(handle);
  return result;
}

}  // namespace

void WatchClipboard(RunSettings& settings, const OutputFormat& format) {
  // NOTE: a picture that was read but could not be written stays on the clipboard, for the user
  // to paste elsewhere or copy again once the cause is put right; it is not taken again until the
  // clipboard changes, which its sequence number tells without opening it.
  bool keeping = false;
  DWORD keptSequence = 0;
  for (;;) {
    if (_kbhit()) return;
    Sleep(PollIntervalMs);
    if (keeping && GetClipboardSequenceNumber() == keptSequence) continue;
    if (!OpenClipboard(nullptr)) continue;
    keeping = false;
    if (HasDib()) {
      if (TakeImage(settings, format) == CaptureResult::NotWritten) {
        keeping = true;
        keptSequence = GetClipboardSequenceNumber();
      } else {
        EmptyClipboard();
      }
    }
    CloseClipboard();
  }
}
