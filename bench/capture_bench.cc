// Times dibsnap's save path (packed DIB -> GdipCreateBitmapFromGdiDib -> GdipSaveImageToFile)
// against libpng at its default settings and TurboJPEG's tjCompress2 on the same corpus, prints a
// table and then the summary figures of this run, one `name: value` a line. Also measures, in a
// process of its own, the peak resident memory of saving an 8K DIB as PNG, the CPU time of an idle
// watch pass, and the end-to-end latency of a 4K screenshot offered on the X clipboard; given a
// private Wayland compositor (--wayland), the same two again on its clipboard. With
// --selection-times-child it only reports when the clipboard changes hands, for
// bench/clipboard_bench.py.
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/capture_e2e.h"
#include "bench/corpus.h"
#include "clipboard/clipboard_seam.h"
#include "clipboard/watch.h"
#include "imaging/dib_layout.h"
#include "imaging/imaging_seam.h"
#include "imaging/output_format.h"
#include "platform/linux/clipboard/clipboard_data.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/imaging/worker_threads.h"

extern char** environ;

namespace {

struct Result {
  double Ms = 0;  // median wall time
  std::size_t Bytes = 0;
  bool Ok = true;
};

std::size_t FileBytes(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Milliseconds(const std::function<bool()>& run, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = run() && *ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs each contender once unmeasured, then `runs` times in turn, so that a slow moment of a
// shared machine falls on both; gives each one's median and file size.
std::vector<Result> Compare(const std::vector<std::function<bool()>>& contenders,
                            const std::vector<std::string>& outputs, int runs) {
  std::vector<Result> results(contenders.size());
  std::vector<std::vector<double>> times(contenders.size());
  for (std::size_t c = 0; c < contenders.size(); ++c) results[c].Ok = contenders[c]();
  for (int r = 0; r < runs; ++r) {
    for (std::size_t c = 0; c < contenders.size(); ++c) times[c].push_back(Milliseconds(contenders[c], &results[c].Ok));
  }
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    results[c].Ms = Median(times[c]);
    results[c].Bytes = FileBytes(outputs[c]);
  }
  return results;
}

// The imaging library started once, with the encoders the program would pick.
struct Imaging {
  ULONG_PTR Token = 0;
  RunSettings PngSettings;
  RunSettings JpegSettings;
  OutputFormat Png;
  OutputFormat Jpeg;
};

bool StartImaging(Imaging* imaging) {
  GdiplusStartupInput input{};
  input.GdiplusVersion = 1;
  if (GdiplusStartup(&imaging->Token, &input, nullptr) != Ok) return false;
  imaging->PngSettings.JpegQuality = 0;
  imaging->JpegSettings.JpegQuality = 90;
  imaging->Png = SelectOutputFormat(imaging->PngSettings);
  imaging->Jpeg = SelectOutputFormat(imaging->JpegSettings);
  return FindEncoderByMimeType(imaging->Png.MimeType, &imaging->Png.EncoderClsid) >= 0 &&
         FindEncoderByMimeType(imaging->Jpeg.MimeType, &imaging->Jpeg.EncoderClsid) >= 0;
}

// Saves a packed DIB the way a capture is saved: a bitmap over the block, saved, disposed of.
bool SaveThroughImaging(const std::vector<std::uint8_t>& dib, const OutputFormat& format, const std::string& path) {
  // NOTE: the Linux save creates its file exclusively and never replaces one (a capture's name is
  // always new): the last run's file goes first.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  DibLayout layout;
  if (!CheckDibLayout(dib.data(), dib.size(), &layout)) return false;
  const auto* header = reinterpret_cast<const BITMAPINFO*>(dib.data());
  auto* pixels = const_cast<std::uint8_t*>(dib.data() + layout.PixelOffset);
  GpBitmap* bitmap = nullptr;
  GdipCreateBitmapFromGdiDib(header, pixels, &bitmap);
  if (bitmap == nullptr) return false;
  const EncoderParameters* params = format.QualityParameters ? &*format.QualityParameters : nullptr;
  const bool saved = GdipSaveImageToFile(bitmap, path.c_str(), &format.EncoderClsid, params) == Ok;
  GdipDisposeImage(bitmap);
  return saved;
}

struct DibView {
  int Width = 0, Height = 0, Bpp = 0;
  std::size_t Stride = 0;
  const std::uint8_t* Pixels = nullptr;  // the bottom row first
};

DibView ViewDib(const std::vector<std::uint8_t>& dib) {
  DibView view;
  std::int32_t width, height;
  std::uint16_t bits;
  std::memcpy(&width, &dib[4], 4);
  std::memcpy(&height, &dib[8], 4);
  std::memcpy(&bits, &dib[14], 2);
  view.Width = width;
  view.Height = height;
  view.Bpp = bits / 8;
  view.Stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
  view.Pixels = dib.data() + 40;
  return view;
}

// libpng with everything at its defaults (zlib level 6, adaptive filters), reading the DIB's rows
// in place.
bool SaveWithLibpng(const DibView& dib, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png != nullptr && info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(dib.Width), static_cast<png_uint_32>(dib.Height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    if (dib.Bpp == 4) png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < dib.Height; ++y) {
      png_write_row(png, dib.Pixels + static_cast<std::size_t>(dib.Height - 1 - y) * dib.Stride);
    }
    png_write_end(png, info);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

// tjCompress2 at quality 90, 4:2:0, straight from the bottom-up rows, into a buffer made once;
// then the file written.
struct TurboJpeg {
  tjhandle Handle = nullptr;
  unsigned char* Buffer = nullptr;
  unsigned long Capacity = 0;
  ~TurboJpeg() {
    if (Buffer != nullptr) tjFree(Buffer);
    if (Handle != nullptr) tjDestroy(Handle);
  }
};

bool SaveWithTurboJpeg(TurboJpeg* tj, const DibView& dib, const std::string& path) {
  if (tj->Handle == nullptr) tj->Handle = tjInitCompress();
  const unsigned long capacity = tjBufSize(dib.Width, dib.Height, TJSAMP_420);
  if (tj->Capacity < capacity) {
    if (tj->Buffer != nullptr) tjFree(tj->Buffer);
    tj->Buffer = tjAlloc(static_cast<int>(capacity));
    tj->Capacity = capacity;
  }
  if (tj->Handle == nullptr || tj->Buffer == nullptr) return false;
  unsigned long size = tj->Capacity;
  if (tjCompress2(tj->Handle, dib.Pixels, dib.Width, static_cast<int>(dib.Stride), dib.Height,
                  dib.Bpp == 4 ? TJPF_BGRX : TJPF_BGR, &tj->Buffer, &size, TJSAMP_420, 90,
                  TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0) {
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, tj->Buffer, size) == static_cast<ssize_t>(size);
  return close(fd) == 0 && ok;
}

struct Case {
  const char* Name;
  CorpusKind Kind;
  int Width, Height, BitCount;
};

constexpr Case kCases[] = {
    {"ui-1080p-24", CorpusKind::Screenshot, 1920, 1080, 24}, {"ui-1080p-32", CorpusKind::Screenshot, 1920, 1080, 32},
    {"ui-4k-24", CorpusKind::Screenshot, 3840, 2160, 24},    {"ui-4k-32", CorpusKind::Screenshot, 3840, 2160, 32},
    {"ui-8k-32", CorpusKind::Screenshot, 7680, 4320, 32},    {"photo-4k-24", CorpusKind::Photo, 3840, 2160, 24},
    {"photo-4k-32", CorpusKind::Photo, 3840, 2160, 32},
};

struct CaseResults {
  Result Png, Libpng, Jpeg, Turbo;
};

void PrintRow(const Case& c, const CaseResults& r) {
  std::printf("%-12s %8.1f %10zu %8.1f %10zu %6.3f %6.4f | %7.1f %9zu %7.1f %9zu %6.3f %6.4f%s\n", c.Name,
              r.Png.Ms, r.Png.Bytes, r.Libpng.Ms, r.Libpng.Bytes, r.Png.Ms / r.Libpng.Ms,
              static_cast<double>(r.Png.Bytes) / static_cast<double>(r.Libpng.Bytes), r.Jpeg.Ms, r.Jpeg.Bytes,
              r.Turbo.Ms, r.Turbo.Bytes, r.Jpeg.Ms / r.Turbo.Ms,
              static_cast<double>(r.Jpeg.Bytes) / static_cast<double>(r.Turbo.Bytes),
              r.Png.Ok && r.Libpng.Ok && r.Jpeg.Ok && r.Turbo.Ok ? "" : "  (a save FAILED)");
  std::fflush(stdout);
}

// In a process of its own: makes the 8K 32-bpp screenshot, saves it as PNG, and reports its
// peak resident memory with the DIB and output sizes.
int PeakMemoryChild(const std::string& directory) {
  Imaging imaging;
  if (!StartImaging(&imaging)) return 1;
  const std::vector<std::uint8_t> dib = MakeCorpusDib(CorpusKind::Screenshot, 7680, 4320, 32);
  const std::string path = directory + "/peak.png";
  if (!SaveThroughImaging(dib, imaging.Png, path)) return 1;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %zu %zu\n", usage.ru_maxrss, dib.size(), FileBytes(path));
  return 0;
}

// Captures of the end-to-end measure, after one that warms up.
constexpr int kEndToEndCaptures = 10;

struct PeakMemory {
  bool Ok = false;
  double PeakMiB = 0, BudgetMiB = 0;
};

double CpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// In a process of its own: connects to the clipboard (the X display, or the Wayland compositor
// when the environment names one) and runs the watch's idle passes (the key check, a look at the
// clipboard, the pause) over a clipboard without an image; reports the CPU time of one pass in
// microseconds.
int IdlePassChild() {
  if (!ConnectClipboard()) return 1;
  constexpr int kWarmUp = 3, kPasses = 20;
  auto pass = [] {
    if (_kbhit()) return false;
    Sleep(PollIntervalMs);
    if (!OpenClipboard(nullptr)) return true;
    UINT format = 0;
    do {
      format = EnumClipboardFormats(format);
    } while (format != 0 && format != CF_DIB);
    CloseClipboard();
    return format != CF_DIB;  // an image on the clipboard makes the pass no idle one
  };
  for (int i = 0; i < kWarmUp; ++i) {
    if (!pass()) return 1;
  }
  const double start = CpuMicroseconds();
  for (int i = 0; i < kPasses; ++i) {
    if (!pass()) return 1;
  }
  std::printf("%.1f\n", (CpuMicroseconds() - start) / kPasses);
  return 0;
}

// In a process of its own, until it is ended: connects to the clipboard as dibsnap does (the
// Wayland compositor when the environment names one, else $DISPLAY) and, each time a new owner
// takes the clipboard, prints at once the CLOCK_MONOTONIC time in nanoseconds at which it learned
// of it (an XFixes selection notify, a data-control selection event), one a line; an emptied
// clipboard prints nothing. It only listens: it never reads or clears the clipboard.
int SelectionTimesChild() {
  if (!ConnectClipboard()) return 1;
  const TransportOps& transport = *ConnectedTransport();
  auto current = [&transport] { return transport.Current().Id; };
  std::printf("ready\n");
  std::fflush(stdout);
  std::uint64_t last = current();
  for (;;) {
    const WaitEnd end = transport.Wait(NowMs() + 1000);
    if (end == WaitEnd::Broken) return 1;
    const std::uint64_t now = current();
    if (now == last) continue;
    last = now;
    if (now == 0) continue;
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    std::printf("%lld\n", static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec);
    if (std::fflush(stdout) != 0) return 0;  // whoever read the times has gone
  }
}

// In a process of its own: the capture's own work for each PNG file named, as the watch does it
// once the bytes have come from the clipboard (the PNG turned into a packed DIB, then saved as PNG
// into folder), timed once each after one that warms up; prints the median in ms.
int CaptureMsChild(const std::string& folder, const std::vector<std::string>& files) {
  Imaging imaging;
  if (!StartImaging(&imaging)) return 1;
  std::vector<double> times;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<std::uint8_t> png;
    {
      FILE* f = std::fopen(files[i].c_str(), "rb");
      if (f == nullptr) return 1;
      std::uint8_t buffer[65536];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) png.insert(png.end(), buffer, buffer + got);
      std::fclose(f);
    }
    bool ok = true;
    const double ms = Milliseconds(
        [&] {
          DibBytes dib;
          if (!PackedDibFromClipboardData(png.data(), png.size(), &dib)) return false;
          return SaveThroughImaging(std::vector<std::uint8_t>(dib.begin(), dib.end()), imaging.Png,
                                    folder + "/capture.png");
        },
        &ok);
    if (!ok) return 1;
    if (i > 0) times.push_back(ms);
  }
  if (times.empty()) return 1;
  std::printf("%.1f\n", Median(times));
  return 0;
}

// A private Wayland compositor to measure on: its runtime directory and socket name.
struct Wayland {
  std::string RuntimeDir, Display;
};

// This process's environment with the compositor's WAYLAND_DISPLAY and XDG_RUNTIME_DIR in place of
// any display it names: no DISPLAY, so that the seam cannot fall back on X, and no WAYLAND_SOCKET,
// which libwayland would take first.
std::vector<std::string> WaylandEnvironment(const Wayland& wayland) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "WAYLAND_SOCKET" || name == "XDG_RUNTIME_DIR") continue;
    environment.emplace_back(text);
  }
  environment.push_back("WAYLAND_DISPLAY=" + wayland.Display);
  environment.push_back("XDG_RUNTIME_DIR=" + wayland.RuntimeDir);
  return environment;
}

// Runs this program again with the arguments (and the environment, when given one) and returns
// what it printed; empty when it failed.
std::string RunSelf(const std::vector<std::string>& arguments, const std::vector<std::string>* environment = nullptr) {
  std::vector<char*> argv{const_cast<char*>("capture_bench")};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  int ends[2];
  if (pipe(ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    execve("/proc/self/exe", argv.data(), environment != nullptr ? envp.data() : environ);
    _exit(127);
  }
  close(ends[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(ends[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return text;
}

PeakMemory MeasurePeakMemory(const std::string& directory) {
  PeakMemory peak;
  const std::string text = RunSelf({"--peak-memory-child", directory});
  long peakKib = 0;
  std::size_t dibBytes = 0, outputBytes = 0;
  if (std::sscanf(text.c_str(), "%ld %zu %zu", &peakKib, &dibBytes, &outputBytes) != 3) return peak;
  peak.Ok = true;
  peak.PeakMiB = peakKib / 1024.0;
  peak.BudgetMiB = static_cast<double>(dibBytes + outputBytes) / (1024.0 * 1024.0) + 32;
  return peak;
}

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dibsnap-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDirectory() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// `name: value` with the first line a child printed, or n/a when it failed.
void PrintFirstLine(const char* name, const std::string& text) {
  std::printf("%s: %s\n", name, text.empty() ? "n/a" : text.substr(0, text.find('\n')).c_str());
}

// The lines the end-to-end child printed, or each figure (its name after prefix) as n/a.
void PrintEndToEnd(const std::string& text, const char* prefix) {
  if (!text.empty()) {
    std::fputs(text.c_str(), stdout);
    return;
  }
  for (const char* name : {"e2e_4k_png_ms", "e2e_4k_transfer_ms", "e2e_4k_decode_ms", "e2e_4k_encode_ms"}) {
    std::printf("%s%s: n/a\n", prefix, name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-memory-child") == 0) return PeakMemoryChild(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--idle-pass-child") == 0) return IdlePassChild();
  if (argc == 2 && std::strcmp(argv[1], "--selection-times-child") == 0) return SelectionTimesChild();
  if (argc >= 4 && std::strcmp(argv[1], "--capture-ms-child") == 0) {
    return CaptureMsChild(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--e2e-child") == 0) {
    return EndToEndChild(argv[2], std::atoi(argv[3]), argc == 5 && std::strcmp(argv[4], "wayland") == 0);
  }
  int runs = 5;
  std::string only;
  std::optional<Wayland> wayland;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--wayland") == 0 && i + 2 < argc) {
      wayland = Wayland{argv[i + 1], argv[i + 2]};
      i += 2;
    } else {
      std::fprintf(stderr, "usage: capture_bench [--runs N] [--only IMAGE] [--wayland RUNTIME_DIR SOCKET]\n");
      return 2;
    }
  }

  TempDirectory directory;
  Imaging imaging;
  if (directory.Path().empty() || !StartImaging(&imaging)) {
    std::fprintf(stderr, "capture_bench: cannot start\n");
    return 1;
  }
  const std::string dir = directory.Path();

  std::printf("median of %d runs, wall time, encode + write; ratios are dibsnap / reference\n\n", runs);
  std::printf("%-12s %8s %10s %8s %10s %6s %6s | %7s %9s %7s %9s %6s %6s\n", "image", "png ms", "png bytes",
              "libpng", "bytes", "time", "bytes", "jpg ms", "jpg bytes", "tj ms", "bytes", "time", "bytes");
  CaseResults ui4k;
  bool haveUi4k = false;
  TurboJpeg tj;
  for (const Case& c : kCases) {
    if (!only.empty() && only != c.Name) continue;
    const std::vector<std::uint8_t> dib = MakeCorpusDib(c.Kind, c.Width, c.Height, c.BitCount);
    const DibView view = ViewDib(dib);
    const std::string ours = dir + "/ours", theirs = dir + "/theirs";
    CaseResults r;
    const std::vector<Result> png =
        Compare({[&] { return SaveThroughImaging(dib, imaging.Png, ours + ".png"); },
                 [&] { return SaveWithLibpng(view, theirs + ".png"); }},
                {ours + ".png", theirs + ".png"}, runs);
    const std::vector<Result> jpeg =
        Compare({[&] { return SaveThroughImaging(dib, imaging.Jpeg, ours + ".jpg"); },
                 [&] { return SaveWithTurboJpeg(&tj, view, theirs + ".jpg"); }},
                {ours + ".jpg", theirs + ".jpg"}, runs);
    r.Png = png[0];
    r.Libpng = png[1];
    r.Jpeg = jpeg[0];
    r.Turbo = jpeg[1];
    PrintRow(c, r);
    if (std::strcmp(c.Name, "ui-4k-32") == 0) {
      ui4k = r;
      haveUi4k = true;
    }
  }

  const PeakMemory peak = MeasurePeakMemory(dir);
  const std::string idlePass = RunSelf({"--idle-pass-child"});
  const std::string endToEnd = RunSelf({"--e2e-child", dir, std::to_string(kEndToEndCaptures)});
  std::string waylandIdlePass, waylandEndToEnd;
  if (wayland) {
    const std::vector<std::string> environment = WaylandEnvironment(*wayland);
    waylandIdlePass = RunSelf({"--idle-pass-child"}, &environment);
    waylandEndToEnd = RunSelf({"--e2e-child", dir, std::to_string(kEndToEndCaptures), "wayland"}, &environment);
  }
  std::printf("\n");
  std::printf("cores: %u\n", UsableCores());
  if (haveUi4k) {
    std::printf("png_4k_time_ratio: %.3f\n", ui4k.Png.Ms / ui4k.Libpng.Ms);
    std::printf("png_4k_bytes_ratio: %.4f\n", static_cast<double>(ui4k.Png.Bytes) / static_cast<double>(ui4k.Libpng.Bytes));
    std::printf("jpeg_4k_time_ratio: %.3f\n", ui4k.Jpeg.Ms / ui4k.Turbo.Ms);
    std::printf("jpeg_4k_bytes_ratio: %.4f\n", static_cast<double>(ui4k.Jpeg.Bytes) / static_cast<double>(ui4k.Turbo.Bytes));
    std::printf("libpng_4k_ms: %.1f\n", ui4k.Libpng.Ms);
  } else {
    for (const char* name : {"png_4k_time_ratio", "png_4k_bytes_ratio", "jpeg_4k_time_ratio", "jpeg_4k_bytes_ratio",
                             "libpng_4k_ms"}) {
      std::printf("%s: n/a\n", name);
    }
  }
  if (peak.Ok) {
    std::printf("peak_rss_8k_mib: %.1f\n", peak.PeakMiB);
    std::printf("budget_8k_mib: %.1f\n", peak.BudgetMiB);
  } else {
    std::printf("peak_rss_8k_mib: n/a\nbudget_8k_mib: n/a\n");
  }
  PrintFirstLine("idle_pass_us", idlePass);
  PrintEndToEnd(endToEnd, "");
  if (wayland) {
    PrintFirstLine("wayland_idle_pass_us", waylandIdlePass);
    PrintEndToEnd(waylandEndToEnd, "wayland_");
  }
  const bool allOk = !haveUi4k || (ui4k.Png.Ok && ui4k.Libpng.Ok && ui4k.Jpeg.Ok && ui4k.Turbo.Ok);
  return allOk && peak.Ok ? 0 : 1;
}
