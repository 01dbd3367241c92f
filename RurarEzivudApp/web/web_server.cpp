#include "RurarEzivudApp/web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "framework/system/errno_text.h"
#include "RurarEzivudApp/web/origin_check.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

using velmarch::MonotonicClock;
using TimePoint = MonotonicClock::time_point;

// Pause of the accept loop when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds K_ACCEPT_RETRY{20};
// Ahead of what admission watches, the accept thread polls the listening socket.
constexpr std::size_t K_LISTENING_POLLED = 1;


// The poll time-out until `deadline` on `clock`, rounded up so that what is
// due then has come due on waking, and at most a minute; -1 (no time-out)
// without one.
int poll_ms(const MonotonicClock& clock, std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  return std::min(clock.poll_timeout_ms(*deadline), 60000);
}

// Accept failures that the next poll would report again at once.
bool out_of_resources(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

void shut_down_all(const std::set<int>& sockets) {
  for (int socket : sockets) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace

std::size_t WebServer::idle_threads() const {
  platform::MutexLock lock(shared_->threads_mutex);
  return shared_->idle_threads;
}

WebServer::WebServer(std::string address, std::uint16_t port, Limits limits, const MonotonicClock& clock)
    : address_(std::move(address)), port_(port), shared_(std::make_shared<Shared>(limits, clock)) {}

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

velmarch::Status WebServer::start() {
  if (running_.load()) return velmarch::Status::error("already listening");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return velmarch::Status::from_errno(errno).with_prefix("socket() failed: ");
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
    return velmarch::Status::invalid("invalid bind address: " + address_);
  }
  const auto fail = [fd](const char* step) {
    velmarch::Status failed = velmarch::Status::from_errno(errno).with_prefix(step);
    ::close(fd);
    return failed;
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind() failed: ");
  if (::listen(fd, K_LISTEN_BACKLOG) != 0) return fail("listen() failed: ");

  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_ = ntohs(bound.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (!shared_->admission.start()) return fail("eventfd() failed: ");
  listen_socket_ = fd;
  {
    platform::MutexLock lock(shared_->threads_mutex);
    shared_->stopping = false;
  }
  running_.store(true);
  accept_thread_ = std::thread(&WebServer::accept_loop, this);
  return velmarch::Status();
}

void WebServer::stop() {
  Shared& shared = *shared_;
  running_.store(false);
  shared.admission.wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_socket_ >= 0) {
    ::close(listen_socket_);
    listen_socket_ = -1;
  }
  shared.admission.stop();
  platform::MutexLock lock(shared.threads_mutex);
  shared.stopping = true;
  shut_down_all(shared.reading_sockets);
  shut_down_all(shared.ws_watches);
  shared.socket_waiting.notify_all();
  const bool answered = shared.clock.wait_for(shared.connections_changed, lock, shared.limits.stop_grace,
                                              [&]() REQUIRES(shared.threads_mutex) { return shared.http_in_progress == 0; });
  if (!answered) {
    shut_down_all(shared.http_sockets);
    if (shared.stop_overdue) {
      lock.unlock();
      shared.stop_overdue();
      lock.lock();
    }
  }
  shared.clock.wait_for(shared.connections_changed, lock, K_STOP_SETTLE, [&]() REQUIRES(shared.threads_mutex) {
    return shared.http_in_progress == 0 && shared.websocket_handlers == 0;
  });
}

void WebServer::accept_loop() {
  Admission& admission = shared_->admission;
  std::vector<pollfd> polled;
  while (running_.load()) {
    polled.assign({pollfd{listen_socket_, POLLIN, 0}});
    const std::optional<TimePoint> due = admission.watch(polled);
    const int ready = ::poll(polled.data(), polled.size(), poll_ms(shared_->clock, due));
    carry_out(admission.polled(polled, K_LISTENING_POLLED));
    if (ready <= 0 || (polled[0].revents & POLLIN) == 0) continue;
    // Takes every connection that is waiting before polling again.
    while (running_.load()) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      int fd = ::accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (out_of_resources(errno)) shared_->clock.sleep_for(K_ACCEPT_RETRY);
        break;
      }
      carry_out(admission.admit(fd, peer.sin_addr.s_addr));
    }
  }
}

void WebServer::carry_out(const Admission::Decisions& decisions) {
  for (const Admission::Refusal& refusal : decisions.refuse) {
    refuse(shared_->admission, refusal.socket, refusal.response);
  }
  for (const Connection& connection : decisions.serve) hand_to_thread(shared_, connection);
}

void WebServer::refuse(Admission& admission, int socket, const HttpResponse& response) {
  const std::string bytes = http::serialize_response(response);
  ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(socket, SHUT_WR);
  admission.linger(socket);
}

void WebServer::track_locked(Shared& shared, const Connection& connection) {
  ++shared.http_in_progress;
  shared.http_sockets.insert(connection.socket);
  shared.reading_sockets.insert(connection.socket);
}

void WebServer::hand_to_thread(const std::shared_ptr<Shared>& shared, Connection connection) {
  bool handed = false;
  {
    platform::MutexLock lock(shared->threads_mutex);
    track_locked(*shared, connection);
    if (shared->idle_threads > shared->handed.size()) {
      shared->handed.push_back(connection);
      handed = true;
    }
  }
  // Woken after the lock is let go, the idle thread need not wait for it.
  if (handed) {
    shared->socket_waiting.notify_one();
    return;
  }
  for (std::optional<Connection> pending = connection; pending && !start_connection_thread(shared, *pending);) {
    pending = finish(*shared, *pending, std::nullopt);
  }
}

struct WebServer::ThreadStart {
  std::shared_ptr<Shared> shared;
  Connection connection;
};

void* WebServer::connection_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The thread's own reference keeps the routes alive after the server is gone.
  const std::shared_ptr<Shared> shared = std::move(start->shared);
  Connection connection = start->connection;
  for (;;) {
    if (std::optional<Connection> next = handle_connection(shared, connection)) {
      connection = *next;
      continue;
    }
    platform::MutexLock lock(shared->threads_mutex);
    ++shared->idle_threads;
    shared->clock.wait_for(shared->socket_waiting, lock, K_IDLE_THREAD_KEEP,
                           [&]() REQUIRES(shared->threads_mutex) { return !shared->handed.empty() || shared->stopping; });
    --shared->idle_threads;
    if (shared->handed.empty()) return nullptr;
    connection = shared->handed.front();
    shared->handed.pop_front();
  }
}

bool WebServer::start_connection_thread(const std::shared_ptr<Shared>& shared, Connection connection) {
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

std::optional<WebServer::Connection> WebServer::finish(Shared& shared, const Connection& connection,
                                                       const std::optional<HttpResponse>& refusal) {
  // The record goes before the socket does: a descriptor closed while its
  // record lived could be shut down again under a new connection's number.
  std::optional<Connection> next = shared.admission.release(connection);
  {
    platform::MutexLock lock(shared.threads_mutex);
    shared.reading_sockets.erase(connection.socket);
    shared.http_sockets.erase(connection.socket);
    --shared.http_in_progress;
    if (next) track_locked(shared, *next);
  }
  shared.connections_changed.notify_all();
  if (refusal) {
    refuse(shared.admission, connection.socket, *refusal);
  } else {
    ::close(connection.socket);
  }
  return next;
}

std::optional<WebServer::Connection> WebServer::handle_connection(const std::shared_ptr<Shared>& shared_ptr,
                                                                  const Connection& connection) {
  Shared& shared = *shared_ptr;
  std::optional<HttpResponse> refusal;
  std::function<void()> after_sent;
  try {
    Reading reading = read_request(shared, connection);
    refusal = std::move(reading.refusal);
    if (reading.ws != nullptr) {
      if (upgrade(shared_ptr, connection, *reading.ws, *reading.request, refusal)) return std::nullopt;
    } else if (reading.request) {
      reading.request->client_socket = connection.socket;
      const http::Body body = reading.request->method == "HEAD" ? http::Body::kLeftOut : http::Body::kSent;
      HttpResponse response = dispatch(shared, std::move(*reading.request));
      http::write_response(connection.socket, response, shared.limits.write_timeout, body, shared.clock);
      after_sent = std::move(response.after_sent);
    }
  } catch (...) {
    // Nothing escapes a connection thread; the connection just ends.
  }
  std::optional<Connection> next = finish(shared, connection, refusal);
  if (after_sent) {
    try {
      after_sent();
    } catch (...) {
    }
  }
  return next;
}

WebServer::Reading WebServer::read_request(Shared& shared, const Connection& connection) {
  const int socket = connection.socket;
  std::string text;
  const http::ReadOutcome outcome = http::read_full_request(
      socket, connection.slot_given + shared.limits.head_timeout, connection.slot_given + shared.limits.request_timeout,
      text, [&](const http::ReadState& read) { shared.admission.progress(connection, read); }, shared.clock);
  Reading reading;
  reading.refusal = shared.admission.read_ended(connection);
  {
    platform::MutexLock lock(shared.threads_mutex);
    shared.reading_sockets.erase(socket);
    // The server is going away; the peer sees the connection close.
    if (shared.stopping) return Reading{};
  }
  if (reading.refusal) return reading;
  if (outcome == http::ReadOutcome::kTimedOut) {
    reading.refusal = HttpResponse::error("request timed out", 408);
  } else if (outcome == http::ReadOutcome::kEmptyOrOversized) {
    reading.refusal = HttpResponse::error("empty or oversized request", 400);
  } else if (!(reading.request = http::parse_request(text))) {
    reading.refusal = HttpResponse::error("malformed request", 400);
  } else {
    HttpRequest& request = *reading.request;
    for (const WsRoute& candidate : shared.ws_routes) {
      if (match_route(candidate.method, candidate.segments, request)) {
        reading.ws = &candidate;
        break;
      }
    }
    TrustedAddresses trusted;
    std::vector<std::string> machine_names;
    if (request.headers.count("origin") != 0 || !trusted_without_settings(request)) {
      if (shared.trusted) trusted = shared.trusted();
      machine_names = machine_host_names();
    }
    const bool websocket = reading.ws != nullptr || is_websocket_upgrade(request);
    const std::string refused = browser_request_refusal(request, websocket, trusted, machine_names);
    if (!refused.empty()) {
      reading.refusal = HttpResponse::error(refused, 403);
      reading.request.reset();
      reading.ws = nullptr;
    }
  }
  return reading;
}

bool WebServer::upgrade(const std::shared_ptr<Shared>& shared_ptr, const Connection& connection,
                        const WsRoute& route, const HttpRequest& request, std::optional<HttpResponse>& refusal) {
  Shared& shared = *shared_ptr;
  // Without a duplicate to shut down at stop, the socket is not handed over.
  const int watch = ::fcntl(connection.socket, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) return false;
  bool watched;
  {
    platform::MutexLock lock(shared.threads_mutex);
    watched = !shared.stopping;
    if (watched) shared.ws_watches.insert(watch);
  }
  if (!watched) {
    ::close(watch);
    return false;
  }
  const Admission::Upgrade admitted = shared.admission.begin_websocket(connection, watch);
  {
    platform::MutexLock lock(shared.threads_mutex);
    if (admitted.refusal.empty()) {
      shared.http_sockets.erase(connection.socket);
      --shared.http_in_progress;
      ++shared.websocket_handlers;
    } else {
      shared.ws_watches.erase(watch);
    }
  }
  if (!admitted.refusal.empty()) {
    ::close(watch);
    refusal = HttpResponse::error(admitted.refusal, 503);
    return false;
  }
  shared.connections_changed.notify_all();
  if (admitted.next) hand_to_thread(shared_ptr, *admitted.next);
  try {
    route.handler(connection.socket, request);
  } catch (...) {
    // The handler owns the socket; the session just ends.
  }
  shared.admission.end_websocket(connection);
  {
    platform::MutexLock lock(shared.threads_mutex);
    shared.ws_watches.erase(watch);
    --shared.websocket_handlers;
  }
  ::close(watch);
  shared.connections_changed.notify_all();
  return true;
}

HttpResponse WebServer::dispatch(const Shared& shared, HttpRequest request) {
  const auto matching = [&shared, &request]() -> const Route* {
    for (const Route& route : shared.routes) {
      if (match_route(route.method, route.segments, request)) return &route;
    }
    return nullptr;
  };
  const Route* route = matching();
  if (route == nullptr && request.method == "HEAD") {
    request.method = "GET";
    route = matching();
  }
  if (route == nullptr) return HttpResponse::not_found();
  try {
    return route->handler(request);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    return HttpResponse::error(message.empty() ? "internal error" : message, 500);
  } catch (...) {
    return HttpResponse::error("internal error", 500);
  }
}

std::vector<WebServer::Segment> WebServer::split_pattern(const std::string& pattern) {
  std::vector<Segment> segments;
  for (const std::string& piece : http::split(pattern, '/')) {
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
  const std::vector<std::string> pieces = http::split(request.path, '/');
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

}  // namespace rurarezivud
