// Connecting a display server's socket with a deadline, for both transports: neither libxcb nor
// libwayland connects with one.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

struct SocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;  // 0: no address (a path too long for a socket)
};

// The address of the unix socket at path, in the abstract namespace when abstract.
SocketAddress UnixAddress(const std::string& path, bool abstract);

// How connecting one socket went.
enum class SocketEnd {
  Connected,
  Failed,
  Absent,    // nothing listens there
  Deadline,  // no answer by the deadline, or a listener whose backlog is full (a stopped server)
};

// Connects a new non-blocking stream socket to address into *fd (-1 unless Connected).
SocketEnd ConnectTo(const SocketAddress& address, std::int64_t deadlineMs, int* fd);
