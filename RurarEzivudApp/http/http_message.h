// One parsed HTTP request and one reply of the daemon's web server, with the
// reply factories every route uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rurarezivud {

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string lower_case(std::string_view text);

struct HttpRequest {
  std::string method;                          // as sent, compared case-sensitively
  std::string path;                            // target before the first "?", percent-decoded
  std::map<std::string, std::string> query;    // decoded pairs after the first "?"
  std::map<std::string, std::string> params;   // captures of the matched route
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // every byte after the header block
  // The connection's socket while its route handler runs, -1 otherwise: a
  // handler that waits long on something else may poll it to learn that
  // its client has gone (POLLRDHUP, POLLHUP); never read, written or closed.
  int client_socket = -1;

  // The header `name` (lower case), or empty text when absent.
  std::string header(const std::string& name) const;
};

struct HttpResponse {
  std::int32_t status = 200;
  std::string content_type;
  std::string body;
  // Header lines sent after Content-Length, in order, as (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, run by the server on the connection thread once the reply has
  // been written (or its writing has failed) and the connection closed.
  std::function<void()> after_sent;

  // Content type "application/json", the body unchanged.
  static HttpResponse json(std::string body, std::int32_t status = 200);
  // Content type "text/html; charset=utf-8".
  static HttpResponse html(std::string body, std::int32_t status = 200);
  // {"error":"<message escaped>"} as JSON.
  static HttpResponse error(const std::string& message, std::int32_t status);
  // 404 {"error":"not found"}.
  static HttpResponse not_found();

  // `text` made safe between the quotes of a JSON string, as the JSON
  // writer writes it: quote, backslash, tab, line feed and carriage return
  // escaped, other bytes below 0x20 as \u00XX, each ill-formed UTF-8
  // sequence as U+FFFD, the rest copied.
  static std::string json_escape(const std::string& text);
};

}  // namespace rurarezivud
