#include "tests/framework/bus/gateway/tcp_client_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "libraries/interfaces/tcp/frame_delimiter.h"

namespace velmarch::bus::testing {

TcpClientInterface::TcpClientInterface(uint16_t port)
    : IInterface("Tcp client interface"), port_(port) {}

TcpClientInterface::~TcpClientInterface() { close(); }

bool TcpClientInterface::open() {
  if (fd_.load() >= 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fd_.store(fd);
  reader_ = std::thread([this] { reader_loop(); });
  return true;
}

bool TcpClientInterface::close() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(frame_mutex_);  // no send is under way
      fd_.store(-1);
    }
    ::close(fd);
  }
  return true;
}

void TcpClientInterface::reader_loop() {
  proto::interface::FrameDelimiter delimiter;
  uint8_t buffer[4096];
  const int fd = fd_.load();
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    delimiter.append(CustomSpan<uint8_t>(buffer, static_cast<size_t>(n)));
    while (auto frame = delimiter.next_frame()) deliver_locked(*frame);
  }
}

bool TcpClientInterface::send_all(const uint8_t* data, size_t size) {
  const int fd = fd_.load();
  if (fd < 0) return false;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TcpClientInterface::write(CustomSpan<uint8_t> data, std::chrono::milliseconds) {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  if (in_frame_) {
    frame_.insert(frame_.end(), data.begin(), data.end());
    return fd_.load() >= 0;
  }
  return send_all(data.data(), data.size());
}

void TcpClientInterface::begin_frame() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  in_frame_ = true;
  frame_.clear();
}

bool TcpClientInterface::end_frame() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  in_frame_ = false;
  return send_all(frame_.data(), frame_.size());
}

int TcpClientInterface::read(uint8_t*, size_t) { return -1; }

}  // namespace velmarch::bus::testing
