// TCP on 127.0.0.1 for tests: connecting, listening on a port the system
// picks, and whole sends and bounded reads on a socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// How a test connection is opened: from which loopback address, and with
// how small a receive buffer (0: the system's), so that a client that does
// not read fills the server's send buffer soon.
struct ConnectOptions {
  std::string source = "127.0.0.1";
  int receive_buffer = 0;
};

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
inline int connect_loopback(std::uint16_t port, const ConnectOptions& options = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (options.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(options.receive_buffer));
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, options.source.c_str(), &source.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on 127.0.0.1 at a port the system picked, which goes
// to `port`, with a receive buffer of `receive_buffer` bytes (0: the
// system's); -1 when it cannot be made.
inline int listen_loopback(int backlog, std::uint16_t& port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A TCP port of 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = listen_loopback(1, port);
  if (fd >= 0) ::close(fd);
  return port;
}

// True when something listens at 127.0.0.1:`port`.
inline bool accepts_connections(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sends all of `bytes`; false when the connection failed first.
inline bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 1) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// What arrives on `fd` until `enough` holds for it, the peer closes or
// `limit` passes; never more than `most` bytes.
inline std::string read_until(int fd, const std::function<bool(const std::string&)>& enough,
                              std::chrono::milliseconds limit, std::size_t most = std::string::npos) {
  std::string out;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < most && !enough(out)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), most - out.size()), 0);
    if (n < 1) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Everything until the peer closes, or what came within `limit`.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return read_until(fd, [](const std::string&) { return false; }, limit);
}

// Until `needle` has arrived, the peer closed or `limit` passed.
inline std::string read_until_text(int fd, const std::string& needle,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return read_until(fd, [&](const std::string& got) { return got.find(needle) != std::string::npos; }, limit);
}

// The next `count` bytes; fewer when the peer closed or `limit` passed.
inline std::string read_exact(int fd, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return read_until(fd, [](const std::string&) { return false; }, limit, count);
}

}  // namespace test_support
