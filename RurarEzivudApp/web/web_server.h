// The daemon's own HTTP/1.1 server: one IPv4 address and port, an accept
// thread, each connection served on a detached thread of its own (threads
// are kept a while for later connections), exactly one request per
// connection (no keep-alive, no chunked coding, no TLS, no authentication).
// Routes are patterns of literal segments and {captures} ({name...} as the
// last segment takes the rest of the path), tried in registration order.
// A request that a WebSocket route takes is handed over with its socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RurarEzivudApp/web/http_message.h"

namespace rurarezivud {

class WebServer {
 public:
  // Largest request, header block and body together, that is read.
  static constexpr std::size_t K_MAX_REQUEST_BYTES = 1048576;
  static constexpr int K_LISTEN_BACKLOG = 32;
  static constexpr std::chrono::milliseconds K_ACCEPT_POLL{200};
  // Each connection is served on a detached thread of its own. A thread
  // whose connection has ended waits this long to serve a newly accepted
  // one before it ends, so that threads are not created for every request.
  static constexpr std::chrono::seconds K_IDLE_THREAD_KEEP{5};
  // Stack of each connection thread; ample for every route handler.
  static constexpr std::size_t K_CONNECTION_STACK_BYTES = 512 * 1024;

  struct Segment {
    bool is_param = false;
    std::string text;  // literal text, or the capture's name
    bool is_rest = false;
  };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Owns the socket from the moment it is called: closes it or hands it on.
  using WsHandler = std::function<void(int socket, const HttpRequest&)>;
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  struct WsRoute {
    std::string method;
    std::vector<Segment> segments;
    WsHandler handler;
  };

  // Bounds on what one connection may hold.
  struct Limits {
    // Time from accept until the whole request has been read.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // Connection threads alive at once; a connection beyond is closed at once.
    std::size_t max_connections = 256;
  };

  // The addresses whose host names, besides the request's own Host, a
  // cross-site request may come from; asked for each such request.
  using TrustedAddresses = std::function<std::vector<std::string>()>;

  // Stores the address and port; opens nothing.
  WebServer(std::string address, std::uint16_t port, Limits limits);
  WebServer(std::string address, std::uint16_t port) : WebServer(std::move(address), port, Limits{}) {}
  // stop().
  ~WebServer();

  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Append a route at the end of the HTTP or the WebSocket routes. Every
  // route is registered before start().
  void route(const std::string& method, const std::string& pattern, Handler handler);
  void route_ws(const std::string& method, const std::string& pattern, WsHandler handler);

  // Set before start(); without it only the Host header's host is trusted.
  void set_trusted_addresses(TrustedAddresses trusted);

  // Every registration so far, in order, as "METHOD pattern", WebSocket
  // routes marked " (ws)".
  const std::vector<std::string>& registrations() const { return registrations_; }

  // Opens the listening socket and starts the accept thread. Returns an
  // error text ("socket() failed: ", "invalid bind address: ", "bind()
  // failed: ", "listen() failed: " ...), empty on success.
  std::string start();

  // Ends the accept thread, closes the listening socket, ends connections
  // still reading their request and waits for the HTTP requests in progress
  // to be answered. Connections handed to a WebSocket route go on by
  // themselves. Idempotent.
  void stop();

  // The port listened on (the one chosen by the system when 0 was given);
  // the configured port before start().
  std::uint16_t port() const { return port_; }

  // The steps of reading and routing a request, each usable on its own.
  enum class ReadOutcome { kComplete, kEmptyOrOversized, kTimedOut };
  // Reads one request from `socket` into `text` until its header block and
  // declared body are in, the peer stops sending, or `deadline` passes.
  static ReadOutcome read_full_request(int socket, std::chrono::steady_clock::time_point deadline,
                                       std::string& text);
  // The Content-Length declared in `header_block`; -1 when none, 0 when
  // unreadable.
  static long extract_content_length(const std::string& header_block);
  static std::optional<HttpRequest> parse_request(const std::string& text);
  // Decodes %XX (two hexadecimal digits); every other byte, "+" included,
  // is copied.
  static std::string url_decode(const std::string& text);
  static void parse_query_string(const std::string& text, std::map<std::string, std::string>& query);
  // The pieces of `text` between `delimiter`s, empty pieces dropped.
  static std::vector<std::string> split(const std::string& text, char delimiter);
  static std::vector<Segment> split_pattern(const std::string& pattern);
  // On a match fills request.params with the captures and returns true;
  // otherwise leaves the request unchanged.
  static bool match_route(const std::string& method, const std::vector<Segment>& segments,
                          HttpRequest& request);
  static std::string reason_phrase(std::int32_t status);
  // The whole reply as sent: status line, Content-Type, Content-Length,
  // Connection: close, blank line, body.
  static std::string serialize_response(const HttpResponse& response);
  static void write_response(int socket, const HttpResponse& response);

 private:
  // What connection threads use; they hold it, so it outlives the server.
  struct Shared {
    Limits limits;
    std::vector<Route> routes;
    std::vector<WsRoute> ws_routes;
    TrustedAddresses trusted;

    std::mutex connections_mutex;  // guards the members below
    std::condition_variable connections_changed;
    std::condition_variable socket_waiting;
    std::size_t live_connections = 0;    // connections being served
    std::size_t http_in_progress = 0;    // of those, not handed to a WebSocket route
    std::set<int> reading_sockets;       // sockets still reading their request
    std::size_t idle_threads = 0;        // connection threads waiting for a socket
    std::deque<int> waiting_sockets;     // accepted sockets handed to idle threads
    bool stopping = false;
  };
  struct ThreadStart;

  void accept_loop();
  // Starts a detached connection thread serving `socket`; false when none
  // could start.
  bool start_connection_thread(int socket);
  // Serves its socket, then waits up to K_IDLE_THREAD_KEEP for another one.
  static void* connection_thread(void* start);
  static void handle_connection(Shared& shared, int socket);
  static HttpResponse dispatch(const Shared& shared, HttpRequest request);
  // Counts a connection out; `was_http` when it was never handed over.
  static void release_connection(Shared& shared, bool was_http);

  std::string address_;
  std::uint16_t port_;
  int listen_socket_ = -1;
  std::atomic<bool> running_{false};
  std::thread accept_thread_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::string> registrations_;
};

}  // namespace rurarezivud
