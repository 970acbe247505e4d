#include "app/run_program.h"

#include "app/command_line.h"
#include "clipboard/clipboard_seam.h"
#include "clipboard/watch.h"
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

}  // namespace

int RunProgram(int argc, const NativeChar* const* argv) {
  RunSettings settings = ParseCommandLine(argc, argv);
  if (settings.Info == InfoRequest::Version) {
    PrintVersion();
    return 0;
  }
  if (settings.Info == InfoRequest::Help) {
    PrintUsage();
    return 0;
  }
  if (!settings.BaseName) {
    PrintUsage();
    return 1;
  }

  ImagingSession imaging;
  if (!imaging.Started()) return 1;

  OutputFormat format = SelectOutputFormat(settings);
  if (FindEncoderByMimeType(format.MimeType, &format.EncoderClsid) < 0) return 1;

  if (!ConnectClipboard()) return 1;
  ClearClipboardAtStart();
  WatchClipboard(settings, format);
  return 0;
}
