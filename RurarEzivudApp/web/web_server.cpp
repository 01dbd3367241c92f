#include "RurarEzivudApp/web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string system_text(int error_number) { return std::system_category().message(error_number); }

int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
void write_and_linger(int socket, const HttpResponse& response) {
  WebServer::write_response(socket, response);
  ::shutdown(socket, SHUT_WR);
  const auto deadline = Clock::now() + K_ERROR_LINGER;
  char sink[4096];
  while (wait_readable(socket, deadline)) {
    if (::recv(socket, sink, sizeof(sink), 0) < 1) break;
  }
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

void WebServer::set_trusted_addresses(TrustedAddresses trusted) { shared_->trusted = std::move(trusted); }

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
  listen_socket_ = fd;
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
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_socket_ >= 0) {
    ::close(listen_socket_);
    listen_socket_ = -1;
  }
  std::unique_lock<std::mutex> lock(shared_->connections_mutex);
  shared_->stopping = true;
  for (int socket : shared_->reading_sockets) ::shutdown(socket, SHUT_RDWR);
  shared_->socket_waiting.notify_all();
  shared_->connections_changed.wait(lock, [this] { return shared_->http_in_progress == 0; });
}

void WebServer::accept_loop() {
  while (running_.load()) {
    pollfd p{listen_socket_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(K_ACCEPT_POLL.count())) <= 0) continue;
    int fd = ::accept(listen_socket_, nullptr, nullptr);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, 0);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    bool to_idle_thread = false;
    {
      std::lock_guard<std::mutex> lock(shared_->connections_mutex);
      if (shared_->live_connections >= shared_->limits.max_connections) {
        ::close(fd);
        continue;
      }
      ++shared_->live_connections;
      ++shared_->http_in_progress;
      shared_->reading_sockets.insert(fd);
      if (shared_->idle_threads > shared_->waiting_sockets.size()) {
        shared_->waiting_sockets.push_back(fd);
        to_idle_thread = true;
      }
    }
    if (to_idle_thread) {
      shared_->socket_waiting.notify_one();
    } else if (!start_connection_thread(fd)) {
      {
        std::lock_guard<std::mutex> lock(shared_->connections_mutex);
        shared_->reading_sockets.erase(fd);
      }
      ::close(fd);
      release_connection(*shared_, true);
    }
  }
}

struct WebServer::ThreadStart {
  std::shared_ptr<Shared> shared;
  int socket;
};

void* WebServer::connection_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The thread's own reference keeps the routes alive after the server is gone.
  const std::shared_ptr<Shared> shared = std::move(start->shared);
  int socket = start->socket;
  for (;;) {
    handle_connection(*shared, socket);
    std::unique_lock<std::mutex> lock(shared->connections_mutex);
    ++shared->idle_threads;
    shared->socket_waiting.wait_for(lock, K_IDLE_THREAD_KEEP,
                                    [&] { return !shared->waiting_sockets.empty() || shared->stopping; });
    --shared->idle_threads;
    if (shared->waiting_sockets.empty()) return nullptr;
    socket = shared->waiting_sockets.front();
    shared->waiting_sockets.pop_front();
  }
}

bool WebServer::start_connection_thread(int socket) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{shared_, socket});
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

void WebServer::release_connection(Shared& shared, bool was_http) {
  {
    std::lock_guard<std::mutex> lock(shared.connections_mutex);
    --shared.live_connections;
    if (was_http) --shared.http_in_progress;
  }
  shared.connections_changed.notify_all();
}

void WebServer::handle_connection(Shared& shared, int socket) {
  bool handed_over = false;
  try {
    std::string text;
    const ReadOutcome outcome =
        read_full_request(socket, Clock::now() + shared.limits.request_timeout, text);
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(shared.connections_mutex);
      shared.reading_sockets.erase(socket);
      stopping = shared.stopping;
    }
    std::optional<HttpRequest> request;
    if (stopping) {
      // The server is going away; the peer sees the connection close.
    } else if (outcome == ReadOutcome::kTimedOut) {
      write_and_linger(socket, HttpResponse::error("request timed out", 408));
    } else if (outcome == ReadOutcome::kEmptyOrOversized) {
      write_and_linger(socket, HttpResponse::error("empty or oversized request", 400));
    } else if (!(request = parse_request(text))) {
      write_and_linger(socket, HttpResponse::error("malformed request", 400));
    } else {
      const WsRoute* ws = nullptr;
      for (const WsRoute& candidate : shared.ws_routes) {
        if (match_route(candidate.method, candidate.segments, *request)) {
          ws = &candidate;
          break;
        }
      }
      const bool websocket = ws != nullptr || is_websocket_upgrade(*request);
      std::vector<std::string> trusted;
      if (shared.trusted && request->headers.count("origin") != 0) trusted = shared.trusted();
      if (cross_origin_refused(*request, websocket, trusted)) {
        write_response(socket, HttpResponse::error("cross-origin request refused", 403));
      } else if (ws != nullptr) {
        {
          std::lock_guard<std::mutex> lock(shared.connections_mutex);
          --shared.http_in_progress;
          handed_over = true;
        }
        shared.connections_changed.notify_all();
        ws->handler(socket, *request);
      } else {
        write_response(socket, dispatch(shared, *request));
      }
    }
  } catch (...) {
    // Nothing escapes a connection thread; the connection just ends.
  }
  if (!handed_over) {
    {
      std::lock_guard<std::mutex> lock(shared.connections_mutex);
      shared.reading_sockets.erase(socket);
    }
    ::close(socket);
  }
  release_connection(shared, !handed_over);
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

WebServer::ReadOutcome WebServer::read_full_request(int socket, Clock::time_point deadline, std::string& text) {
  text.clear();
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t scan_from = 0;
  long declared = -1;
  for (;;) {
    if (!wait_readable(socket, deadline)) return ReadOutcome::kTimedOut;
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
      if (header_end != std::string::npos) declared = extract_content_length(text.substr(0, header_end));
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

void WebServer::write_response(int socket, const HttpResponse& response) {
  const std::string bytes = serialize_response(response);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace rurarezivud
