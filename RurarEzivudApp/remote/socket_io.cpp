#include "RurarEzivudApp/remote/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rurarezivud {

namespace {

using velmarch::MonotonicClock;

constexpr std::chrono::milliseconds K_CANCEL_POLL{100};

int remaining_ms(const MonotonicClock& clock, MonotonicClock::time_point deadline, std::chrono::milliseconds slice) {
  return static_cast<int>(std::min<long long>(clock.poll_timeout_ms(deadline), slice.count()));
}

// Connects `fd`, a socket opened with SOCK_NONBLOCK and no other status
// flag, and makes it blocking once connected.
bool connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                    const std::function<bool()>& cancelled, const MonotonicClock& clock) {
  int rc = ::connect(fd, address, length);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return false;
  if (rc != 0) {
    const MonotonicClock::time_point deadline = clock.now() + timeout;
    for (;;) {
      if (cancelled && cancelled()) return false;
      const int wait = remaining_ms(clock, deadline, cancelled ? K_CANCEL_POLL : timeout);
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 1) break;
      if (clock.now() >= deadline) return false;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, 0) == 0;
}

}  // namespace

int dial_tcp(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
             const std::function<bool()>& cancelled, const MonotonicClock& clock) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int connected = -1;
  for (const addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    if (cancelled && cancelled()) break;
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (connect_within(fd, at->ai_addr, at->ai_addrlen, timeout, cancelled, clock)) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

int dial_loopback(std::uint16_t port, std::chrono::milliseconds timeout, const MonotonicClock& clock) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_within(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address), timeout, nullptr, clock)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SendOutcome send_bounded(int fd, const char* data, std::size_t length, std::chrono::milliseconds limit,
                         const MonotonicClock& clock) {
  const MonotonicClock::time_point deadline = clock.now() + limit;
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = remaining_ms(clock, deadline, limit);
      if (wait <= 0) return SendOutcome::kTimedOut;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return SendOutcome::kFailed;
      continue;
    }
    return SendOutcome::kFailed;
  }
  return SendOutcome::kSent;
}

bool BufferedReader::read_exact(char* out, std::size_t length) {
  while (length > 0) {
    if (begin_ < end_) {
      const std::size_t part = std::min(length, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, part);
      begin_ += part;
      out += part;
      length -= part;
      continue;
    }
    // A large remainder goes straight to its place; a small one through the buffer.
    const bool direct = length >= buffer_.size();
    char* into = direct ? out : buffer_.data();
    const ssize_t n = ::recv(fd_, into, direct ? length : buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    if (direct) {
      out += n;
      length -= static_cast<std::size_t>(n);
    } else {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
  }
  return true;
}

}  // namespace rurarezivud
