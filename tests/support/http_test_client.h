// A raw HTTP client for tests: sends bytes exactly as given to a server on
// 127.0.0.1, reads the whole reply until the server closes, and splits it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace test_support {

struct RawReply {
  std::string raw;          // every byte received
  std::string status_line;  // without "\r\n"
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
};

inline RawReply split_reply(const std::string& raw) {
  RawReply reply;
  reply.raw = raw;
  auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  auto line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  if (reply.status_line.size() >= 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    auto next = head.find("\r\n", line_end + 2);
    std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    auto colon = line.find(": ");
    if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
    line_end = next;
  }
  return reply;
}

// How a test connection is opened: from which loopback address, and with
// how small a receive buffer (0: the system's), so that a client that does
// not read fills the server's send buffer soon.
struct ConnectOptions {
  std::string source = "127.0.0.1";
  int receive_buffer = 0;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const ConnectOptions& options = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (options.receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(options.receive_buffer));
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, options.source.c_str(), &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("connect from " + options.source + " to 127.0.0.1:" + std::to_string(port) + " failed");
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 1) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes, or until `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 1) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the server closed the connection within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // Bytes the server has sent that have not been read yet.
  int unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
  }
  // Closes the connection now; later calls find it closed.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One request on a fresh connection; the whole reply.
inline RawReply raw_request(std::uint16_t port, const std::string& bytes, bool half_close = false) {
  RawConnection c(port);
  c.send_all(bytes);
  if (half_close) c.half_close();
  return split_reply(c.read_all());
}

// Standard output of a shell command.
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace test_support
