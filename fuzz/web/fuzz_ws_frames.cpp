// Feeds arbitrary bytes, as a browser would send them after the upgrade, to
// the WebSocket reader: every message is read until the connection is over.
// The bytes go half through the read-ahead (the request's body) and half
// through a socket, so that both paths are exercised.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "RurarEzivudApp/web/ws_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Replies (pongs, the close answer) must never block on a full socket.
  int big = 1 << 22;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  const std::size_t ahead = size / 2;
  std::size_t at = ahead;
  while (at < size) {
    const ssize_t n = ::send(fds[1], data + at, size - at, MSG_NOSIGNAL);
    if (n < 1) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  {
    rurarezivud::WsConnection ws(fds[0], std::string(reinterpret_cast<const char*>(data), ahead));
    while (ws.read_message()) {
    }
  }
  ::close(fds[1]);
  return 0;
}
