// The browser terminal: a WebSocket whose binary messages are keyboard input
// to a shell on a pseudo-terminal and whose messages from the daemon are the
// shell's output, in binary messages of at most 4096 bytes as it is read.
// A text message {"cols":C,"rows":R} sets the window size; a text that is
// not JSON is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "RurarEzivudApp/http/http_message.h"

namespace rurarezivud {

inline constexpr std::size_t K_TERMINAL_READ_CHUNK = 4096;

// A window dimension from a JSON number: the fraction dropped, NaN and
// negative values 0, values of 2^64 and above saturated, then the low 16
// bits.
std::uint16_t terminal_dimension(double value);

// The columns and rows of a resize message {"cols":C,"rows":R}, each by
// terminal_dimension (a missing member or one of another kind as 0);
// nothing for a text that is not JSON.
std::optional<std::pair<std::uint16_t, std::uint16_t>> resize_of(const std::string& text);

// The WebSocket route handler; owns `socket` and returns when the session
// is over. A refused handshake or a missing pseudo-terminal closes the
// socket. The session ends when the browser closes or goes away, when the
// socket is shut down, or when the shell ends (the connection is then
// closed at once); the shell is then hung up, killed after
// PtySession::K_HANGUP_GRACE when it holds on, and every thread is joined.
void handle_console_ws(int socket, const HttpRequest& request);

}  // namespace rurarezivud
