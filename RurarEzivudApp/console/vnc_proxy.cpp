#include "RurarEzivudApp/console/vnc_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "RurarEzivudApp/http/ws_connection.h"
#include "platform/monotonic_clock.h"

namespace rurarezivud {

namespace {

// Sends every byte; false when a send fails or the peer takes nothing for
// `idle_limit`.
bool send_all(int socket, const char* data, std::size_t length, std::chrono::milliseconds idle_limit) {
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::process();
  auto deadline = clock.now() + idle_limit;
  while (length > 0) {
    const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      deadline = clock.now() + idle_limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const int left = clock.poll_timeout_ms(deadline);
    if (left <= 0) return false;
    pollfd p{socket, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

int dial_local_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void handle_vnc_ws(int socket, const HttpRequest& request, std::uint16_t port,
                   std::chrono::milliseconds write_timeout) {
  if (!ws_handshake(socket, request)) {
    ::close(socket);
    return;
  }
  const int vnc = dial_local_tcp(port);
  if (vnc < 0) {
    ::close(socket);
    return;
  }
  WsConnection ws(socket, request.body);
  std::atomic<bool> done{false};

  std::thread pump;
  try {
    pump = std::thread([&] {
      // Left unset, so that only the pages a stream fills are taken.
      std::unique_ptr<char[]> buffer(new char[K_VNC_RECEIVE_BYTES]);
      while (!done.load()) {
        const ssize_t n = ::recv(vnc, buffer.get(), K_VNC_RECEIVE_BYTES, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1 || !ws.write_messages(WsConnection::K_BINARY, buffer.get(), static_cast<std::size_t>(n),
                                        K_VNC_MESSAGE_BYTES)) {
          break;
        }
      }
      done.store(true);
      // The browser's connection ends now, not at its next message.
      ::shutdown(socket, SHUT_RD);
    });
  } catch (...) {
    ::close(vnc);
    throw;
  }

  while (!done.load()) {
    std::optional<WsConnection::Message> message = ws.read_message();
    if (!message) break;
    if (message->opcode != WsConnection::K_BINARY) continue;
    if (!send_all(vnc, message->payload.data(), message->payload.size(), write_timeout)) break;
  }
  done.store(true);
  ::shutdown(vnc, SHUT_RDWR);
  // A pump stuck sending to a browser that reads nothing fails at once.
  ::shutdown(socket, SHUT_RDWR);
  pump.join();
  ::close(vnc);
}

}  // namespace rurarezivud
