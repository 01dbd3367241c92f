// Feeds arbitrary bytes, as a client would send them, to the web server's
// request steps: the HTTP framing's read_full_request over a socket and
// parse_request, the daemon's route patterns, the browser-request check, the
// readers of body fields and numbers the routes take, and the error reply.
//  - The read ends (no time-out) with a prefix of what was sent that holds
//    the header block and its declared body, or with all of it.
//  - A parsed request's body is every byte after the header block and its
//    header names are lower case.
//  - A route that matches captures the pieces of the path it does not name;
//    one that does not leaves the request unchanged.
//  - An error reply naming the decoded path is strict JSON.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RurarEzivudApp/http/http_framing.h"
#include "RurarEzivudApp/web/diagnostics_routes.h"
#include "RurarEzivudApp/web/origin_check.h"
#include "RurarEzivudApp/web/request_body.h"
#include "RurarEzivudApp/web/web_server.h"
#include "fuzz/support/strict_json.h"

namespace {

using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::WebServer;
namespace http = rurarezivud::http;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The daemon's route patterns, and two of the other shapes a route may take.
const std::vector<std::vector<WebServer::Segment>>& route_patterns() {
  static const std::vector<std::vector<WebServer::Segment>> patterns = [] {
    std::vector<std::vector<WebServer::Segment>> out;
    for (const char* pattern :
         {"/api/packages", "/api/packages/{name}/manifest", "/api/packages/{name}/start",
          "/api/packages/{name}/launch-args", "/api/console/exec", "/api/console/ws", "/api/vnc/ws",
          "/api/packages/{name}/crashes/{pid}/{ts}", "/api/packages/{name}/db/{table}/cell",
          "/files/{root}/{path...}", "/"}) {
      out.push_back(WebServer::split_pattern(pattern));
    }
    return out;
  }();
  return patterns;
}

// What read_full_request reads of `sent` when the peer sends it whole and
// then closes.
void check_read(const std::string& sent) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // What the socket takes at once goes now; a peer thread sends the rest.
  const auto send_from = [&](std::size_t at, int flags) {
    while (at < sent.size()) {
      const ssize_t n = ::send(fds[1], sent.data() + at, sent.size() - at, MSG_NOSIGNAL | flags);
      if (n < 1) break;
      at += static_cast<std::size_t>(n);
    }
    return at;
  };
  const std::size_t at_once = send_from(0, MSG_DONTWAIT);
  std::thread peer;
  if (at_once < sent.size()) {
    peer = std::thread([&, at_once] {
      send_from(at_once, 0);
      ::shutdown(fds[1], SHUT_WR);
    });
  } else {
    ::shutdown(fds[1], SHUT_WR);
  }
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady();
  const auto later = clock.now() + std::chrono::seconds(60);
  std::string read;
  const http::ReadOutcome outcome = http::read_full_request(fds[0], later, later, read, nullptr, clock);
  // A peer still sending what the server no longer reads gets an error.
  ::shutdown(fds[0], SHUT_RDWR);
  if (peer.joinable()) peer.join();
  ::close(fds[0]);
  ::close(fds[1]);

  if (outcome == http::ReadOutcome::kTimedOut) fail("a request sent whole timed out");
  const bool too_large = sent.size() > http::K_MAX_REQUEST_BYTES;
  if (outcome == http::ReadOutcome::kEmptyOrOversized) {
    if (!sent.empty() && !too_large) fail("a request was refused as empty or oversized");
    return;
  }
  if (sent.empty()) fail("nothing sent, yet a request was read");
  if (read.size() > sent.size() || sent.compare(0, read.size(), read) != 0) fail("the read is no prefix of the request");
  if (read.size() == sent.size()) return;
  const std::size_t head = sent.find("\r\n\r\n");
  if (head == std::string::npos) fail("the read ended before the header block did");
  const long declared = http::extract_content_length(sent.substr(0, head));
  const std::size_t needed = head + 4 + (declared > 0 ? static_cast<std::size_t>(declared) : 0);
  if (read.size() < needed) fail("the read ended before the declared body did");
}

void check_routes(const HttpRequest& request) {
  const std::vector<std::string> pieces = http::split(request.path, '/');
  for (const auto& segments : route_patterns()) {
    HttpRequest candidate = request;
    candidate.params["sentinel"] = "kept";
    if (!WebServer::match_route(request.method, segments, candidate)) {
      if (candidate.params.size() != 1 || candidate.params.at("sentinel") != "kept") {
        fail("a route that did not match changed the request");
      }
      continue;
    }
    // The path rebuilt from the pattern and its captures.
    std::string rebuilt;
    for (const WebServer::Segment& segment : segments) {
      const std::string piece = segment.is_param ? candidate.params.at(segment.text) : segment.text;
      if (piece.empty()) continue;  // a rest capture of nothing
      if (!rebuilt.empty()) rebuilt += '/';
      rebuilt += piece;
    }
    std::string joined;
    for (const std::string& piece : pieces) {
      if (!joined.empty()) joined += '/';
      joined += piece;
    }
    if (rebuilt != joined) fail("a route's captures do not make up the path");
  }
}

void check_request(const std::string& text) {
  const std::optional<HttpRequest> request = http::parse_request(text);
  const std::size_t head = text.find("\r\n\r\n");
  if (!request) return;
  if (head == std::string::npos) fail("a request without a header block was parsed");
  if (request->body != text.substr(head + 4)) fail("the body is not every byte after the header block");
  for (const auto& [name, value] : request->headers) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') fail("a header name is not lower case");
    }
  }
  check_routes(*request);

  namespace route_input = rurarezivud::route_input;
  for (const auto& [key, value] : request->query) {
    route_input::read_signed(value);
    route_input::read_unsigned(value);
    route_input::query_number(*request, key, 7);
  }
  const velmarch::json::Value body = rurarezivud::parse_body(request->body);
  for (const char* key : {"command", "value", "args", ""}) rurarezivud::body_text(body, key);

  for (bool websocket : {false, true}) {
    rurarezivud::browser_request_refusal(*request, websocket || rurarezivud::is_websocket_upgrade(*request),
                                         {.web = {"http://registry.example:8000/api", ""}, .hosts = {"[fe80::1]:7080"}},
                                         {"device", "device.local"});
  }
  rurarezivud::host_of(request->header("origin"));
  rurarezivud::origin_of(request->header("origin"));

  const HttpResponse reply = HttpResponse::error("manifest: \"" + request->path + "\" is not installed", 404);
  if (!fuzz_support::StrictJson(reply.body).document()) fail("an error reply is not strict JSON");
  http::serialize_response(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_read(text);
  check_request(text);
  // The decoders alone, on the text as a target and as a query.
  std::map<std::string, std::string> query;
  http::parse_query_string(text, query);
  if (http::url_decode(text).size() > text.size()) fail("decoding made the text longer");
  return 0;
}
