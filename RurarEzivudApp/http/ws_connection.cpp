#include "RurarEzivudApp/http/ws_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "RurarEzivudApp/http/sha1_base64.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

constexpr std::string_view K_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Reads from the socket go through a buffer of this size; larger payload
// remainders are received straight into their destination.
constexpr std::size_t K_READ_CHUNK = 16384;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Sends every byte of the vectors; false when a send fails.
bool send_all(int socket, iovec* parts, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    auto sent = static_cast<std::size_t>(n);
    while (count > 0 && sent >= parts->iov_len) {
      sent -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
      parts->iov_len -= sent;
    }
  }
  return true;
}

// The largest frame header the server writes: no mask, 64-bit length.
using FrameHeader = std::array<std::uint8_t, 10>;

// Fills `head` for an unmasked frame with fin set; returns its size.
std::size_t frame_header(std::uint8_t opcode, std::size_t length, FrameHeader& head) {
  head[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (length < 126) {
    head[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length < 65536) {
    head[1] = 126;
    head[2] = static_cast<std::uint8_t>(length >> 8);
    head[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  head[1] = 127;
  const auto wide = static_cast<std::uint64_t>(length);
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(wide >> (56 - 8 * i));
  return 10;
}

bool is_control(std::uint8_t opcode) {
  return opcode == WsConnection::K_CLOSE || opcode == WsConnection::K_PING || opcode == WsConnection::K_PONG;
}

}  // namespace

namespace detail {

bool header_contains_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    if (equal_ignoring_ascii_case(piece, token)) return true;
  }
  return false;
}

std::string ws_accept_value(std::string_view key) {
  Sha1 sha;
  sha.update(key.data(), key.size());
  sha.update(K_WS_GUID.data(), K_WS_GUID.size());
  const Sha1::Digest digest = sha.digest();
  return base64_encode(digest.data(), digest.size());
}

}  // namespace detail

bool ws_handshake(int socket, const HttpRequest& request) {
  if (request.method != "GET") return false;
  const std::string key = request.header("sec-websocket-key");
  if (key.empty()) return false;
  if (!detail::header_contains_token(request.header("connection"), "upgrade")) return false;
  if (!detail::header_contains_token(request.header("upgrade"), "websocket")) return false;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  reply += detail::ws_accept_value(key);
  reply += "\r\n\r\n";
  iovec part{reply.data(), reply.size()};
  return send_all(socket, &part, 1);
}

WsConnection::WsConnection(int socket, std::string received)
    : socket_(socket), read_ahead_(std::move(received)), read_end_(read_ahead_.size()) {
  // Room for one receive, filled once here rather than at every receive.
  if (read_ahead_.size() < K_READ_CHUNK) read_ahead_.resize(K_READ_CHUNK);
}

WsConnection::~WsConnection() {
  if (socket_ >= 0) ::close(socket_);
}

bool WsConnection::read_full(void* buffer, std::size_t length) {
  auto* out = static_cast<char*>(buffer);
  for (;;) {
    const std::size_t take = std::min(read_end_ - read_at_, length);
    std::memcpy(out, read_ahead_.data() + read_at_, take);
    read_at_ += take;
    out += take;
    length -= take;
    if (length == 0) return true;
    read_at_ = read_end_ = 0;
    // Large remainders go straight to their destination, small reads through
    // the buffer so that a frame's few header bytes take one receive.
    const bool direct = length >= K_READ_CHUNK;
    const ssize_t n = ::recv(socket_, direct ? out : read_ahead_.data(), direct ? length : K_READ_CHUNK, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    if (direct) {
      out += n;
      length -= static_cast<std::size_t>(n);
      if (length == 0) return true;
    } else {
      read_end_ = static_cast<std::size_t>(n);
    }
  }
}

std::optional<WsConnection::Frame> WsConnection::read_frame(std::uint64_t data_budget) {
  std::uint8_t head[2];
  if (!read_full(head, sizeof(head))) return std::nullopt;
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    std::uint8_t extended[8];
    const std::size_t size = length == 126 ? 2 : 8;
    if (!read_full(extended, size)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
  }
  const std::uint64_t limit = is_control(frame.opcode) ? K_MAX_FRAME_BYTES : std::min(K_MAX_FRAME_BYTES, data_budget);
  if (length > limit) return std::nullopt;
  std::uint8_t key[4] = {0, 0, 0, 0};
  if (masked && !read_full(key, sizeof(key))) return std::nullopt;
  frame.payload.resize(static_cast<std::size_t>(length));
  if (length > 0 && !read_full(frame.payload.data(), frame.payload.size())) return std::nullopt;
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i & 3]);
  }
  return frame;
}

std::optional<WsConnection::Message> WsConnection::read_message() {
  Message message;
  for (;;) {
    std::optional<Frame> frame = read_frame(K_MAX_MESSAGE_BYTES - message.payload.size());
    if (!frame) return std::nullopt;
    switch (frame->opcode) {
      case K_PING:
        if (!write_frame(K_PONG, frame->payload.data(), frame->payload.size())) return std::nullopt;
        continue;
      case K_PONG:
        continue;
      case K_CLOSE:
        write_frame(K_CLOSE, nullptr, 0);
        return std::nullopt;
      default:
        break;
    }
    if (frame->opcode != K_CONTINUATION) message.opcode = frame->opcode;
    if (message.payload.empty()) {
      message.payload = std::move(frame->payload);
    } else {
      message.payload += frame->payload;
    }
    if (frame->fin) return message;
  }
}

bool WsConnection::write_message(std::uint8_t opcode, const void* bytes, std::size_t length) {
  return write_frame(opcode, bytes, length);
}

bool WsConnection::write_frame(std::uint8_t opcode, const void* bytes, std::size_t length) {
  FrameHeader head;
  const std::size_t head_size = frame_header(opcode, length, head);
  // Header and payload leave in one call: two pieces of one message.
  iovec parts[2] = {{head.data(), head_size}, {const_cast<void*>(bytes), length}};
  return send_frames(parts, length > 0 ? 2 : 1, opcode == K_CLOSE);
}

bool WsConnection::write_messages(std::uint8_t opcode, const void* bytes, std::size_t length,
                                  std::size_t max_message) {
  if (length <= max_message || max_message == 0) return write_frame(opcode, bytes, length);
  const std::size_t count = (length + max_message - 1) / max_message;
  std::vector<FrameHeader> heads(count);
  std::vector<iovec> parts(2 * count);
  auto* at = static_cast<char*>(const_cast<void*>(bytes));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::min(max_message, length - i * max_message);
    parts[2 * i] = {heads[i].data(), frame_header(opcode, size, heads[i])};
    parts[2 * i + 1] = {at, size};
    at += size;
  }
  return send_frames(parts.data(), static_cast<int>(parts.size()), opcode == K_CLOSE);
}

bool WsConnection::send_frames(iovec* parts, int count, bool closing) {
  platform::MutexLock lock(write_mutex_);
  if (close_sent_) return false;
  // A close that failed half-way leaves the stream unusable all the same.
  close_sent_ = closing;
  return send_all(socket_, parts, count);
}

}  // namespace rurarezivud
