#include "platform/linux/clipboard/socket_connect.h"

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/terminal/wait.h"

SocketAddress UnixAddress(const std::string& path, bool abstract) {
  SocketAddress a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.Storage);
  un->sun_family = AF_UNIX;
  const std::size_t skip = abstract ? 1 : 0;
  // NOTE: a path cut to fit could name another socket; one too long has no address.
  if (path.empty() || skip + path.size() >= sizeof(un->sun_path)) return a;
  std::memcpy(un->sun_path + skip, path.data(), path.size());
  a.Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + path.size() + (abstract ? 0 : 1));
  return a;
}

SocketEnd ConnectTo(const SocketAddress& a, std::int64_t deadlineMs, int* fd) {
  *fd = -1;
  if (a.Length == 0) return SocketEnd::Absent;
  *fd = socket(a.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (*fd < 0) return SocketEnd::Failed;
  SocketEnd end = SocketEnd::Failed;
  if (connect(*fd, reinterpret_cast<const sockaddr*>(&a.Storage), a.Length) == 0) {
    end = SocketEnd::Connected;
  } else if (errno == ENOENT || errno == ECONNREFUSED) {
    end = SocketEnd::Absent;
  } else if (errno == EAGAIN && a.Storage.ss_family == AF_UNIX) {
    // NOTE: a unix socket whose listener stopped accepting fills its backlog, and then refuses at
    // once rather than later: that server does not answer.
    end = SocketEnd::Deadline;
  } else if (errno == EINPROGRESS) {
    pollfd p{*fd, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      const std::int64_t left = std::max<std::int64_t>(0, deadlineMs - NowMs());
      ready = poll(&p, 1, static_cast<int>(left));
      if (ready >= 0 || errno != EINTR) break;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (ready == 0) {
      end = SocketEnd::Deadline;
    } else if (ready > 0 && getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
      end = error == 0 ? SocketEnd::Connected
                       : (error == ECONNREFUSED || error == ENOENT) ? SocketEnd::Absent : SocketEnd::Failed;
    }
  }
  if (end != SocketEnd::Connected) {
    close(*fd);
    *fd = -1;
  }
  return end;
}
