// Drives dibsnap's Wayland transport by hand or from a test: connects to $WAYLAND_DISPLAY, prints
// the protocol bound and the selection's types, and on request reads one type, clears, or watches.
//   wayland_probe [--read TYPE [--out FILE] [--limit BYTES]] [--clear | --clear-all]
//                 [--pause MS] [--watch MS]
// --pause sleeps, reading no events, between connecting and reading or clearing, so that a test
// can change the clipboard meanwhile. Lines printed: "connect: RESULT ms=N", "protocol: NAME",
// "offer: ID", "type: MIME" for each, "read: ANSWER bytes=N ms=N", "clear: yes|no ms=N", and
// while watching "offer: ID" at each change, "broken" when the link broke and "connect: RESULT
// ms=N" for each attempt to reconnect.
// A byte waiting on standard input counts as the key, so a test can press it through a pipe.
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/wayland_transport.h"
#include "platform/linux/terminal/wait.h"

int _kbhit() {
  int waiting = 0;
  return ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0 ? 1 : 0;
}
// Standard input is looked at by _kbhit alone, every so often.
int KeyWaitFd() { return -1; }
void ForgetKeyWaitFd() {}
bool KeyCanCome() { return true; }

namespace {


const char* ConnectName(WaylandConnectResult result) {
  switch (result) {
    case WaylandConnectResult::Ok: return "Ok";
    case WaylandConnectResult::NotSet: return "NotSet";
    case WaylandConnectResult::NoCompositor: return "NoCompositor";
    case WaylandConnectResult::NoDataControl: return "NoDataControl";
    case WaylandConnectResult::NoSeat: return "NoSeat";
    case WaylandConnectResult::NoAnswer: return "NoAnswer";
  }
  return "?";
}

bool Connect() {
  const std::int64_t start = NowMs();
  const WaylandConnectResult result = ConnectWayland();
  std::printf("connect: %s ms=%lld\n", ConnectName(result), static_cast<long long>(NowMs() - start));
  std::fflush(stdout);
  return result == WaylandConnectResult::Ok;
}

void PrintSelection(const WaylandSelection& selection) {
  std::printf("offer: %llu\n", static_cast<unsigned long long>(selection.Offer));
  for (const std::string& type : selection.MimeTypes) std::printf("type: %s\n", type.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* readType = nullptr;
  const char* outPath = nullptr;
  bool clear = false, clearAll = false;
  long watchMs = -1;
  long pauseMs = 0;
  std::size_t limit = std::size_t{256} << 20;  // dibsnap's own cap
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--read") == 0 && hasValue) {
      readType = argv[++i];
    } else if (std::strcmp(argv[i], "--out") == 0 && hasValue) {
      outPath = argv[++i];
    } else if (std::strcmp(argv[i], "--limit") == 0 && hasValue) {
      limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--clear") == 0) {
      clear = true;
    } else if (std::strcmp(argv[i], "--clear-all") == 0) {
      clearAll = true;
    } else if (std::strcmp(argv[i], "--pause") == 0 && hasValue) {
      pauseMs = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--watch") == 0 && hasValue) {
      watchMs = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: wayland_probe [--read TYPE [--out FILE] [--limit BYTES]] [--clear | --clear-all]"
                   " [--pause MS] [--watch MS]\n");
      return 2;
    }
  }
  if (!Connect()) return 1;
  std::printf("protocol: %s\n", WaylandDataControlInterface());
  const WaylandSelection selection = CurrentWaylandSelection();
  PrintSelection(selection);
  if (pauseMs > 0) usleep(static_cast<useconds_t>(pauseMs) * 1000);

  int status = 0;
  if (readType != nullptr) {
    std::vector<std::uint8_t> data;
    const std::int64_t start = NowMs();
    const Answer answer = ReadWaylandBytes(selection.Offer, readType, limit, &data);
    std::printf("read: %s bytes=%zu ms=%lld\n", ToString(answer), data.size(),
                static_cast<long long>(NowMs() - start));
    if (outPath != nullptr && answer == Answer::Complete) {
      FILE* out = std::fopen(outPath, "wb");
      if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size()) status = 1;
      if (out != nullptr && std::fclose(out) != 0) status = 1;
    }
    if (answer != Answer::Complete) status = 1;
  }
  if (clear || clearAll) {
    const std::int64_t start = NowMs();
    const bool cleared = ClearWaylandSelection(clearAll ? 0 : selection.Offer);
    std::printf("clear: %s ms=%lld\n", cleared ? "yes" : "no", static_cast<long long>(NowMs() - start));
    if (!cleared) status = 1;
  }
  std::fflush(stdout);

  if (watchMs >= 0) {
    const std::int64_t end = NowMs() + watchMs;
    std::uint64_t shown = CurrentWaylandSelection().Offer;
    while (NowMs() < end) {
      usleep(300 * 1000);
      if (!WaylandConnected()) {
        if (!Connect()) continue;
      } else if (!PumpWayland()) {
        std::printf("broken\n");
        std::fflush(stdout);
        continue;
      }
      const WaylandSelection now = CurrentWaylandSelection();
      if (now.Offer != shown) PrintSelection(now);
      shown = now.Offer;
    }
  }
  DisconnectWayland();
  return status;
}
