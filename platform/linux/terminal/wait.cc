#include "platform/linux/terminal/wait.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/terminal/terminal.h"

std::int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

WaitEnd WaitUntil(WaitFor* what, std::int64_t deadlineMs) {
  bool looked = false;
  for (;;) {
    // NOTE: the terminal is polled while it is in the watch's mode, where a single key makes it
    // readable, so a key already waiting ends the poll at once; otherwise (in the background,
    // say) the key is looked for every KeyCheckMs. Without a terminal no key can come, and the
    // wait does not wake to look for one.
    const int keyFd = what->WatchKey ? KeyWaitFd() : -1;
    const bool lookForKey = what->WatchKey && keyFd < 0 && KeyCanCome();
    if (lookForKey && _kbhit()) return WaitEnd::Key;
    const std::int64_t left = deadlineMs - NowMs();
    if (left <= 0 && looked) return WaitEnd::Deadline;
    looked = true;
    pollfd fds[3] = {{what->Fd, what->Events, 0}, {what->Other, POLLIN, 0}, {keyFd, POLLIN, 0}};
    std::int64_t slice = std::max<std::int64_t>(left, 0);
    if (lookForKey) slice = std::min(slice, KeyCheckMs);
    const int ready = poll(fds, 3, static_cast<int>(std::min<std::int64_t>(slice, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitEnd::Broken;
    }
    what->FdReady = fds[0].revents;
    what->OtherReady = fds[1].revents != 0;
    if (fds[2].revents != 0) {
      if (_kbhit()) return WaitEnd::Key;
      // A terminal that hung up stays readable: from now on it is only looked at.
      if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ForgetKeyWaitFd();
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) return WaitEnd::Ready;
  }
}
