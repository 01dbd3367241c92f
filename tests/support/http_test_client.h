// A raw HTTP client for tests: sends bytes exactly as given to a server on
// 127.0.0.1, reads the whole reply until the server closes, and splits it.
#pragma once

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

#include "tests/support/loopback.h"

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

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const ConnectOptions& options = {})
      : fd_(connect_loopback(port, options)) {
    if (fd_ < 0) {
      throw std::runtime_error("connect from " + options.source + " to 127.0.0.1:" + std::to_string(port) + " failed");
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send_all(const std::string& bytes) { return test_support::send_all(fd_, bytes); }
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes, or until `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return read_until_closed(fd_, limit);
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
