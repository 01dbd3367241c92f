#include "RurarEzivudApp/console/console_ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "framework/json/json_value.h"
#include "RurarEzivudApp/console/pty_session.h"
#include "RurarEzivudApp/http/ws_connection.h"

namespace rurarezivud {

namespace {

void apply_resize(PtySession& session, const std::string& text) {
  if (const auto size = resize_of(text)) session.resize(size->first, size->second);
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> resize_of(const std::string& text) {
  velmarch::json::Value size;
  try {
    size = velmarch::json::Value::parse(text);
  } catch (...) {
    return std::nullopt;
  }
  return std::make_pair(terminal_dimension(size.at("cols").as_double(0)),
                        terminal_dimension(size.at("rows").as_double(0)));
}

std::uint16_t terminal_dimension(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  constexpr double K_TWO_TO_64 = 18446744073709551616.0;
  const std::uint64_t whole = value >= K_TWO_TO_64 ? UINT64_MAX : static_cast<std::uint64_t>(value);
  return static_cast<std::uint16_t>(whole & 0xFFFF);
}

void handle_console_ws(int socket, const HttpRequest& request) {
  if (!ws_handshake(socket, request)) {
    ::close(socket);
    return;
  }
  std::unique_ptr<PtySession> session = PtySession::spawn();
  if (!session) {
    ::close(socket);
    return;
  }
  // Keystrokes and echoes are a few bytes each: none waits for the peer to
  // acknowledge the one before.
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  WsConnection ws(socket, request.body);
  std::atomic<bool> done{false};

  std::thread reader([&] {
    char buffer[K_TERMINAL_READ_CHUNK];
    while (!done.load()) {
      const ssize_t n = session->read_output(buffer, sizeof(buffer));
      if (n < 1 || !ws.write_message(WsConnection::K_BINARY, buffer, static_cast<std::size_t>(n))) break;
    }
    done.store(true);
    // Ends the handler's wait for the browser's next message.
    ::shutdown(socket, SHUT_RD);
  });

  while (!done.load()) {
    std::optional<WsConnection::Message> message = ws.read_message();
    if (!message) break;
    if (message->opcode == WsConnection::K_BINARY) {
      session->write_input(message->payload.data(), message->payload.size(), socket);
    } else if (message->opcode == WsConnection::K_TEXT) {
      apply_resize(*session, message->payload);
    }
  }
  done.store(true);
  // A reader stuck sending to a browser that reads nothing fails at once.
  ::shutdown(socket, SHUT_RDWR);
  session->terminate();
  reader.join();
}

}  // namespace rurarezivud
