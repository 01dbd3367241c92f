// The daemon's own HTTP/1.1 server: one IPv4 address and port, an accept
// thread, each connection served on a detached thread of its own (threads
// are kept a while for later connections), exactly one request per
// connection (no keep-alive, no chunked coding, no TLS, no authentication).
// Routes are patterns of literal segments and {captures} ({name...} as the
// last segment takes the rest of the path), tried in registration order.
// A request that a WebSocket route takes is handed over with its socket; an
// HTTP route's handler sees its connection's socket in the request, so that
// a long one can notice that its client has gone.
//
// No client can hold the server: the request head and the whole request
// have time limits, a reply the peer does not take is dropped, connections
// are capped in all and per peer address (when the table is full, a
// connection that has not sent its head yet makes room for a new one),
// WebSocket sessions have caps of their own apart from the HTTP slots, a
// connection refused is answered 503 and one timed out 408, and stop() ends
// within a few seconds whatever the connections do.
#pragma once

#include <poll.h>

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
#include "RurarEzivudApp/web/origin_check.h"

namespace rurarezivud {

class WebServer {
 public:
  // Largest request, header block and body together, that is read.
  static constexpr std::size_t K_MAX_REQUEST_BYTES = 1048576;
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

  // Bounds on what connections may hold.
  struct Limits {
    // Time from accept until the header block has been read.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // Time from accept until the whole request has been read.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // Time a reply waits for the peer to take more of it; a peer that takes
    // nothing for this long is dropped.
    std::chrono::milliseconds write_timeout{K_DEFAULT_WRITE_TIMEOUT};
    // Time stop() leaves HTTP requests in progress to be answered.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(2)};
    // Connections served at once, WebSocket sessions not counted. When all
    // are taken, the oldest connection still sending its head, of the peer
    // address holding most, is answered 503 to make room for a new one; with
    // none such, the new one is answered 503.
    std::size_t max_connections = 256;
    // Connections of one peer address served at once. A further one waits,
    // without a thread, until one of its peer's ends; it is answered 408
    // when its head time-out passes first, and 503 when `max_waiting` others
    // wait already.
    std::size_t max_connections_per_peer = 32;
    std::size_t max_waiting = 256;
    // WebSocket sessions open at once, per peer address and in all; an
    // upgrade beyond either is answered 503 with the limit.
    std::size_t max_websockets_per_peer = 16;
    std::size_t max_websockets = 64;
  };

  // The settings a request's Origin and Host are checked against; asked for
  // each request whose Host or Origin needs them.
  using TrustedSource = std::function<TrustedAddresses()>;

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

  // Opens the listening socket and starts the accept thread. Returns an
  // error text ("socket() failed: ", "invalid bind address: ", "bind()
  // failed: ", "listen() failed: ", "eventfd() failed: "), empty on success.
  std::string start();

  // Ends the accept thread and closes the listening socket; shuts down the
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

  // The steps of reading and routing a request, each usable on its own.
  enum class ReadOutcome { kComplete, kEmptyOrOversized, kTimedOut };
  // Reads one request from `socket` into `text` until its header block and
  // declared body are in or the peer stops sending; kTimedOut when the
  // header block is not in by `head_deadline` or the rest by `deadline`.
  // `head_read`, when set, is called once the header block is in.
  static ReadOutcome read_full_request(int socket, std::chrono::steady_clock::time_point head_deadline,
                                       std::chrono::steady_clock::time_point deadline, std::string& text,
                                       const std::function<void()>& head_read = nullptr);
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
  // Sends the whole reply; false when a send fails or the peer takes none
  // of it for `write_timeout`, the rest then dropped.
  static bool write_response(int socket, const HttpResponse& response,
                             std::chrono::milliseconds write_timeout = K_DEFAULT_WRITE_TIMEOUT);

 private:
  using Clock = std::chrono::steady_clock;
  // An accepted connection: its socket, its peer's IPv4 address and when it
  // was accepted, from which its time limits count.
  struct Accepted {
    int socket;
    std::uint32_t peer;
    Clock::time_point accepted;
  };
  // The connections of one peer address: those served and those waiting.
  struct Peer {
    std::size_t served = 0;
    std::deque<Accepted> waiting;
    // Sockets of served connections whose head is not in yet, with when
    // they were accepted.
    std::map<int, Clock::time_point> heads_pending;
    std::size_t websockets = 0;  // sessions handed to WebSocket routes
  };
  // A refused or timed-out connection, answered and shut for writing, whose
  // input the accept thread drains until the peer closes or `until`, so that
  // closing it does not reset the reply away.
  struct Lingering {
    int socket;
    Clock::time_point until;
  };
  // What connection threads use; they hold it, so it outlives the server.
  struct Shared {
    Limits limits;
    std::vector<Route> routes;
    std::vector<WsRoute> ws_routes;
    TrustedSource trusted;
    std::function<void()> stop_overdue;

    std::mutex connections_mutex;  // guards the members below
    std::condition_variable connections_changed;
    std::condition_variable socket_waiting;
    std::size_t live_connections = 0;    // connections holding an HTTP slot
    std::size_t http_in_progress = 0;    // connections not handed to a WebSocket route
    std::size_t live_websockets = 0;     // connections handed to a WebSocket route
    // Connections shed for newer ones, holding no slot, still being answered.
    std::set<int> shed_sockets;
    // Peers with connections served, waiting or handed to WebSocket routes.
    std::map<std::uint32_t, Peer> peers;
    std::size_t waiting_for_peer = 0;    // connections waiting in `peers`
    std::set<int> http_sockets;          // sockets of connections served and not handed over
    std::set<int> reading_sockets;       // of those, still reading their request
    // Duplicates of the sockets handed to WebSocket routes, kept open while
    // their handlers run, so that stop() shuts down the right socket.
    std::set<int> ws_watches;
    std::size_t idle_threads = 0;        // connection threads waiting for a socket
    std::deque<Accepted> handed;         // connections handed to idle threads
    bool stopping = false;
  };
  struct ThreadStart;
  // Ahead of the lingering connections, the accept thread polls the
  // listening socket and stop_wake_.
  static constexpr std::size_t K_LINGERING_POLLED = 2;

  void accept_loop();
  // Counts an accepted connection in and hands it to a connection thread;
  // leaves it waiting when its peer has all its connections served; refuses
  // it when a cap is reached and no connection can be shed for it.
  void admit(Accepted connection);
  // Counts a connection in as served; the lock is held.
  static void serve_locked(Shared& shared, Peer& peer, const Accepted& connection);
  // Frees the slot of the oldest connection still sending its head, of the
  // peer holding most connections, and shuts its reading down so that its
  // thread answers it 503. False when there is none. The lock is held.
  static bool shed_locked(Shared& shared);
  // Answers waiting connections whose head time-out has passed 408; when
  // the next of those still waiting comes due, none when none waits.
  std::optional<std::chrono::steady_clock::time_point> expire_waiting();
  // Sends `response` on a connection no thread serves and leaves it to
  // linger; the accept thread's own.
  void refuse(int socket, const HttpResponse& response);
  // Closes lingering connections the peer has closed or whose time is up;
  // `polled` holds them in order from K_LINGERING_POLLED.
  void drain_lingering(const std::vector<pollfd>& polled);
  // Gives a connection counted in to an idle thread or a new one; when no
  // thread can start, closes it and the peer's next waiting one gets a try.
  static void hand_to_thread(const std::shared_ptr<Shared>& shared, Accepted connection);
  // Starts a detached connection thread serving `connection`; false when
  // none could start.
  static bool start_connection_thread(const std::shared_ptr<Shared>& shared, Accepted connection);
  // Serves its connection, then waits up to K_IDLE_THREAD_KEEP for another one.
  static void* connection_thread(void* start);
  // Reads, routes and answers one request, or hands its socket to a
  // WebSocket route; false when it was handed over (its slot then freed
  // and its session counted out again by the time this returns).
  static bool handle_connection(const std::shared_ptr<Shared>& shared, const Accepted& connection);
  static HttpResponse dispatch(const Shared& shared, HttpRequest request);
  // Frees a connection's HTTP slot and returns the next waiting connection
  // of the same peer, now counted in; the lock is held.
  static std::optional<Accepted> release_slot_locked(Shared& shared, const Accepted& connection);
  // Counts a connection served over HTTP out and returns the next waiting
  // connection of the same peer, now counted in, for the calling thread.
  static std::optional<Accepted> release_connection(Shared& shared, const Accepted& connection);

  std::string address_;
  std::uint16_t port_;
  int listen_socket_ = -1;
  int stop_wake_ = -1;  // an eventfd, readable once stop() has begun
  std::atomic<bool> running_{false};
  std::thread accept_thread_;
  std::shared_ptr<Shared> shared_;
  std::vector<Lingering> lingering_;  // the accept thread's, and stop()'s after it
  std::vector<std::string> registrations_;
};

}  // namespace rurarezivud
