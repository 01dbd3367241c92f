#include "libraries/interfaces/tcp/tcp_server_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "libraries/interfaces/tcp/frame_delimiter.h"
#include "platform/mutex.h"

namespace proto::interface {

struct TcpServerInterface::ClientConn {
  // Held by each send, shutdown and close of fd; the reader, which alone
  // closes it, reads it without.
  platform::Mutex fd_mutex;
  int fd = -1;
  std::atomic<bool> alive{true};
  std::atomic<bool> finished{false};  // reader ended; thread may be joined
  std::thread thread;
};

TcpServerInterface::TcpServerInterface(const velmarch::MonotonicClock& clock)
    : IInterface("Tcp server interface"), clock_(clock) {}

TcpServerInterface::~TcpServerInterface() { close(); }

bool TcpServerInterface::open_tcp(uint16_t port, const std::string& bind_address) {
  {
    platform::MutexLock lock(lifecycle_mutex_);
    if (open_) return false;
    port_ = port;
    bind_address_ = bind_address;
  }
  return open();
}

bool TcpServerInterface::open() {
  platform::MutexLock lock(lifecycle_mutex_);
  if (open_) return false;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (::inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr) != 1) return false;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0) port_ = ntohs(bound.sin_port);

  listen_fd_ = fd;
  wake_fd_ = wake;
  open_ = true;
  acceptor_ = std::thread([this, fd, wake] { accept_loop(fd, wake); });
  return true;
}

void TcpServerInterface::wake_acceptor(int wake_fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
}

void TcpServerInterface::accept_loop(int listen_fd, int wake_fd) {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (open_) {
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
      reap_finished();
    }
    if (!open_) break;
    if (fds[0].revents & POLLIN) accept_one(listen_fd, wake_fd);
  }
}

void TcpServerInterface::accept_one(int listen_fd, int wake_fd) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // the peer left already, or try again at the next poll
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  platform::MutexLock lock(clients_mutex_);
  const size_t limit = max_clients_.load();
  if (limit != 0) {
    size_t live = 0;
    for (const auto& conn : clients_) live += conn->alive.load(std::memory_order_relaxed) ? 1 : 0;
    if (live >= limit) {
      ::close(fd);
      return;
    }
  }
  auto conn = std::make_shared<ClientConn>();
  conn->fd = fd;
  clients_.push_back(conn);
  conn->thread = std::thread([this, raw = conn.get(), wake_fd] { reader_loop(*raw, wake_fd); });
}

void TcpServerInterface::reap_finished() {
  std::vector<std::shared_ptr<ClientConn>> ended;
  {
    platform::MutexLock lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->finished) {
        ended.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : ended) conn->thread.join();
}

void TcpServerInterface::reader_loop(ClientConn& conn, int wake_fd) {
  FrameDelimiter delimiter;
  uint8_t buffer[4096];
  while (open_ && conn.alive.load(std::memory_order_relaxed)) {
    // Only this thread closes conn.fd, so it stays valid while we receive.
    const ssize_t n = ::recv(conn.fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    delimiter.append(CustomSpan<uint8_t>(buffer, size_t(n)));
    while (auto frame = delimiter.next_frame()) deliver_locked(*frame);
  }
  conn.alive.store(false, std::memory_order_relaxed);
  {
    platform::MutexLock lock(conn.fd_mutex);
    ::shutdown(conn.fd, SHUT_RDWR);
    ::close(conn.fd);
    conn.fd = -1;
  }
  conn.finished = true;
  wake_acceptor(wake_fd);
}

bool TcpServerInterface::send_to(ClientConn& conn, CustomSpan<uint8_t> data,
                                 std::chrono::milliseconds timeout) {
  platform::MutexLock lock(conn.fd_mutex);
  if (conn.fd < 0 || !conn.alive.load(std::memory_order_relaxed)) return false;
  const velmarch::MonotonicClock::time_point deadline = clock_.now() + timeout;
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(conn.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int left = clock_.poll_timeout_ms(deadline);
      pollfd pfd{conn.fd, POLLOUT, 0};
      const int ready = left > 0 ? ::poll(&pfd, 1, left) : 0;
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    }
    // Failed, or the client did not take the bytes in time: a partial write
    // has broken its stream, so it is dropped; its reader closes the socket.
    conn.alive.store(false, std::memory_order_relaxed);
    ::shutdown(conn.fd, SHUT_RDWR);
    return false;
  }
  return true;
}

bool TcpServerInterface::write(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) {
  platform::RecursiveMutexLock frame_lock(frame_mutex_);
  if (in_frame_) {
    frame_buffer_.insert(frame_buffer_.end(), data.begin(), data.end());
    return open_.load();
  }
  return send_to_all(data, timeout);
}

void TcpServerInterface::begin_frame() {
  frame_mutex_.lock();
  frame_buffer_.clear();
  in_frame_ = true;
}

bool TcpServerInterface::end_frame() {
  // The frame lock, taken in begin_frame, is released on every path.
  platform::RecursiveMutexLock frame_lock(frame_mutex_, std::adopt_lock);
  in_frame_ = false;
  if (frame_buffer_.empty()) return true;
  return send_to_all(CustomSpan<uint8_t>(frame_buffer_.data(), frame_buffer_.size()), K_FRAME_SEND_TIMEOUT);
}

bool TcpServerInterface::send_to_all(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) {
  {
    platform::MutexLock lock(clients_mutex_);
    for (const auto& conn : clients_)
      if (conn->alive.load(std::memory_order_relaxed)) send_targets_.push_back(conn);
  }
  bool delivered = false;
  for (const auto& conn : send_targets_) delivered |= send_to(*conn, data, timeout);
  send_targets_.clear();
  return delivered;
}

int TcpServerInterface::read(uint8_t*, size_t) { return -1; }

size_t TcpServerInterface::client_count() const {
  platform::MutexLock lock(clients_mutex_);
  size_t live = 0;
  for (const auto& conn : clients_) live += conn->alive.load(std::memory_order_relaxed) ? 1 : 0;
  return live;
}

bool TcpServerInterface::close() {
  platform::MutexLock lock(lifecycle_mutex_);
  if (listen_fd_ < 0) return true;
  open_ = false;
  ::shutdown(listen_fd_, SHUT_RDWR);
  wake_acceptor(wake_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;

  std::vector<std::shared_ptr<ClientConn>> conns;
  {
    platform::MutexLock clients_lock(clients_mutex_);
    conns.swap(clients_);
  }
  for (auto& conn : conns) {
    conn->alive.store(false, std::memory_order_relaxed);
    platform::MutexLock fd_lock(conn->fd_mutex);
    if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
  for (auto& conn : conns)
    if (conn->thread.joinable()) conn->thread.join();
  ::close(wake_fd_);
  wake_fd_ = -1;
  return true;
}

}  // namespace proto::interface
