// The server side of WebSocket (RFC 6455) as the daemon's terminal and VNC
// routes use it: the opening handshake on a socket the web server handed to
// a WebSocket route, then whole messages read and single-frame messages
// written. No extensions, no subprotocols, no compression; the server never
// fragments what it sends and never starts the closing handshake.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RurarEzivudApp/http/http_message.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace detail {

// True when the comma-separated header `value` holds `token`: pieces
// trimmed of blanks and tabs, compared ignoring the case of A-Z.
bool header_contains_token(std::string_view value, std::string_view token);

// Base64 of the SHA-1 of `key` followed by the RFC 6455 GUID.
std::string ws_accept_value(std::string_view key);

}  // namespace detail

// Accepts the upgrade when the method is GET, "sec-websocket-key" is not
// empty, "connection" holds the token "upgrade" and "upgrade" the token
// "websocket"; then sends the 101 reply whole. True when it was sent; on
// false nothing was sent and the caller closes the socket without a reply.
bool ws_handshake(int socket, const HttpRequest& request);

class WsConnection {
 public:
  // Largest payload of one frame and of one assembled message.
  static constexpr std::uint64_t K_MAX_FRAME_BYTES = 1048576;
  static constexpr std::uint64_t K_MAX_MESSAGE_BYTES = 1048576;

  static constexpr std::uint8_t K_CONTINUATION = 0;
  static constexpr std::uint8_t K_TEXT = 1;
  static constexpr std::uint8_t K_BINARY = 2;
  static constexpr std::uint8_t K_CLOSE = 8;
  static constexpr std::uint8_t K_PING = 9;
  static constexpr std::uint8_t K_PONG = 10;

  struct Message {
    std::uint8_t opcode = 0;  // of the first frame; 0 when that was a continuation
    std::string payload;      // unmasked, every fragment joined
  };

  // Owns `socket` from here on. `received` holds bytes that arrived after
  // the upgrade request (the request's body), read before the socket.
  explicit WsConnection(int socket, std::string received = {});
  // Closes the socket.
  ~WsConnection();

  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  int socket() const { return socket_; }

  // The next data message. Pings are answered with a pong of the same
  // payload and pongs skipped, also between fragments; a close is answered
  // with an empty close frame, the last frame the connection sends. Nothing
  // when the connection is over: close received, peer gone, a failed pong,
  // or a frame or message above 1 MiB (checked before its payload is read).
  // One thread at a time reads.
  std::optional<Message> read_message();

  // Sends one unmasked frame with fin set, whole, under the write lock; any
  // thread may call it. False when the socket failed or the close frame has
  // been sent: nothing follows it on the connection.
  bool write_message(std::uint8_t opcode, const void* bytes, std::size_t length);

  // Sends `length` bytes as consecutive messages of `opcode`, each of at
  // most `max_message` bytes in a single frame, all under the write lock at
  // once and in as few calls as the socket allows. False when the socket
  // failed or the close frame has been sent.
  bool write_messages(std::uint8_t opcode, const void* bytes, std::size_t length, std::size_t max_message);

 private:
  struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
  };

  // A data frame's payload may be at most `data_budget` bytes, a control
  // frame's K_MAX_FRAME_BYTES. Nothing on a short read or a longer frame.
  std::optional<Frame> read_frame(std::uint64_t data_budget);
  bool write_frame(std::uint8_t opcode, const void* bytes, std::size_t length);
  // Reads exactly `length` bytes, from what was received ahead first.
  bool read_full(void* buffer, std::size_t length);
  // Sends `count` vectors of whole frames under the write lock, unless the
  // close frame has gone out; `closing` marks that they end with it.
  bool send_frames(iovec* parts, int count, bool closing);

  const int socket_;
  std::string read_ahead_;  // receive buffer; bytes [read_at_, read_end_) not yet consumed
  std::size_t read_at_ = 0;
  std::size_t read_end_ = 0;
  platform::Mutex write_mutex_;  // held for the whole of one send
  bool close_sent_ GUARDED_BY(write_mutex_) = false;
};

}  // namespace rurarezivud
