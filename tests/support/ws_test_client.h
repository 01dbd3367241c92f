// A small WebSocket client for tests and benchmarks: connects to a server
// on 127.0.0.1, performs the upgrade, sends frames exactly as given (masked
// as a browser does, or not) and reads the server's frames through a
// buffer large enough that the client is never the slow side.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/loopback.h"

namespace test_support {

// One frame as its bytes on the wire; the mask key is applied when set.
inline std::string ws_frame(std::uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true,
                            std::uint32_t mask_key = 0x37fa213d) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(mask_bit | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (!masked) return out + payload;
  const char key[4] = {static_cast<char>(mask_key >> 24), static_cast<char>(mask_key >> 16),
                       static_cast<char>(mask_key >> 8), static_cast<char>(mask_key)};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

struct WsFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

class WsTestClient {
 public:
  // Connects to 127.0.0.1:`port`; throws when that fails.
  explicit WsTestClient(std::uint16_t port) : fd_(connect_loopback(port)) {
    if (fd_ < 0) throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
  }
  ~WsTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends an upgrade request for `path` and reads the reply's head; true on
  // "101". The head read is in `reply_head`.
  bool upgrade(const std::string& path, const std::string& extra_headers = "") {
    if (!send_all("GET " + path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                  extra_headers + "\r\n")) {
      return false;
    }
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string_view unread(buffer_.get() + begin_, end_ - begin_);
      const auto end = unread.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        reply_head = std::string(unread.substr(0, end + 4));
        begin_ += end + 4;
        return reply_head.rfind("HTTP/1.1 101 ", 0) == 0;
      }
      if (!fill()) {
        reply_head = std::string(unread);
        return false;
      }
    }
  }

  bool send_all(const std::string& bytes) { return test_support::send_all(fd_, bytes); }
  bool send_frame(std::uint8_t opcode, const std::string& payload, bool fin = true) {
    return send_all(ws_frame(opcode, payload, fin));
  }

  // The next frame; nothing when the server closed first or `limit` passed.
  std::optional<WsFrame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    WsFrame frame;
    std::uint64_t n = 0;
    if (!read_head(frame, n)) return std::nullopt;
    frame.payload.resize(n);
    if (n > 0 && !take(frame.payload.data(), n)) return std::nullopt;
    return frame;
  }

  // Consumes `n` bytes of frame payloads without keeping them; the count of
  // frames read, or nothing when the stream ended first.
  std::optional<std::uint64_t> drain_payload(std::uint64_t n) {
    deadline_ = std::chrono::steady_clock::time_point::max();
    std::uint64_t frames = 0;
    while (n > 0) {
      WsFrame head;
      std::uint64_t length = 0;
      if (!read_head(head, length)) return std::nullopt;
      if (!skip(length)) return std::nullopt;
      n = length >= n ? 0 : n - length;
      ++frames;
    }
    return frames;
  }

  // Sends a close frame, then reads the server's frames until it closes the
  // connection: how many came after its close reply; nothing when no reply
  // came.
  std::optional<std::size_t> frames_after_close_reply() {
    if (!send_frame(8, "\x03\xe8")) return std::nullopt;
    std::optional<std::size_t> after;
    while (const std::optional<WsFrame> frame = read_frame()) {
      if (after) {
        ++*after;
      } else if (frame->opcode == 8) {
        after = 0;
      }
    }
    return after;
  }

  // Every byte received until the server closes or `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    std::string out;
    do {
      out.append(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
    } while (fill());
    return out;
  }

  // True when the server closes the connection within `limit` (frames it
  // sends before are skipped).
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    do {
      begin_ = end_;
    } while (fill());
    return closed_;
  }

  int fd() const { return fd_; }
  std::string reply_head;

 private:
  // Reads a frame's head into `frame` (all but the payload) and its payload
  // length into `length`; false when the stream ended first.
  bool read_head(WsFrame& frame, std::uint64_t& length) {
    std::uint8_t head[2];
    if (!take(head, 2)) return false;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    frame.masked = (head[1] & 0x80) != 0;
    length = head[1] & 0x7F;
    if (length < 126) return true;
    std::uint8_t ext[8];
    const std::size_t size = length == 126 ? 2 : 8;
    if (!take(ext, size)) return false;
    length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | ext[i];
    return true;
  }
  // Receives more into the buffer; false when the server closed or the
  // deadline passed.
  bool fill() {
    if (closed_) return false;
    if (deadline_ != std::chrono::steady_clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 600000))) <= 0) return false;
    }
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == K_CAPACITY) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t n = ::recv(fd_, buffer_.get() + end_, K_CAPACITY - end_, 0);
    if (n < 1) {
      closed_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }
  bool take(void* out, std::size_t n) {
    auto* to = static_cast<char*>(out);
    while (n > 0) {
      if (begin_ == end_ && !fill()) return false;
      const std::size_t here = std::min(n, end_ - begin_);
      std::memcpy(to, buffer_.get() + begin_, here);
      begin_ += here;
      to += here;
      n -= here;
    }
    return true;
  }
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (begin_ == end_ && !fill()) return false;
      const std::uint64_t here = std::min<std::uint64_t>(n, end_ - begin_);
      begin_ += here;
      n -= here;
    }
    return true;
  }

  static constexpr std::size_t K_CAPACITY = 262144;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_{new char[K_CAPACITY]};
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace test_support
