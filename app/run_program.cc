#include "app/run_program.h"

#include "app/command_line.h"
#include "clipboard/clipboard_seam.h"
#include "clipboard/watch.h"
#include "imaging/capture.h"
#include "imaging/output_format.h"

namespace {

// Holds the started imaging library; shuts it down on every way out of the run.
class ImagingSession {
 public:
  ImagingSession() {
    GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    started_ = GdiplusStartup(&token_, &input, nullptr) == Ok;
  }
  ~ImagingSession() {
    if (started_) GdiplusShutdown(token_);
  }
  ImagingSession(const ImagingSession&) = delete;
  ImagingSession& operator=(const ImagingSession&) = delete;
  bool Started() const { return started_; }

 private:
  ULONG_PTR token_ = 0;
  bool started_ = false;
};

// Says on the error stream that standard output took nothing, and why; the status to end with.
int OutputFailed() {
  ReportSystemError(NATIVE_TEXT("standard output"), GetLastError());
  return 1;
}

// Says which base name is used when several were given.
void WarnOfSeveralBaseNames(NativeStringView used) {
  NativeString line(NATIVE_TEXT("dibsnap: more than one base name given; using the last, \""));
  line.append(used);
  line.append(NATIVE_TEXT("\"\n"));
  PrintError(line);
}

}  // namespace

int RunProgram(int argc, const NativeChar* const* argv) {
  RunSettings settings = ParseCommandLine(argc, argv);
  if (settings.Info == InfoRequest::Version) return PrintVersion() ? 0 : OutputFailed();
  if (settings.Info == InfoRequest::Help) return PrintUsage() ? 0 : OutputFailed();
  if (!settings.BaseName) {
    PrintUsage();
    return 1;
  }
  if (settings.BaseNameCount > 1) WarnOfSeveralBaseNames(*settings.BaseName);

  ImagingSession imaging;
  if (!imaging.Started()) return 1;

  OutputFormat format = SelectOutputFormat(settings);
  if (FindEncoderByMimeType(format.MimeType, &format.EncoderClsid) < 0) return 1;

  // Refused before the clipboard is touched: the start-up clearing would discard an image for a
  // watch that could write none.
  if (!CheckCaptureFolder(settings, format)) return 1;
  if (!ConnectClipboard()) return 1;
  ClearClipboardAtStart();
  WatchClipboard(settings, format);
  return 0;
}
