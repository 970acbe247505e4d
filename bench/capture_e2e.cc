#include "bench/capture_e2e.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "clipboard/clipboard_seam.h"
#include "clipboard/watch.h"
#include "imaging/capture.h"
#include "imaging/imaging_seam.h"
#include "imaging/output_format.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 3840, kHeight = 2160;
// Longest wait for xclip to own the clipboard, or for the owner to end once it lost it.
constexpr auto kOwnerWait = std::chrono::seconds(5);
// Longest a capture may take from its offer to its file.
constexpr auto kCaptureWait = std::chrono::seconds(20);

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Writes the 24-bit bottom-up packed DIB as a PNG at libpng's default settings, the way a
// screenshot tool would offer it.
bool WriteOfferPng(const std::vector<std::uint8_t>& dib, const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_BGR;
  const png_int_32 stride = (kWidth * 3 + 3) / 4 * 4;
  // A negative stride: the rows in memory run bottom-up.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, dib.data() + 40, -stride, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// The reply to a request on connection, or nullptr when none came by the deadline (freed by the
// caller).
void* AwaitReply(xcb_connection_t* connection, unsigned int sequence, Clock::time_point deadline) {
  xcb_flush(connection);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || xcb_connection_has_error(connection)) return nullptr;
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

// A second X connection that asks the server who owns CLIPBOARD.
struct OwnerProbe {
  xcb_connection_t* Connection = nullptr;
  xcb_atom_t Clipboard = XCB_NONE;

  OwnerProbe() {
    Connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(Connection)) return;
    auto* atom = static_cast<xcb_intern_atom_reply_t*>(AwaitReply(
        Connection, xcb_intern_atom(Connection, 0, 9, "CLIPBOARD").sequence, Clock::now() + kOwnerWait));
    if (atom != nullptr) Clipboard = atom->atom;
    std::free(atom);
  }
  ~OwnerProbe() { xcb_disconnect(Connection); }
  OwnerProbe(const OwnerProbe&) = delete;
  OwnerProbe& operator=(const OwnerProbe&) = delete;

  bool Usable() const { return !xcb_connection_has_error(Connection) && Clipboard != XCB_NONE; }

  // Waits until someone owns the clipboard; false when nobody does in time.
  bool AwaitOwner() const {
    const auto deadline = Clock::now() + kOwnerWait;
    for (;;) {
      auto* reply = static_cast<xcb_get_selection_owner_reply_t*>(
          AwaitReply(Connection, xcb_get_selection_owner(Connection, Clipboard).sequence, deadline));
      const xcb_window_t owner = reply == nullptr ? XCB_NONE : reply->owner;
      std::free(reply);
      if (owner != XCB_NONE) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// The program owning the clipboard with a file as image/png: xclip on X, wl-copy (which reads the
// file on its input) on Wayland. Ended on every way out.
struct OwnerProcess {
  pid_t Pid = -1;

  OwnerProcess(const std::string& path, bool wayland) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, wayland ? path.c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* xclip[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path.c_str(), nullptr};
    const char* wlCopy[] = {"wl-copy", "--foreground", "-t", "image/png", nullptr};
    const char** argv = wayland ? wlCopy : xclip;
    if (posix_spawnp(&Pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OwnerProcess() {
    if (Pid > 0 && !AwaitExit()) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;

  // Waits for the owner to end (xclip and wl-copy do once they lost the clipboard); false when it
  // has not in time.
  bool AwaitExit() {
    const auto deadline = Clock::now() + kOwnerWait;
    while (waitpid(Pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Pid = -1;
    return true;
  }
};

struct PassTimes {
  double Total = 0, Transfer = 0, Decode = 0, Encode = 0;
};

// One watch pass, as the watch makes it, timed step by step; false when it saw no image.
bool TimedPass(RunSettings& settings, const OutputFormat& format, PassTimes* times) {
  const Clock::time_point start = Clock::now();
  if (!OpenClipboard(nullptr)) return false;
  const Clock::time_point opened = Clock::now();
  UINT found = 0;
  do {
    found = EnumClipboardFormats(found);
  } while (found != 0 && found != CF_DIB);
  const Clock::time_point listed = Clock::now();
  if (found != CF_DIB) {
    CloseClipboard();
    return false;
  }
  HANDLE handle = GetClipboardData(CF_DIB);
  DibBlock block;
  if (handle != nullptr) {
    block.Header = static_cast<const BITMAPINFO*>(GlobalLock(handle));
    if (block.Header != nullptr) block.ByteSize = GlobalSize(handle);
  }
  const Clock::time_point decoded = Clock::now();
  SaveCapture(block, settings, format);
  const Clock::time_point saved = Clock::now();
  if (block.Header != nullptr) GlobalUnlock(handle);
  EmptyClipboard();
  CloseClipboard();
  times->Total = Ms(start, saved);
  times->Transfer = Ms(opened, listed);
  times->Decode = Ms(listed, decoded);
  times->Encode = Ms(decoded, saved);
  return true;
}

// Offers the file, runs passes until one takes it, and checks that the capture is a 4K PNG. On X
// the passes begin once the server names an owner; on Wayland (probe nullptr) at once, as a pass
// that finds no image costs a look at what the compositor sent.
bool Capture(const std::string& offer, const std::string& written, const OwnerProbe* probe, RunSettings& settings,
             const OutputFormat& format, PassTimes* times) {
  OwnerProcess owner(offer, probe == nullptr);
  if (owner.Pid < 0 || (probe != nullptr && !probe->AwaitOwner())) return false;
  const auto deadline = Clock::now() + kCaptureWait;
  while (!TimedPass(settings, format, times)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const bool read = png_image_begin_read_from_file(&image, written.c_str()) != 0;
  const bool whole = read && image.width == kWidth && image.height == kHeight;
  png_image_free(&image);
  std::filesystem::remove(written);
  return whole && owner.AwaitExit();
}

}  // namespace

int EndToEndChild(const std::string& directory, int captures, bool wayland) {
  // The saves' progress lines go nowhere; the figures go to the stdout this process was given.
  std::fflush(stdout);
  const int out = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
  close(null);
  FILE* report = fdopen(out, "w");
  if (report == nullptr) return 1;

  // Two screenshots a pixel apart, taken in turn: the image taken last is never offered again.
  std::vector<std::uint8_t> dib = MakeCorpusDib(CorpusKind::Screenshot, kWidth, kHeight, 24);
  const std::string offers[2] = {directory + "/offer-a.png", directory + "/offer-b.png"};
  if (!WriteOfferPng(dib, offers[0])) return 1;
  dib[40] ^= 0xFF;
  if (!WriteOfferPng(dib, offers[1])) return 1;
  std::vector<std::uint8_t>().swap(dib);

  ULONG_PTR token = 0;
  GdiplusStartupInput input{};
  input.GdiplusVersion = 1;
  RunSettings settings;
  const std::string base = directory + "/e2e";
  settings.BaseName = base;
  OutputFormat format = SelectOutputFormat(settings);
  if (GdiplusStartup(&token, &input, nullptr) != Ok || FindEncoderByMimeType(format.MimeType, &format.EncoderClsid) < 0)
    return 1;
  if (!ConnectClipboard()) return 1;
  ClearClipboardAtStart();
  std::optional<OwnerProbe> probe;
  if (!wayland) {
    probe.emplace();
    if (!probe->Usable()) return 1;
  }

  std::vector<double> total, transfer, decode, encode;
  for (int i = 0; i <= captures; ++i) {
    const std::string written = std::string(ComposeCaptureName(base, settings.NextNumber, format.Extension));
    PassTimes times;
    if (!Capture(offers[i % 2], written, probe ? &*probe : nullptr, settings, format, &times)) {
      std::fprintf(stderr, "capture_bench: end-to-end capture %d failed\n", i);
      return 1;
    }
    if (i == 0) continue;  // the first one warms up
    total.push_back(times.Total);
    transfer.push_back(times.Transfer);
    decode.push_back(times.Decode);
    encode.push_back(times.Encode);
  }
  const char* prefix = wayland ? "wayland_" : "";
  std::fprintf(report, "%se2e_4k_png_ms: %.1f\n", prefix, Median(total));
  std::fprintf(report, "%se2e_4k_transfer_ms: %.1f\n", prefix, Median(transfer));
  std::fprintf(report, "%se2e_4k_decode_ms: %.1f\n", prefix, Median(decode));
  std::fprintf(report, "%se2e_4k_encode_ms: %.1f\n", prefix, Median(encode));
  std::fprintf(report, "%se2e_4k_offer_bytes: %ju\n", prefix,
               static_cast<std::uintmax_t>(std::filesystem::file_size(offers[0])));
  return std::fclose(report) == 0 ? 0 : 1;
}
