// The VNC view's relay: a WebSocket from the browser's VNC client joined to
// a TCP connection to the VNC server on 127.0.0.1. Bytes pass unchanged both
// ways; the daemon does not interpret RFB. Binary messages from the browser
// are forwarded whole, other messages dropped; the server's data goes out
// as it arrives, in binary messages of at most 8192 bytes (what one receive
// brings, up to 1 MiB, leaves in one write).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "RurarEzivudApp/http/http_message.h"

namespace rurarezivud {

// Largest message sent to the browser, and largest receive from the server:
// a receive takes what has come, and a large one lets a fast stream cross
// with few wake-ups of the relay and of the browser.
inline constexpr std::size_t K_VNC_MESSAGE_BYTES = 8192;
inline constexpr std::size_t K_VNC_RECEIVE_BYTES = 1048576;
// How long the VNC server may take none of what the browser sent before the
// relay ends, as the web server drops a client that takes none of a reply.
inline constexpr std::chrono::milliseconds K_VNC_WRITE_TIMEOUT{10000};

// A TCP socket connected to 127.0.0.1:`port` (blocking connect), or -1.
int dial_local_tcp(std::uint16_t port);

// The WebSocket route handler body; owns `socket` and returns when the relay
// is over. After the upgrade, a VNC server that cannot be reached closes the
// connection at once. The relay ends when either side closes or fails, when
// the VNC server takes none of the browser's data for `write_timeout`, or
// when the socket is shut down; when the VNC server closes first the
// browser's connection is closed at once.
void handle_vnc_ws(int socket, const HttpRequest& request, std::uint16_t port,
                   std::chrono::milliseconds write_timeout = K_VNC_WRITE_TIMEOUT);

}  // namespace rurarezivud
