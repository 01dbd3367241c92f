// HTTP/1.1 framing of the daemon's server, one request per connection: a
// request read off a connection's socket within a byte limit and two
// deadlines, its text parsed into an HttpRequest, and a reply framed and
// written within a time limit. No keep-alive, no chunked coding: a request's
// body is what its Content-Length announces (and whatever came with it), and
// every reply closes its connection. All time is read and waited on the
// clock the caller passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RurarEzivudApp/http/http_message.h"
#include "platform/monotonic_clock.h"

namespace rurarezivud::http {

// Largest request, header block and body together, that is read.
inline constexpr std::size_t K_MAX_REQUEST_BYTES = 1048576;

// What has been read of a request so far.
struct ReadState {
  std::size_t bytes_read = 0;  // all of it, head and body
  bool head_in = false;
  std::size_t body_bytes = 0;  // of it after the head
  bool complete = false;
};

enum class ReadOutcome { kComplete, kEmptyOrOversized, kTimedOut };
using ReadProgress = std::function<void(const ReadState&)>;

// Reads one request from `socket` into `text` (cleared first) until its
// header block ("\r\n\r\n") and the body its Content-Length declares are in,
// or the peer stops sending (closes or fails): kComplete with what came.
// kEmptyOrOversized, `text` empty, when nothing came or more than
// K_MAX_REQUEST_BYTES did; kTimedOut when the header block is not in by
// `head_deadline` or the rest by `deadline`, both on `clock`. No receive
// waits beyond them. `progress`, when set, is called after each receive, the
// one that completes the request included.
ReadOutcome read_full_request(int socket, velmarch::MonotonicClock::time_point head_deadline,
                              velmarch::MonotonicClock::time_point deadline, std::string& text,
                              const ReadProgress& progress, const velmarch::MonotonicClock& clock);

// The Content-Length declared in `header_block`: strtol of what follows the
// first "content-length:" anywhere in it, in any case (so "X-Content-Length"
// counts too); -1 when there is none, 0 when no digits follow.
long extract_content_length(const std::string& header_block);

// The request in `text`: the request line's first two words as method and
// target (anything after them ignored), each further line holding ":" a
// header (name lower-cased, value without leading blanks; a later one of the
// same name wins, lines without ":" skipped), the target's path decoded and
// its query parsed, the body every byte after the header block. Nothing
// when there is no "\r\n\r\n" or the request line has fewer than two words.
std::optional<HttpRequest> parse_request(const std::string& text);

// Decodes %XX (two hexadecimal digits); every other byte, "+" included,
// is copied.
std::string url_decode(const std::string& text);

// Adds the "&"-separated pairs of `text` to `query`, key and value decoded,
// split at the first "="; a piece without one is a key with an empty value.
// A later key replaces an earlier one.
void parse_query_string(const std::string& text, std::map<std::string, std::string>& query);

// The pieces of `text` between `delimiter`s, empty pieces dropped.
std::vector<std::string> split(const std::string& text, char delimiter);

// "OK", "Bad Request", "Forbidden", "Not Found", "Request Timeout",
// "Internal Server Error", "Service Unavailable" for their statuses; empty
// for any other.
std::string reason_phrase(std::int32_t status);

// The reply's head as sent: status line, Content-Type, Content-Length (of
// the body), the reply's own header lines, Connection: close, blank line.
std::string response_head(const HttpResponse& response);

// The whole reply as sent: its head, then its body.
std::string serialize_response(const HttpResponse& response);

// Whether a reply is sent with its body, or with its head alone (the answer
// to a HEAD request, whose Content-Length is still the body's).
enum class Body { kSent, kLeftOut };

// The least rate, in bytes a second, at which a peer must take a reply on
// average once its first `write_timeout` has passed.
inline constexpr std::size_t K_MIN_REPLY_BYTES_PER_SECOND = 4096;

// Sends the whole reply, head and body in as few calls as the socket allows;
// false when a send fails, the peer takes none of it for `write_timeout` on
// `clock`, or it is not all taken within `write_timeout` and one second for
// each K_MIN_REPLY_BYTES_PER_SECOND bytes of it; the rest is then dropped.
bool write_response(int socket, const HttpResponse& response, std::chrono::milliseconds write_timeout, Body body,
                    const velmarch::MonotonicClock& clock);

}  // namespace rurarezivud::http
