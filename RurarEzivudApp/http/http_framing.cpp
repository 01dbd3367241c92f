#include "RurarEzivudApp/http/http_framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace rurarezivud::http {

namespace {

using velmarch::MonotonicClock;
using TimePoint = MonotonicClock::time_point;

// The poll time-out until `deadline` on `clock`, rounded up so that what is
// due then has come due on waking, and at most a minute.
int poll_ms(const MonotonicClock& clock, TimePoint deadline) {
  return std::min(clock.poll_timeout_ms(deadline), 60000);
}

// Waits until `socket` is readable or `deadline` passes; false on time-out.
bool wait_readable(const MonotonicClock& clock, int socket, TimePoint deadline) {
  for (;;) {
    if (clock.now() >= deadline) return false;
    pollfd p{socket, POLLIN, 0};
    int n = ::poll(&p, 1, poll_ms(clock, deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the receive report it
  }
}

}  // namespace

ReadOutcome read_full_request(int socket, TimePoint head_deadline, TimePoint deadline, std::string& text,
                              const ReadProgress& progress, const MonotonicClock& clock) {
  text.clear();
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t scan_from = 0;
  long declared = -1;
  for (;;) {
    // What has arrived is taken without a poll first; only an empty socket
    // is waited on, until the deadline of the part still missing.
    ssize_t n = ::recv(socket, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const TimePoint until = header_end == std::string::npos ? std::min(head_deadline, deadline) : deadline;
      if (!wait_readable(clock, socket, until)) return ReadOutcome::kTimedOut;
      continue;
    }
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
    ReadState read;
    read.bytes_read = text.size();
    read.head_in = header_end != std::string::npos;
    read.body_bytes = read.head_in ? text.size() - (header_end + 4) : 0;
    read.complete = read.head_in && (declared < 1 || read.body_bytes >= static_cast<std::size_t>(declared));
    if (progress) progress(read);
    if (read.complete) break;
  }
  return text.empty() ? ReadOutcome::kEmptyOrOversized : ReadOutcome::kComplete;
}

long extract_content_length(const std::string& header_block) {
  const std::string lowered = lower_case(header_block);
  static const std::string K_NAME = "content-length:";
  auto at = lowered.find(K_NAME);
  if (at == std::string::npos) return -1;
  return std::strtol(lowered.c_str() + at + K_NAME.size(), nullptr, 10);
}

std::optional<HttpRequest> parse_request(const std::string& text) {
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

std::string url_decode(const std::string& text) {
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

void parse_query_string(const std::string& text, std::map<std::string, std::string>& query) {
  for (const std::string& piece : split(text, '&')) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      query[url_decode(piece)] = std::string();
    } else {
      query[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    }
  }
}

std::vector<std::string> split(const std::string& text, char delimiter) {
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

std::string reason_phrase(std::int32_t status) {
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

std::string response_head(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string serialize_response(const HttpResponse& response) {
  return response_head(response) + response.body;
}

bool write_response(int socket, const HttpResponse& response, std::chrono::milliseconds write_timeout, Body body,
                    const MonotonicClock& clock) {
  // The head and the body leave together, without copying the body.
  const std::string head = response_head(response);
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(response.body.data()), body == Body::kSent ? response.body.size() : 0}};
  int first = 0;
  // A peer that takes a little now and then holds no thread for ever.
  const auto whole_deadline = clock.now() + write_timeout +
                              std::chrono::milliseconds((parts[0].iov_len + parts[1].iov_len) * 1000 /
                                                        K_MIN_REPLY_BYTES_PER_SECOND);
  auto deadline = std::min(clock.now() + write_timeout, whole_deadline);
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<std::size_t>(2 - first);
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      for (; first < 2 && left >= parts[first].iov_len; ++first) left -= parts[first].iov_len;
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
      deadline = std::min(clock.now() + write_timeout, whole_deadline);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{socket, POLLOUT, 0};
    int ready;
    do {
      if (clock.now() >= deadline) return false;
      ready = ::poll(&p, 1, poll_ms(clock, deadline));
    } while (ready == 0 || (ready < 0 && errno == EINTR));
    if (ready < 0) return false;
  }
  return true;
}

}  // namespace rurarezivud::http
