// The daemon's own HTTP/1.1 server: one IPv4 address and port, an accept
// thread, each connection served on a detached thread of its own (threads
// are kept a while for later connections), exactly one request per
// connection (no keep-alive, no chunked coding, no TLS, no authentication).
// A HEAD request is answered with the head of its GET reply.
// Routes are patterns of literal segments and {captures} ({name...} as the
// last segment takes the rest of the path), tried in registration order.
// A request that a WebSocket route takes is handed over with its socket; an
// HTTP route's handler sees its connection's socket in the request, so that
// a long one can notice that its client has gone.
//
// No client can hold the server: the request head and the whole request
// have time limits, a reply the peer does not take is dropped, and which
// connections are served at once, which wait and which are refused is
// Admission's (admission.h); a connection refused is answered 503 and one
// timed out 408, and stop() ends within a few seconds whatever the
// connections do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RurarEzivudApp/http/http_framing.h"
#include "RurarEzivudApp/http/http_message.h"
#include "RurarEzivudApp/web/admission.h"
#include "RurarEzivudApp/web/origin_check.h"
#include "framework/system/status.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace rurarezivud {

class WebServer {
 public:
  // Largest request, header block and body together, that is read.
  static constexpr std::size_t K_MAX_REQUEST_BYTES = http::K_MAX_REQUEST_BYTES;
  // Room for a burst of connects: with a few dozen, a client that opens
  // many connections at once loses SYNs to a full queue and waits out a
  // one-second retransmit.
  static constexpr int K_LISTEN_BACKLOG = 511;
  // How long stop() waits, once it has shut every connection down, for the
  // handlers still running to return.
  static constexpr std::chrono::seconds K_STOP_SETTLE{2};
  static constexpr std::chrono::seconds K_DEFAULT_WRITE_TIMEOUT{10};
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

  // Bounds on what connections may hold: Admission's, and these.
  struct Limits : Admission::Limits {
    // Time from a connection's slot until the whole request has been read.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // Time a reply waits for the peer to take more of it; a peer that takes
    // nothing for this long is dropped.
    std::chrono::milliseconds write_timeout{K_DEFAULT_WRITE_TIMEOUT};
    // Time stop() leaves HTTP requests in progress to be answered.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(2)};
  };

  // The settings a request's Origin and Host are checked against; asked for
  // each request whose Host or Origin needs them.
  using TrustedSource = std::function<TrustedAddresses()>;

  // Stores the address and port; opens nothing. Every limit is measured and
  // waited on `clock`, which must outlive the server and its threads.
  WebServer(std::string address, std::uint16_t port, Limits limits,
            const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady());
  WebServer(std::string address, std::uint16_t port) : WebServer(std::move(address), port, Limits{}) {}
  // stop().
  ~WebServer();

  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Append a route at the end of the HTTP or the WebSocket routes. Every
  // route is registered before start().
  void route(const std::string& method, const std::string& pattern, Handler handler);
  void route_ws(const std::string& method, const std::string& pattern, WsHandler handler);

  // Set before start(); without it only this server's own origin and this
  // machine's names are trusted.
  void set_trusted_addresses(TrustedSource trusted);

  // Set before start(). Called by stop() when HTTP requests are still being
  // answered after the stop grace, once their sockets are shut down, to end
  // what a closed socket does not end (commands the handlers run).
  void set_stop_overdue_handler(std::function<void()> handler);

  // Every registration so far, in order, as "METHOD pattern", WebSocket
  // routes marked " (ws)".
  const std::vector<std::string>& registrations() const { return registrations_; }

  // Opens the listening socket and starts the accept thread. Fails with
  // "already listening", "socket() failed: ", "invalid bind address: "
  // (invalid), "bind() failed: ", "listen() failed: ", "eventfd() failed: "
  // and the system's text.
  velmarch::Status start();

  // Ends the accept thread and closes the listening socket; closes the
  // connections waiting for a slot and those lingering; shuts down the
  // sockets of connections still reading their request and of those handed
  // to WebSocket routes; leaves the HTTP requests in progress the stop grace
  // to be answered, then shuts their sockets down and calls the stop-overdue
  // handler; and waits up to K_STOP_SETTLE for the handlers still running to
  // return. Returns within the grace and K_STOP_SETTLE whatever the
  // connections do. Idempotent.
  void stop();

  // The bind address as configured.
  const std::string& address() const { return address_; }
  // The port listened on (the one chosen by the system when 0 was given);
  // the configured port before start().
  std::uint16_t port() const { return port_; }
  // The connections held now, by what they are held for.
  Admission::Counts connection_counts() const { return shared_->admission.counts(); }
  // Connection threads kept waiting for a next connection (each up to
  // K_IDLE_THREAD_KEEP).
  std::size_t idle_threads() const;

  // The steps of reading and routing a request, each usable on its own;
  // reading, parsing and framing are http/http_framing.h's, under the
  // server's names.
  static constexpr auto& read_full_request = http::read_full_request;
  static constexpr auto& extract_content_length = http::extract_content_length;
  static constexpr auto& parse_request = http::parse_request;
  static constexpr auto& url_decode = http::url_decode;
  static constexpr auto& parse_query_string = http::parse_query_string;
  static constexpr auto& split = http::split;
  static constexpr auto& reason_phrase = http::reason_phrase;
  static constexpr auto& serialize_response = http::serialize_response;
  static constexpr auto& write_response = http::write_response;
  static std::vector<Segment> split_pattern(const std::string& pattern);
  // On a match fills request.params with the captures and returns true;
  // otherwise leaves the request unchanged.
  static bool match_route(const std::string& method, const std::vector<Segment>& segments,
                          HttpRequest& request);

 private:
  using Connection = Admission::Connection;
  // What connection threads use; they hold it, so it outlives the server.
  struct Shared {
    Shared(const Limits& limits, const velmarch::MonotonicClock& clock)
        : limits(limits), clock(clock), admission(limits, clock) {}
    const Limits limits;
    const velmarch::MonotonicClock& clock;
    std::vector<Route> routes;
    std::vector<WsRoute> ws_routes;
    TrustedSource trusted;
    std::function<void()> stop_overdue;
    Admission admission;

    platform::Mutex threads_mutex;
    platform::CondVar connections_changed;
    platform::CondVar socket_waiting;
    std::size_t http_in_progress GUARDED_BY(threads_mutex) = 0;     // connections given to threads and not handed to a WebSocket route
    std::size_t websocket_handlers GUARDED_BY(threads_mutex) = 0;   // WebSocket route handlers running
    std::set<int> http_sockets GUARDED_BY(threads_mutex);           // sockets of those connections
    std::set<int> reading_sockets GUARDED_BY(threads_mutex);        // of those, still reading their request
    // Duplicates of the sockets handed to WebSocket routes, kept open while
    // their handlers run, so that stop() shuts down the right socket.
    std::set<int> ws_watches GUARDED_BY(threads_mutex);
    std::size_t idle_threads GUARDED_BY(threads_mutex) = 0;         // connection threads waiting for a socket
    std::deque<Connection> handed GUARDED_BY(threads_mutex);        // connections handed to idle threads
    bool stopping GUARDED_BY(threads_mutex) = false;
  };
  struct ThreadStart;
  // What reading a connection's request came to: the request and the
  // WebSocket route that takes it, if one does; or the reply that refuses
  // it; or neither when the server is stopping.
  struct Reading {
    std::optional<HttpRequest> request;
    const WsRoute* ws = nullptr;
    std::optional<HttpResponse> refusal;
  };

  void accept_loop();
  // Carries out the accept thread's part of admission's decisions.
  void carry_out(const Admission::Decisions& decisions);
  // Sends a small reply on a connection no thread serves any longer, shuts
  // its sending down and leaves it to linger; what the socket buffer does
  // not take is dropped.
  static void refuse(Admission& admission, int socket, const HttpResponse& response);
  // Counts a connection given a slot in as the calling thread's or an
  // idle thread's.
  static void track_locked(Shared& shared, const Connection& connection) REQUIRES(shared.threads_mutex);
  // Gives a connection given a slot to an idle thread or a new one; when no
  // thread can start, closes it and the connection given its slot gets a try.
  static void hand_to_thread(const std::shared_ptr<Shared>& shared, Connection connection);
  // Starts a detached connection thread serving `connection`; false when
  // none could start.
  static bool start_connection_thread(const std::shared_ptr<Shared>& shared, Connection connection);
  // Serves its connection and the ones given its slot, then waits up to
  // K_IDLE_THREAD_KEEP for another one.
  static void* connection_thread(void* start);
  // Reads one connection's request, admits or refuses it, then hands its
  // socket to a WebSocket route or dispatches it and answers. Returns the
  // connection given its slot, for this thread to serve next.
  static std::optional<Connection> handle_connection(const std::shared_ptr<Shared>& shared,
                                                     const Connection& connection);
  // Reads the request, and refuses it when it was shed, is incomplete,
  // malformed or from a page it may not come from.
  static Reading read_request(Shared& shared, const Connection& connection);
  // Runs the WebSocket route with the connection's socket once the session
  // is admitted; false when it was not (`refusal` then set when it is to be
  // answered).
  static bool upgrade(const std::shared_ptr<Shared>& shared, const Connection& connection, const WsRoute& route,
                      const HttpRequest& request, std::optional<HttpResponse>& refusal);
  // The reply of the first route that matches; a HEAD request no route of
  // its own takes is answered by the GET route of its path.
  static HttpResponse dispatch(const Shared& shared, HttpRequest request);
  // Ends the connection: frees its slot, forgets its socket and closes it,
  // or sends `refusal` and leaves it to linger. Returns the connection given
  // its slot, counted in as the calling thread's.
  static std::optional<Connection> finish(Shared& shared, const Connection& connection,
                                          const std::optional<HttpResponse>& refusal);

  std::string address_;
  std::uint16_t port_;
  int listen_socket_ = -1;
  std::atomic<bool> running_{false};
  std::thread accept_thread_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::string> registrations_;
};

}  // namespace rurarezivud
