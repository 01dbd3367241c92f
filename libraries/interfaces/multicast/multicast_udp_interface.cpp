#include "libraries/interfaces/multicast/multicast_udp_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/mutex.h"

namespace proto::interface {
namespace {

// The largest datagram, read into one buffer allocated once.
constexpr size_t K_DATAGRAM_BUFFER_SIZE = 65536;
// What the kernel charges a datagram against the receive buffer besides its
// bytes, at the least (its buffer head and shared info).
constexpr int64_t K_DATAGRAM_BOOKKEEPING = 256;
constexpr int K_SEND_BUFFER_SIZE = 1 << 20;

int granted_receive_buffer(int fd) {
  int size = 0;
  socklen_t length = sizeof(size);
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

// Fills `out` from the system's random source; false when it cannot.
bool random_bytes(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= size_t(n);
  }
  return true;
}

// Whether the datagram received into `message` was addressed to `group`.
bool sent_to(const msghdr& message, in_addr group) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof(info));
    return info.ipi_addr.s_addr == group.s_addr;
  }
  return false;
}

}  // namespace

struct MulticastUdpInterface::Socket {
  Socket(int fd, const sockaddr_in& destination) : fd(fd), destination(destination) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const int fd;
  const sockaddr_in destination;  // the group and port datagrams go to
};

MulticastUdpInterface::MulticastUdpInterface(const velmarch::MonotonicClock& clock)
    : IInterface("Multicast UDP interface"),
      clock_(clock),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      receive_buffer_(K_DATAGRAM_BUFFER_SIZE) {}

MulticastUdpInterface::~MulticastUdpInterface() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int64_t MulticastUdpInterface::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

bool MulticastUdpInterface::open_multicast(const std::string& group, uint16_t port,
                                           const std::string& interface_address) {
  {
    platform::MutexLock lock(socket_mutex_);
    group_ = group;
    port_ = port;
    interface_address_ = interface_address;
  }
  return open();
}

bool MulticastUdpInterface::open() {
  platform::MutexLock lock(lifecycle_mutex_);
  if (running_) return true;
  if (!open_socket()) return false;
  last_rx_ns_.store(now_ns(), std::memory_order_relaxed);
  running_ = true;
  if (!reader_.joinable()) reader_ = std::thread([this] { reader_loop(); });
  return true;
}

bool MulticastUdpInterface::close() {
  platform::MutexLock lock(lifecycle_mutex_);
  if (!running_) return true;
  running_ = false;
  std::shared_ptr<Socket> old;
  {
    platform::MutexLock socket_lock(socket_mutex_);
    old.swap(socket_);
  }
  // The descriptor itself closes when the last user lets go of it.
  if (old) ::shutdown(old->fd, SHUT_RDWR);
  wake_reader();
  if (reader_.joinable()) reader_.join();
  return true;
}

std::shared_ptr<MulticastUdpInterface::Socket> MulticastUdpInterface::current_socket() const {
  platform::MutexLock lock(socket_mutex_);
  return socket_;
}

bool MulticastUdpInterface::open_socket() {
  platform::MutexLock lock(socket_mutex_);
  socket_ = open_socket_locked();
  return socket_ != nullptr;
}

std::shared_ptr<MulticastUdpInterface::Socket> MulticastUdpInterface::open_socket_locked() {
  if (group_.empty() || port_ == 0) return nullptr;
  ip_mreq membership{};
  if (::inet_pton(AF_INET, group_.c_str(), &membership.imr_multiaddr) != 1 ||
      ::inet_pton(AF_INET, interface_address_.c_str(), &membership.imr_interface) != 1)
    return nullptr;

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port_);
  destination.sin_addr = membership.imr_multiaddr;
  auto sock = std::make_shared<Socket>(fd, destination);

  // Every bus process on the host binds the same port, and each receives
  // every datagram of the group.
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &K_RECEIVE_BUFFER_SIZE, sizeof(K_RECEIVE_BUFFER_SIZE));
#ifdef SO_RCVBUFFORCE
  // Past the system's cap where the process may (CAP_NET_ADMIN); refused
  // otherwise, and receive_buffer_size() tells what was granted.
  if (granted_receive_buffer(fd) < K_RECEIVE_BUFFER_SIZE)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &K_RECEIVE_BUFFER_SIZE, sizeof(K_RECEIVE_BUFFER_SIZE));
#endif
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &K_SEND_BUFFER_SIZE, sizeof(K_SEND_BUFFER_SIZE));

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port_);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return nullptr;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) return nullptr;
  // Linux otherwise delivers every group joined by any socket on this port.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
  const unsigned char loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof(membership.imr_interface));
  // The port also takes unicast datagrams from any host; read() tells them
  // apart by their destination, which the kernel reports only when asked.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0) return nullptr;
  return sock;
}

int MulticastUdpInterface::receive_buffer_size() const {
  const auto sock = current_socket();
  return sock ? granted_receive_buffer(sock->fd) : 0;
}

void MulticastUdpInterface::begin_frame() {
  frame_mutex_.lock();
  frame_buffer_.clear();
  in_frame_ = true;
}

bool MulticastUdpInterface::end_frame() {
  in_frame_ = false;
  std::vector<uint8_t> frame;
  frame.swap(frame_buffer_);
  frame_mutex_.unlock();
  if (frame.empty()) return true;
  return encrypt_and_send(CustomSpan<uint8_t>(frame.data(), frame.size()));
}

bool MulticastUdpInterface::write(CustomSpan<uint8_t> data, std::chrono::milliseconds) {
  if (!running_) return false;
  {
    platform::RecursiveMutexLock lock(frame_mutex_);
    if (in_frame_) {
      frame_buffer_.insert(frame_buffer_.end(), data.begin(), data.end());
      return true;
    }
  }
  return encrypt_and_send(data);
}

bool MulticastUdpInterface::encrypt_and_send(CustomSpan<uint8_t> data) {
  std::optional<proto::crypto::ChaCha20> cipher;
  {
    platform::MutexLock lock(cipher_mutex_);
    cipher = cipher_;
  }
  if (!cipher) return send_datagram(data);

  std::vector<uint8_t> datagram(K_NONCE_SIZE + data.size());
  proto::crypto::ChaCha20::Nonce nonce;
  if (!random_bytes(nonce.data(), nonce.size())) return false;
  std::memcpy(datagram.data(), nonce.data(), K_NONCE_SIZE);
  if (!data.empty()) std::memcpy(datagram.data() + K_NONCE_SIZE, data.data(), data.size());
  cipher->apply_in_place(datagram.data() + K_NONCE_SIZE, data.size(), nonce, 0);
  return send_datagram(CustomSpan<uint8_t>(datagram.data(), datagram.size()));
}

bool MulticastUdpInterface::send_datagram(CustomSpan<uint8_t> data) {
  const auto sock = current_socket();
  if (!sock) return false;
  const ssize_t n = ::sendto(sock->fd, data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&sock->destination), sizeof(sock->destination));
  return n >= 0 && size_t(n) == data.size();
}

int MulticastUdpInterface::read(uint8_t* buffer, size_t size) {
  if (!running_) return -1;
  const auto sock = current_socket();
  if (!wait_for_datagram(sock.get())) return -1;
  const int n = take_datagram(*sock, buffer, size);
  return n > 0 ? n : -1;
}

bool MulticastUdpInterface::wait_for_datagram(const Socket* sock) {
  // A negative descriptor is passed over by poll: without a socket only a
  // wake-up or the watchdog ends the wait.
  pollfd polled[2] = {{wake_fd_, POLLIN, 0}, {sock ? sock->fd : -1, POLLIN, 0}};
  const int ready = ::poll(polled, 2, watchdog_wait_ms());
  if (ready <= 0) return false;
  if (polled[0].revents != 0) {
    // Taken as no datagram; one that came as well stays queued for the next read.
    uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &wakes, sizeof(wakes));
    return false;
  }
  return sock != nullptr && polled[1].revents != 0;
}

int MulticastUdpInterface::take_datagram(const Socket& sock, uint8_t* buffer, size_t size) {
  iovec data{buffer, size};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(sock.fd, &message, MSG_DONTWAIT);
  if (n < 0) return -1;
  return n > 0 && sent_to(message, sock.destination.sin_addr) ? int(n) : 0;
}

bool MulticastUdpInterface::receive_one(const Socket& sock) {
  platform::MutexLock lock(receive_mutex_);
  const int n = take_datagram(sock, receive_buffer_.data(), receive_buffer_.size());
  if (n <= 0) return false;
  handle_datagram_locked(size_t(n));
  return true;
}

void MulticastUdpInterface::receive_pending() {
  const auto sock = current_socket();
  if (!sock) return;
  platform::MutexLock lock(receive_mutex_);
  // The socket holds no more than its receive buffer's worth, each datagram
  // charged at least its bytes and K_DATAGRAM_BOOKKEEPING: every datagram
  // waiting now fits the budget.
  const int64_t budget = int64_t(granted_receive_buffer(sock->fd)) + int64_t(K_DATAGRAM_BUFFER_SIZE);
  for (int64_t charged = 0; charged < budget && running_;) {
    const int n = take_datagram(*sock, receive_buffer_.data(), receive_buffer_.size());
    if (n < 0) return;
    charged += n + K_DATAGRAM_BOOKKEEPING;
    if (n > 0) handle_datagram_locked(size_t(n));
  }
}

void MulticastUdpInterface::reader_loop() {
  while (running_) {
    const auto sock = current_socket();
    const bool waiting = wait_for_datagram(sock.get());
    if (!running_) break;
    if (waiting && receive_one(*sock)) continue;
    if (rejoin_requested_.exchange(false, std::memory_order_relaxed)) {
      rejoin();
    } else {
      rejoin_if_silent();
    }
  }
}

void MulticastUdpInterface::handle_datagram_locked(size_t size) {
  last_rx_ns_.store(now_ns(), std::memory_order_relaxed);
  uint8_t* bytes = receive_buffer_.data();
  {
    platform::MutexLock lock(cipher_mutex_);
    if (cipher_) {
      if (size <= K_NONCE_SIZE) return;
      proto::crypto::ChaCha20::Nonce nonce;
      std::memcpy(nonce.data(), bytes, K_NONCE_SIZE);
      bytes += K_NONCE_SIZE;
      size -= K_NONCE_SIZE;
      cipher_->apply_in_place(bytes, size, nonce, 0);
    }
  }
  const CustomSpan<uint8_t> view(bytes, size);
  for (const auto& callback : live_callbacks()) {
    size_t count = 0;
    (*callback)(view, count);
  }
}

int MulticastUdpInterface::watchdog_wait_ms() const {
  const velmarch::MonotonicClock::time_point due =
      velmarch::MonotonicClock::time_point(std::chrono::duration_cast<velmarch::MonotonicClock::duration>(
          std::chrono::nanoseconds(last_rx_ns_.load(std::memory_order_relaxed)))) +
      K_SILENCE_WATCHDOG_THRESHOLD;
  const int wait_ms = clock_.poll_timeout_ms(due);
  return wake_fd_ < 0 ? std::min(wait_ms, int(K_RECEIVE_TIMEOUT.count())) : wait_ms;
}

void MulticastUdpInterface::wake_reader() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // Fails only when the counter is full, a wake-up then pending already.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void MulticastUdpInterface::rejoin_if_silent() {
  const int64_t silent_ns = now_ns() - last_rx_ns_.load(std::memory_order_relaxed);
  if (silent_ns >= std::chrono::nanoseconds(K_SILENCE_WATCHDOG_THRESHOLD).count()) rejoin();
}

void MulticastUdpInterface::rejoin() {
  last_rx_ns_.store(now_ns(), std::memory_order_relaxed);
  failed_requests_.store(0, std::memory_order_relaxed);
  platform::MutexLock lock(socket_mutex_);
  if (!running_) return;  // close() is final: open nothing after it
  socket_.reset();
  socket_ = open_socket_locked();
  rejoins_.fetch_add(1);
}

void MulticastUdpInterface::notify_request_outcome(bool success) {
  if (success) {
    failed_requests_.store(0, std::memory_order_relaxed);
    return;
  }
  if (failed_requests_.fetch_add(1, std::memory_order_relaxed) + 1 >= K_REQUEST_FAILURES_BEFORE_REJOIN) {
    rejoin_requested_.store(true, std::memory_order_relaxed);
    wake_reader();
  }
}

void MulticastUdpInterface::set_encryption_key(const std::array<uint8_t, 32>& key) {
  platform::MutexLock lock(cipher_mutex_);
  cipher_.emplace(key);
}

void MulticastUdpInterface::disable_encryption() {
  platform::MutexLock lock(cipher_mutex_);
  cipher_.reset();
}

bool MulticastUdpInterface::is_encryption_enabled() const {
  platform::MutexLock lock(cipher_mutex_);
  return cipher_.has_value();
}

}  // namespace proto::interface
