#include "RurarEzivudApp/web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>

#include "RurarEzivudApp/web/origin_check.h"

namespace rurarezivud {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection answered with an error before its request was read
// whole keeps draining what the peer still sends, so that closing it does not
// reset the connection before the peer has read the reply.
constexpr std::chrono::milliseconds K_ERROR_LINGER{1000};
// Refused connections lingering at once; beyond, one is closed at once.
constexpr std::size_t K_MAX_LINGERING = 256;
// Pause of the accept loop when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds K_ACCEPT_RETRY{20};

std::string system_text(int error_number) { return std::system_category().message(error_number); }

int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// The poll time-out until `deadline`, rounded up so that what is due then
// has come due on waking; -1 (no time-out) without one.
int poll_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until `socket` is readable or `deadline` passes; false on time-out.
bool wait_readable(int socket, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd p{socket, POLLIN, 0};
    int n = ::poll(&p, 1, poll_ms(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the receive report it
  }
}

// Sends the reply, stops sending, and reads what the peer still sends until
// it closes or the linger time ends.
void write_and_linger(int socket, const HttpResponse& response, std::chrono::milliseconds write_timeout) {
  WebServer::write_response(socket, response, write_timeout);
  ::shutdown(socket, SHUT_WR);
  const auto deadline = Clock::now() + K_ERROR_LINGER;
  char sink[4096];
  while (wait_readable(socket, deadline)) {
    if (::recv(socket, sink, sizeof(sink), 0) < 1) break;
  }
}

// Accept failures that the next poll would report again at once.
bool out_of_resources(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

void shut_down_all(const std::set<int>& sockets) {
  for (int socket : sockets) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace

WebServer::WebServer(std::string address, std::uint16_t port, Limits limits)
    : address_(std::move(address)), port_(port), shared_(std::make_shared<Shared>()) {
  shared_->limits = limits;
}

WebServer::~WebServer() { stop(); }

void WebServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  shared_->routes.push_back(Route{method, split_pattern(pattern), std::move(handler)});
  registrations_.push_back(method + " " + pattern);
}

void WebServer::route_ws(const std::string& method, const std::string& pattern, WsHandler handler) {
  shared_->ws_routes.push_back(WsRoute{method, split_pattern(pattern), std::move(handler)});
  registrations_.push_back(method + " " + pattern + " (ws)");
}

void WebServer::set_trusted_addresses(TrustedSource trusted) { shared_->trusted = std::move(trusted); }

void WebServer::set_stop_overdue_handler(std::function<void()> handler) {
  shared_->stop_overdue = std::move(handler);
}

std::string WebServer::start() {
  if (running_.load()) return "already listening";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket() failed: " + system_text(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (address_.empty() || address_ == "0.0.0.0") {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return "invalid bind address: " + address_;
  }
  const auto fail = [fd](const char* step) {
    std::string text = std::string(step) + system_text(errno);
    ::close(fd);
    return text;
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind() failed: ");
  if (::listen(fd, K_LISTEN_BACKLOG) != 0) return fail("listen() failed: ");

  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_ = ntohs(bound.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd() failed: ");
  listen_socket_ = fd;
  stop_wake_ = wake;
  {
    std::lock_guard<std::mutex> lock(shared_->connections_mutex);
    shared_->stopping = false;
  }
  running_.store(true);
  accept_thread_ = std::thread(&WebServer::accept_loop, this);
  return {};
}

void WebServer::stop() {
  running_.store(false);
  if (stop_wake_ >= 0) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, the accept thread then awake already.
    [[maybe_unused]] const ssize_t written = ::write(stop_wake_, &one, sizeof(one));
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_socket_ >= 0) {
    ::close(listen_socket_);
    listen_socket_ = -1;
  }
  if (stop_wake_ >= 0) {
    ::close(stop_wake_);
    stop_wake_ = -1;
  }
  for (const Lingering& l : lingering_) ::close(l.socket);
  lingering_.clear();
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.connections_mutex);
  shared.stopping = true;
  for (auto it = shared.peers.begin(); it != shared.peers.end();) {
    for (const Accepted& waiting : it->second.waiting) ::close(waiting.socket);
    shared.waiting_for_peer -= it->second.waiting.size();
    it->second.waiting.clear();
    it = it->second.served == 0 && it->second.websockets == 0 ? shared.peers.erase(it) : std::next(it);
  }
  shut_down_all(shared.reading_sockets);
  shut_down_all(shared.ws_watches);
  shared.socket_waiting.notify_all();
  const bool answered = shared.connections_changed.wait_for(lock, shared.limits.stop_grace,
                                                            [&] { return shared.http_in_progress == 0; });
  if (!answered) {
    shut_down_all(shared.http_sockets);
    if (shared.stop_overdue) {
      lock.unlock();
      shared.stop_overdue();
      lock.lock();
    }
  }
  shared.connections_changed.wait_for(lock, K_STOP_SETTLE, [&] {
    return shared.live_connections == 0 && shared.live_websockets == 0 && shared.shed_sockets.empty();
  });
}

void WebServer::accept_loop() {
  std::vector<pollfd> polled;
  while (running_.load()) {
    std::optional<Clock::time_point> wake = expire_waiting();
    // stop() makes the second one readable.
    polled.assign({pollfd{listen_socket_, POLLIN, 0}, pollfd{stop_wake_, POLLIN, 0}});
    for (const Lingering& l : lingering_) {
      polled.push_back(pollfd{l.socket, POLLIN, 0});
      wake = std::min(wake.value_or(l.until), l.until);
    }
    const int ready = ::poll(polled.data(), polled.size(), poll_ms(wake));
    if (!lingering_.empty()) drain_lingering(polled);
    if (ready <= 0 || (polled[0].revents & POLLIN) == 0) continue;
    // Takes every connection that is waiting before polling again.
    while (running_.load()) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      int fd = ::accept(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (out_of_resources(errno)) std::this_thread::sleep_for(K_ACCEPT_RETRY);
        break;
      }
      ::fcntl(fd, F_SETFL, 0);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      admit(Accepted{fd, peer.sin_addr.s_addr, Clock::now()});
    }
  }
}

void WebServer::refuse(int socket, const HttpResponse& response) {
  const std::string bytes = serialize_response(response);
  // The reply is small; what the socket buffer does not take is dropped.
  ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(socket, SHUT_WR);
  if (lingering_.size() >= K_MAX_LINGERING) {
    ::close(socket);
    return;
  }
  ::fcntl(socket, F_SETFL, O_NONBLOCK);
  lingering_.push_back(Lingering{socket, Clock::now() + K_ERROR_LINGER});
}

void WebServer::drain_lingering(const std::vector<pollfd>& polled) {
  const auto now = Clock::now();
  std::vector<Lingering> kept;
  kept.reserve(lingering_.size());
  for (std::size_t i = 0; i < lingering_.size(); ++i) {
    const Lingering& l = lingering_[i];
    bool done = now >= l.until;
    if (!done && i + K_LINGERING_POLLED < polled.size() && polled[i + K_LINGERING_POLLED].revents != 0) {
      char sink[4096];
      for (;;) {
        const ssize_t n = ::recv(l.socket, sink, sizeof(sink), 0);
        if (n > 0) continue;
        done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    if (done) {
      ::close(l.socket);
    } else {
      kept.push_back(l);
    }
  }
  lingering_ = std::move(kept);
}

void WebServer::serve_locked(Shared& shared, Peer& peer, const Accepted& connection) {
  ++peer.served;
  peer.heads_pending.emplace(connection.socket, connection.accepted);
  ++shared.live_connections;
  ++shared.http_in_progress;
  shared.http_sockets.insert(connection.socket);
  shared.reading_sockets.insert(connection.socket);
}

bool WebServer::shed_locked(Shared& shared) {
  // Connections being shed hold no slot; their number is bounded as well.
  if (shared.shed_sockets.size() >= shared.limits.max_connections) return false;
  Peer* holder = nullptr;
  std::uint32_t holder_address = 0;
  for (auto& [address, peer] : shared.peers) {
    if (!peer.heads_pending.empty() && (holder == nullptr || peer.served > holder->served)) {
      holder = &peer;
      holder_address = address;
    }
  }
  if (holder == nullptr) return false;
  auto oldest = holder->heads_pending.begin();
  for (auto it = holder->heads_pending.begin(); it != holder->heads_pending.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  const int socket = oldest->first;
  holder->heads_pending.erase(oldest);
  --holder->served;
  --shared.live_connections;
  shared.shed_sockets.insert(socket);
  if (holder->served == 0 && holder->websockets == 0 && holder->waiting.empty()) shared.peers.erase(holder_address);
  // Its thread's read ends now; it answers 503.
  ::shutdown(socket, SHUT_RD);
  return true;
}

void WebServer::admit(Accepted connection) {
  Shared& shared = *shared_;
  std::optional<HttpResponse> refusal;
  {
    std::lock_guard<std::mutex> lock(shared.connections_mutex);
    auto peer = shared.peers.find(connection.peer);
    if (peer != shared.peers.end() && peer->second.served >= shared.limits.max_connections_per_peer) {
      if (shared.waiting_for_peer >= shared.limits.max_waiting) {
        refusal = HttpResponse::error("server busy: " + std::to_string(shared.limits.max_waiting) +
                                          " connections wait for their turn already", 503);
      } else {
        peer->second.waiting.push_back(connection);
        ++shared.waiting_for_peer;
        return;
      }
    } else if (shared.live_connections >= shared.limits.max_connections && !shed_locked(shared)) {
      refusal = HttpResponse::error("server busy: all " + std::to_string(shared.limits.max_connections) +
                                        " connections are in use",
                                    503);
    } else {
      serve_locked(shared, shared.peers[connection.peer], connection);
    }
  }
  if (refusal) {
    refuse(connection.socket, *refusal);
    return;
  }
  hand_to_thread(shared_, connection);
}

void WebServer::hand_to_thread(const std::shared_ptr<Shared>& shared, Accepted connection) {
  {
    std::lock_guard<std::mutex> lock(shared->connections_mutex);
    if (shared->idle_threads > shared->handed.size()) {
      shared->handed.push_back(connection);
      shared->socket_waiting.notify_one();
      return;
    }
  }
  // A connection without a thread ends; the next waiting one of its peer
  // then gets a try.
  for (std::optional<Accepted> pending = connection; pending && !start_connection_thread(shared, *pending);) {
    {
      std::lock_guard<std::mutex> lock(shared->connections_mutex);
      shared->reading_sockets.erase(pending->socket);
      shared->http_sockets.erase(pending->socket);
    }
    ::close(pending->socket);
    pending = release_connection(*shared, *pending);
  }
}

std::optional<std::chrono::steady_clock::time_point> WebServer::expire_waiting() {
  Shared& shared = *shared_;
  std::vector<int> expired;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard<std::mutex> lock(shared.connections_mutex);
    if (shared.waiting_for_peer == 0) return next;
    const auto now = Clock::now();
    for (auto it = shared.peers.begin(); it != shared.peers.end();) {
      std::deque<Accepted>& waiting = it->second.waiting;
      while (!waiting.empty() && now - waiting.front().accepted >= shared.limits.head_timeout) {
        expired.push_back(waiting.front().socket);
        waiting.pop_front();
        --shared.waiting_for_peer;
      }
      if (!waiting.empty()) {
        const Clock::time_point due = waiting.front().accepted + shared.limits.head_timeout;
        next = std::min(next.value_or(due), due);
      }
      if (it->second.served == 0 && it->second.websockets == 0 && waiting.empty()) {
        it = shared.peers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int socket : expired) refuse(socket, HttpResponse::error("request timed out", 408));
  return next;
}

struct WebServer::ThreadStart {
  std::shared_ptr<Shared> shared;
  Accepted connection;
};

void* WebServer::connection_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The thread's own reference keeps the routes alive after the server is gone.
  const std::shared_ptr<Shared> shared = std::move(start->shared);
  Accepted connection = start->connection;
  for (;;) {
    if (handle_connection(shared, connection)) {
      if (std::optional<Accepted> next = release_connection(*shared, connection)) {
        connection = *next;
        continue;
      }
    }
    std::unique_lock<std::mutex> lock(shared->connections_mutex);
    ++shared->idle_threads;
    shared->socket_waiting.wait_for(lock, K_IDLE_THREAD_KEEP,
                                    [&] { return !shared->handed.empty() || shared->stopping; });
    --shared->idle_threads;
    if (shared->handed.empty()) return nullptr;
    connection = shared->handed.front();
    shared->handed.pop_front();
  }
}

bool WebServer::start_connection_thread(const std::shared_ptr<Shared>& shared, Accepted connection) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{shared, connection});
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, K_CONNECTION_STACK_BYTES);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attr, &WebServer::connection_thread, start.get()) == 0;
  ::pthread_attr_destroy(&attr);
  if (started) start.release();
  return started;
}

std::optional<WebServer::Accepted> WebServer::release_slot_locked(Shared& shared, const Accepted& connection) {
  std::optional<Accepted> next;
  --shared.live_connections;
  auto peer = shared.peers.find(connection.peer);
  if (peer == shared.peers.end()) return next;
  --peer->second.served;
  peer->second.heads_pending.erase(connection.socket);
  std::deque<Accepted>& waiting = peer->second.waiting;
  if (!waiting.empty() && !shared.stopping) {
    next = waiting.front();
    waiting.pop_front();
    --shared.waiting_for_peer;
    serve_locked(shared, peer->second, *next);
  }
  if (peer->second.served == 0 && peer->second.websockets == 0 && waiting.empty()) shared.peers.erase(peer);
  return next;
}

std::optional<WebServer::Accepted> WebServer::release_connection(Shared& shared, const Accepted& connection) {
  std::optional<Accepted> next;
  {
    std::lock_guard<std::mutex> lock(shared.connections_mutex);
    --shared.http_in_progress;
    if (shared.shed_sockets.erase(connection.socket) == 0) next = release_slot_locked(shared, connection);
  }
  shared.connections_changed.notify_all();
  return next;
}

bool WebServer::handle_connection(const std::shared_ptr<Shared>& shared_ptr, const Accepted& connection) {
  Shared& shared = *shared_ptr;
  const int socket = connection.socket;
  const std::chrono::milliseconds write_timeout = shared.limits.write_timeout;
  bool handed_over = false;
  int watch = -1;
  std::function<void()> after_sent;
  try {
    std::string text;
    const auto head_read = [&shared, &connection] {
      std::lock_guard<std::mutex> lock(shared.connections_mutex);
      auto peer = shared.peers.find(connection.peer);
      if (peer != shared.peers.end()) peer->second.heads_pending.erase(connection.socket);
    };
    const ReadOutcome outcome =
        read_full_request(socket, connection.accepted + shared.limits.head_timeout,
                          connection.accepted + shared.limits.request_timeout, text, head_read);
    bool stopping;
    bool shed;
    {
      std::lock_guard<std::mutex> lock(shared.connections_mutex);
      shared.reading_sockets.erase(socket);
      stopping = shared.stopping;
      shed = shared.shed_sockets.count(socket) != 0;
    }
    std::optional<HttpRequest> request;
    if (stopping) {
      // The server is going away; the peer sees the connection close.
    } else if (shed) {
      write_and_linger(socket,
                       HttpResponse::error("server busy: all " + std::to_string(shared.limits.max_connections) +
                                               " connections are in use and this one sent no request yet",
                                           503),
                       write_timeout);
    } else if (outcome == ReadOutcome::kTimedOut) {
      write_and_linger(socket, HttpResponse::error("request timed out", 408), write_timeout);
    } else if (outcome == ReadOutcome::kEmptyOrOversized) {
      write_and_linger(socket, HttpResponse::error("empty or oversized request", 400), write_timeout);
    } else if (!(request = parse_request(text))) {
      write_and_linger(socket, HttpResponse::error("malformed request", 400), write_timeout);
    } else {
      const WsRoute* ws = nullptr;
      for (const WsRoute& candidate : shared.ws_routes) {
        if (match_route(candidate.method, candidate.segments, *request)) {
          ws = &candidate;
          break;
        }
      }
      const bool websocket = ws != nullptr || is_websocket_upgrade(*request);
      TrustedAddresses trusted;
      std::vector<std::string> machine_names;
      if (request->headers.count("origin") != 0 || !trusted_without_settings(*request)) {
        if (shared.trusted) trusted = shared.trusted();
        machine_names = machine_host_names();
      }
      const std::string refusal = browser_request_refusal(*request, websocket, trusted, machine_names);
      if (!refusal.empty()) {
        write_response(socket, HttpResponse::error(refusal, 403), write_timeout);
      } else if (ws != nullptr) {
        std::string over_bound;
        std::optional<Accepted> next;
        {
          std::lock_guard<std::mutex> lock(shared.connections_mutex);
          Peer& peer = shared.peers[connection.peer];
          if (peer.websockets >= shared.limits.max_websockets_per_peer) {
            over_bound = "too many WebSocket sessions: at most " +
                         std::to_string(shared.limits.max_websockets_per_peer) + " per address";
          } else if (shared.live_websockets >= shared.limits.max_websockets) {
            over_bound = "too many WebSocket sessions: at most " + std::to_string(shared.limits.max_websockets) +
                         " in all";
          } else if (!shared.stopping && (watch = ::fcntl(socket, F_DUPFD_CLOEXEC, 0)) >= 0) {
            // Without a duplicate to shut down at stop, the socket is not
            // handed over. The session gives its HTTP slot back.
            shared.ws_watches.insert(watch);
            shared.http_sockets.erase(socket);
            --shared.http_in_progress;
            ++shared.live_websockets;
            ++peer.websockets;
            next = release_slot_locked(shared, connection);
            handed_over = true;
          }
        }
        if (!over_bound.empty()) {
          write_and_linger(socket, HttpResponse::error(over_bound, 503), write_timeout);
        } else if (handed_over) {
          shared.connections_changed.notify_all();
          if (next) hand_to_thread(shared_ptr, *next);
          ws->handler(socket, *request);
        }
      } else {
        request->client_socket = socket;
        HttpResponse response = dispatch(shared, *request);
        write_response(socket, response, write_timeout);
        after_sent = std::move(response.after_sent);
      }
    }
  } catch (...) {
    // Nothing escapes a connection thread; the connection just ends.
  }
  if (handed_over) {
    {
      std::lock_guard<std::mutex> lock(shared.connections_mutex);
      shared.ws_watches.erase(watch);
      --shared.live_websockets;
      auto peer = shared.peers.find(connection.peer);
      if (peer != shared.peers.end() && --peer->second.websockets == 0 && peer->second.served == 0 &&
          peer->second.waiting.empty()) {
        shared.peers.erase(peer);
      }
    }
    ::close(watch);
    shared.connections_changed.notify_all();
  } else {
    {
      std::lock_guard<std::mutex> lock(shared.connections_mutex);
      shared.reading_sockets.erase(socket);
      shared.http_sockets.erase(socket);
    }
    ::close(socket);
  }
  if (after_sent) {
    try {
      after_sent();
    } catch (...) {
    }
  }
  return !handed_over;
}

HttpResponse WebServer::dispatch(const Shared& shared, HttpRequest request) {
  for (const Route& route : shared.routes) {
    if (!match_route(route.method, route.segments, request)) continue;
    try {
      return route.handler(request);
    } catch (const std::exception& e) {
      const std::string message = e.what();
      return HttpResponse::error(message.empty() ? "internal error" : message, 500);
    } catch (...) {
      return HttpResponse::error("internal error", 500);
    }
  }
  return HttpResponse::not_found();
}

WebServer::ReadOutcome WebServer::read_full_request(int socket, Clock::time_point head_deadline,
                                                    Clock::time_point deadline, std::string& text,
                                                    const std::function<void()>& head_read) {
  text.clear();
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t scan_from = 0;
  long declared = -1;
  for (;;) {
    const Clock::time_point until = header_end == std::string::npos ? std::min(head_deadline, deadline) : deadline;
    if (!wait_readable(socket, until)) return ReadOutcome::kTimedOut;
    ssize_t n = ::recv(socket, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > K_MAX_REQUEST_BYTES) {
      text.clear();
      return ReadOutcome::kEmptyOrOversized;
    }
    if (header_end == std::string::npos) {
      header_end = text.find("\r\n\r\n", scan_from);
      scan_from = text.size() >= 3 ? text.size() - 3 : 0;
      if (header_end != std::string::npos) {
        declared = extract_content_length(text.substr(0, header_end));
        if (head_read) head_read();
      }
    }
    if (header_end != std::string::npos &&
        (declared < 1 || text.size() - (header_end + 4) >= static_cast<std::size_t>(declared))) {
      break;
    }
  }
  return text.empty() ? ReadOutcome::kEmptyOrOversized : ReadOutcome::kComplete;
}

long WebServer::extract_content_length(const std::string& header_block) {
  const std::string lowered = lower_case(header_block);
  static const std::string kName = "content-length:";
  auto at = lowered.find(kName);
  if (at == std::string::npos) return -1;
  return std::strtol(lowered.c_str() + at + kName.size(), nullptr, 10);
}

std::optional<HttpRequest> WebServer::parse_request(const std::string& text) {
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string block = text.substr(0, end);
  for (;;) {
    auto nl = block.find('\n', start);
    std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  HttpRequest request;
  std::string target;
  std::istringstream request_line(lines.front());
  if (!(request_line >> request.method >> target)) return std::nullopt;

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value_start = line.find_first_not_of(' ', colon + 1);
    request.headers[lower_case(line.substr(0, colon))] = value_start == std::string::npos ? std::string() : line.substr(value_start);
  }

  auto question = target.find('?');
  if (question != std::string::npos) {
    request.path = url_decode(target.substr(0, question));
    parse_query_string(target.substr(question + 1), request.query);
  } else {
    request.path = url_decode(target);
  }
  request.body = text.substr(end + 4);
  return request;
}

std::string WebServer::url_decode(const std::string& text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void WebServer::parse_query_string(const std::string& text, std::map<std::string, std::string>& query) {
  for (const std::string& piece : split(text, '&')) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      query[url_decode(piece)] = std::string();
    } else {
      query[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    }
  }
}

std::vector<std::string> WebServer::split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto at = text.find(delimiter, start);
    if (at == std::string::npos) at = text.size();
    if (at > start) pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

std::vector<WebServer::Segment> WebServer::split_pattern(const std::string& pattern) {
  std::vector<Segment> segments;
  for (const std::string& piece : split(pattern, '/')) {
    Segment segment;
    if (piece.size() >= 3 && piece.front() == '{' && piece.back() == '}') {
      segment.is_param = true;
      segment.text = piece.substr(1, piece.size() - 2);
      if (segment.text.size() > 3 && segment.text.ends_with("...")) {
        segment.text.resize(segment.text.size() - 3);
        segment.is_rest = true;
      }
    } else {
      segment.text = piece;
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

bool WebServer::match_route(const std::string& method, const std::vector<Segment>& segments,
                            HttpRequest& request) {
  if (method != request.method) return false;
  const std::vector<std::string> pieces = split(request.path, '/');
  const bool rest = !segments.empty() && segments.back().is_rest;
  if (rest ? pieces.size() < segments.size() - 1 : pieces.size() != segments.size()) return false;
  std::map<std::string, std::string> captures;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.is_rest) {
      std::string joined;
      for (std::size_t j = i; j < pieces.size(); ++j) {
        if (j > i) joined += '/';
        joined += pieces[j];
      }
      captures[segment.text] = std::move(joined);
    } else if (segment.is_param) {
      captures[segment.text] = pieces[i];
    } else if (segment.text != pieces[i]) {
      return false;
    }
  }
  request.params = std::move(captures);
  return true;
}

std::string WebServer::reason_phrase(std::int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return {};
  }
}

std::string WebServer::serialize_response(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

bool WebServer::write_response(int socket, const HttpResponse& response, std::chrono::milliseconds write_timeout) {
  const std::string bytes = serialize_response(response);
  std::size_t sent = 0;
  auto deadline = Clock::now() + write_timeout;
  while (sent < bytes.size()) {
    ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      deadline = Clock::now() + write_timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{socket, POLLOUT, 0};
    int ready;
    do {
      if (Clock::now() >= deadline) return false;
      ready = ::poll(&p, 1, poll_ms(deadline));
    } while (ready == 0 || (ready < 0 && errno == EINTR));
    if (ready < 0) return false;
  }
  return true;
}

}  // namespace rurarezivud
