// Feeds arbitrary bytes, as a browser would send them after the upgrade, to
// the WebSocket reader: every message is read until the connection is over.
// The bytes go half through the read-ahead (the request's body) and half
// through a socket, so that both paths are exercised. A peer thread sends
// them and takes every reply when the exchange is too large for the socket's
// buffers, so that no input size can block either side.
// The messages read and the replies sent (pongs, the close answer) must be
// those of a plain reading of the same bytes as one stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RurarEzivudApp/http/ws_connection.h"

namespace {

using rurarezivud::WsConnection;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Session {
  std::vector<WsConnection::Message> messages;
  std::string replies;  // every byte the server sent
  std::size_t reply_frames = 0;
};

// An unmasked frame with fin set, as the server writes it.
std::string server_frame(std::uint8_t opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (56 - 8 * i));
  }
  out += payload;
  return out;
}

// The frames of `in` read one after another, by the rules of read_message.
Session expected_session(std::string_view in) {
  Session session;
  std::size_t at = 0;
  const auto take = [&](std::size_t n, std::string_view& out) {
    if (in.size() - at < n) return false;
    out = in.substr(at, n);
    at += n;
    return true;
  };
  WsConnection::Message message;
  for (;;) {
    std::string_view head;
    if (!take(2, head)) break;
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      std::string_view extended;
      if (!take(length == 126 ? 2 : 8, extended)) break;
      length = 0;
      for (char c : extended) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    const bool control = opcode == WsConnection::K_CLOSE || opcode == WsConnection::K_PING ||
                         opcode == WsConnection::K_PONG;
    const std::uint64_t limit =
        control ? WsConnection::K_MAX_FRAME_BYTES : WsConnection::K_MAX_MESSAGE_BYTES - message.payload.size();
    if (length > limit) break;
    std::string_view key = "\0\0\0\0";
    if (masked && !take(4, key)) break;
    std::string_view raw;
    if (!take(static_cast<std::size_t>(length), raw)) break;
    std::string payload(raw);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    if (opcode == WsConnection::K_PING) {
      session.replies += server_frame(WsConnection::K_PONG, payload);
      ++session.reply_frames;
      continue;
    }
    if (opcode == WsConnection::K_PONG) continue;
    if (opcode == WsConnection::K_CLOSE) {
      session.replies += server_frame(WsConnection::K_CLOSE, "");
      ++session.reply_frames;
      break;
    }
    if (opcode != WsConnection::K_CONTINUATION) message.opcode = opcode;
    message.payload += payload;
    if (fin) {
      session.messages.push_back(std::move(message));
      message = WsConnection::Message();
    }
  }
  return session;
}

// Sends `bytes` to `socket` and then stops sending (at once when there are
// none), meanwhile and afterwards taking what arrives until the other end
// closes.
std::string run_peer(int socket, std::string_view bytes) {
  std::string received;
  std::size_t sent = 0;
  bool sending = true;
  if (bytes.empty()) {
    ::shutdown(socket, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p{socket, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(socket, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (sent == bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(socket, SHUT_WR);
        sending = false;
      }
    }
  }
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Session expected = expected_session(input);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const std::size_t ahead = size / 2;
  const std::string_view sent = input.substr(ahead);
  // A small exchange fits the socket's buffers both ways and runs on this
  // thread alone, which keeps the fuzzer fast; a larger one needs a peer
  // thread that sends and takes replies at the same time.
  const bool fits = sent.size() <= 65536 && expected.replies.size() <= 65536 && expected.reply_frames <= 64;
  std::string replies;
  std::thread peer;
  if (fits) {
    for (std::size_t at = 0; at < sent.size();) {
      const ssize_t n = ::send(fds[1], sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (n < 1) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  } else {
    peer = std::thread([&] { replies = run_peer(fds[1], sent); });
  }
  Session session;
  {
    WsConnection ws(fds[0], std::string(input.substr(0, ahead)));
    while (std::optional<WsConnection::Message> message = ws.read_message()) {
      if (message->payload.size() > WsConnection::K_MAX_MESSAGE_BYTES) fail("a message beyond the limit");
      session.messages.push_back(std::move(*message));
    }
  }
  if (peer.joinable()) {
    peer.join();
  } else {
    replies = run_peer(fds[1], {});
  }
  ::close(fds[1]);
  session.replies = std::move(replies);

  if (session.messages.size() != expected.messages.size()) fail("not the expected number of messages");
  for (std::size_t i = 0; i < expected.messages.size(); ++i) {
    if (session.messages[i].opcode != expected.messages[i].opcode ||
        session.messages[i].payload != expected.messages[i].payload) {
      fail("a message differs from the plain reading");
    }
  }
  if (session.replies != expected.replies) fail("the replies differ from the plain reading");
  return 0;
}
