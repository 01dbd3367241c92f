// The HTTP framing on real sockets with a clock the test owns: requests read
// whole, cut short, oversized or stalled, read in pieces over 127.0.0.1, and
// parsed as the server parses them; replies written to a peer that reads
// and to one that does not.
#include "RurarEzivudApp/http/http_framing.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"

namespace {

namespace http = rurarezivud::http;
using namespace std::chrono_literals;
using http::ReadOutcome;
using rurarezivud::HttpResponse;
using test_support::K_PATIENCE;
using test_support::ManualClock;

constexpr std::chrono::milliseconds K_HEAD_LIMIT = 5s;
constexpr std::chrono::milliseconds K_WHOLE_LIMIT = 30s;
constexpr std::chrono::milliseconds K_WRITE_LIMIT = 10s;

// The test's clock, an hour ahead of the steady clock: a limit measured on
// any other clock than the one given would not come in the test's time.
struct AheadClock : ManualClock {
  AheadClock() { advance(1h); }
};

// A stream socket pair, or a connection over 127.0.0.1: `server` is read
// from, `peer` sends.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    server = fds[0];
    peer = fds[1];
  }
  SocketPair(int server, int peer) : server(server), peer(peer) {}
  static SocketPair loopback() {
    std::uint16_t port = 0;
    const int listener = test_support::listen_loopback(1, port);
    const int peer = test_support::connect_loopback(port);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (listener < 0 || peer < 0 || server < 0) throw std::runtime_error("loopback connection");
    // Each small send leaves at once, not held back for the last one's ACK.
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return SocketPair(server, peer);
  }
  ~SocketPair() {
    ::close(server);
    ::close(peer);
  }
  int server;
  int peer;
};

// One read_full_request on its own thread, deadlines counted from the
// clock's time at its start; the peer's bytes are sent from another thread
// so that large requests cannot block the test.
class RequestRead {
 public:
  RequestRead(SocketPair& sockets, const ManualClock& clock) : sockets_(sockets), start_(clock.now()) {
    result_ = std::async(std::launch::async, [this, &clock] {
      return http::read_full_request(
          sockets_.server, start_ + K_HEAD_LIMIT, start_ + K_WHOLE_LIMIT, text_,
          [this](const http::ReadState& read) {
            platform::MutexLock lock(mutex_);
            reports_.push_back(read);
            reported_.notify_all();
          },
          clock);
    });
  }
  // Unblocks both threads of a failing test.
  ~RequestRead() {
    ::shutdown(sockets_.server, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
  }

  // Sends `bytes`, then stops sending when `then_close`.
  void send(std::string bytes, bool then_close) {
    if (sender_.joinable()) sender_.join();
    sender_ = std::thread([this, bytes = std::move(bytes), then_close] {
      if (!test_support::send_all(sockets_.peer, bytes)) return;
      if (then_close) ::shutdown(sockets_.peer, SHUT_WR);
    });
  }
  // Until the read has reported `bytes` read in all; false when it ended
  // first or that took K_PATIENCE.
  bool await_read(std::size_t bytes) {
    platform::MutexLock lock(mutex_);
    return reported_.wait_for(lock, K_PATIENCE, [&]() REQUIRES(mutex_) {
      return !reports_.empty() && reports_.back().bytes_read >= bytes;
    });
  }
  // The outcome, once the read has ended; nothing when it took K_PATIENCE.
  std::optional<ReadOutcome> outcome() {
    if (!outcome_ && result_.wait_for(K_PATIENCE) == std::future_status::ready) outcome_ = result_.get();
    return outcome_;
  }
  bool ended() const { return result_.wait_for(0s) == std::future_status::ready; }
  // Once the read has ended.
  const std::string& text() const { return text_; }
  std::vector<http::ReadState> reports() {
    platform::MutexLock lock(mutex_);
    return reports_;
  }
  ManualClock::time_point start() const { return start_; }

 private:
  SocketPair& sockets_;
  const ManualClock::time_point start_;
  std::string text_;
  platform::Mutex mutex_;
  platform::CondVar reported_;
  std::vector<http::ReadState> reports_ GUARDED_BY(mutex_);
  std::thread sender_;
  std::optional<ReadOutcome> outcome_;
  std::future<ReadOutcome> result_;
};

// Shuts `socket` down when it goes, so that a writer a failing test leaves
// waiting ends before the test does.
struct ShutDownAtExit {
  ~ShutDownAtExit() { ::shutdown(socket, SHUT_RDWR); }
  int socket;
};

// Moves `clock` to just before `start` + `limit` and checks that `read` is
// still waiting once it has seen that time, then on to it.
void expect_times_out_at(RequestRead& read, ManualClock& clock, std::chrono::milliseconds limit) {
  clock.advance(read.start() + limit - 1ms - clock.now());
  ASSERT_TRUE(clock.await_wait_ending_after(clock.now())) << "the read ended before its deadline";
  EXPECT_FALSE(read.ended());
  clock.advance(1ms);
  EXPECT_EQ(read.outcome(), ReadOutcome::kTimedOut);
}

// A request of exactly `size` bytes, a million or so: a head declaring the
// body (of seven digits' length) that fills it.
std::string request_of_size(std::size_t size) {
  const std::string start = "POST /upload HTTP/1.1\r\nContent-Length: ";
  const std::size_t body = size - start.size() - 7 - 4;
  return start + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
}

// One table over reading and parsing: what the peer sends, whether it then
// stops sending, how the read ends (a time-out at the head's or the whole
// request's limit), and what parsing makes of what was read, which is all
// that was sent when the read is complete.
TEST(HttpFraming, RequestsReadAndParsedWithinTheirLimits) {
  const std::string exact = request_of_size(http::K_MAX_REQUEST_BYTES);
  ASSERT_EQ(exact.size(), http::K_MAX_REQUEST_BYTES);
  const std::string one_more = request_of_size(http::K_MAX_REQUEST_BYTES + 1);
  ASSERT_EQ(one_more.size(), http::K_MAX_REQUEST_BYTES + 1);
  const std::string endless_head = "GET / HTTP/1.1\r\nX-Fill: " + std::string(http::K_MAX_REQUEST_BYTES, 'h');

  struct Case {
    const char* name;
    std::string sent;
    bool close;
    ReadOutcome outcome;
    std::chrono::milliseconds timed_out_at;  // for kTimedOut: which limit
    std::string method;                      // empty: parsing gives nothing
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"plain GET", "GET /api/packages HTTP/1.1\r\n\r\n", false, ReadOutcome::kComplete, {}, "GET", "/api/packages",
       ""},
      {"declared body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, ReadOutcome::kComplete, {},
       "POST", "/p", "hello"},
      {"more than declared, read with it", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n0123456789", false,
       ReadOutcome::kComplete, {}, "POST", "/p", "0123456789"},
      {"no Content-Length", "POST /p HTTP/1.1\r\nHost: x\r\n\r\nabc", false, ReadOutcome::kComplete, {}, "POST",
       "/p", "abc"},
      {"duplicate Content-Length: the first counts",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\nabc", false, ReadOutcome::kComplete, {},
       "POST", "/p", "abc"},
      {"Content-Length without digits", "POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false,
       ReadOutcome::kComplete, {}, "POST", "/p", ""},
      {"negative Content-Length", "POST /p HTTP/1.1\r\nContent-Length: -3\r\n\r\n", false, ReadOutcome::kComplete, {},
       "POST", "/p", ""},
      {"lower-case name, blanks before the digits", "PUT /p?a=1 HTTP/1.1\r\ncontent-length:   4\r\n\r\nabcd", false,
       ReadOutcome::kComplete, {}, "PUT", "/p", "abcd"},
      {"peer stops mid-body", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, ReadOutcome::kComplete, {},
       "POST", "/p", "abc"},
      {"peer stops mid-head", "GET / HTTP/1.1\r\nHost: x\r\n", true, ReadOutcome::kComplete, {}, "", "", ""},
      {"lines ending in a line feed alone", "GET / HTTP/1.1\nHost: x\n\n", true, ReadOutcome::kComplete, {}, "", "",
       ""},
      {"request line of one word", "GET\r\n\r\n", false, ReadOutcome::kComplete, {}, "", "", ""},
      {"empty request line", "\r\nHost: x\r\n\r\n", false, ReadOutcome::kComplete, {}, "", "", ""},
      {"blank request line", "   \r\n\r\n", false, ReadOutcome::kComplete, {}, "", "", ""},
      {"nothing, then the peer closes", "", true, ReadOutcome::kEmptyOrOversized, {}, "", "", ""},
      {"exactly the largest request", exact, false, ReadOutcome::kComplete, {}, "POST", "/upload",
       exact.substr(exact.find("\r\n\r\n") + 4)},
      {"one byte more", one_more, false, ReadOutcome::kEmptyOrOversized, {}, "", "", ""},
      {"a head that never ends", endless_head, false, ReadOutcome::kEmptyOrOversized, {}, "", "", ""},
      {"nothing sent", "", false, ReadOutcome::kTimedOut, K_HEAD_LIMIT, "", "", ""},
      {"a client that stops sending mid-head", "GET / HTTP/1.1\r\nHost: x\r\n", false, ReadOutcome::kTimedOut,
       K_HEAD_LIMIT, "", "", ""},
      {"a head that never ends in CR LF CR LF", "GET / HTTP/1.1\nHost: x\n\n", false, ReadOutcome::kTimedOut,
       K_HEAD_LIMIT, "", "", ""},
      {"a body that stops short", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, ReadOutcome::kTimedOut,
       K_WHOLE_LIMIT, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AheadClock clock;
    SocketPair sockets;
    RequestRead read(sockets, clock);
    read.send(c.sent, c.close);
    if (c.outcome == ReadOutcome::kTimedOut) {
      if (!c.sent.empty()) {
        ASSERT_TRUE(read.await_read(c.sent.size()));
      }
      expect_times_out_at(read, clock, c.timed_out_at);
      continue;
    }
    ASSERT_EQ(read.outcome(), c.outcome);
    if (c.outcome != ReadOutcome::kComplete) {
      EXPECT_TRUE(read.text().empty());
      continue;
    }
    EXPECT_EQ(read.text(), c.sent);
    const std::optional<rurarezivud::HttpRequest> request = http::parse_request(read.text());
    ASSERT_EQ(request.has_value(), !c.method.empty());
    if (!request) continue;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->body, c.body);
  }
}

// Over 127.0.0.1 in pieces, the end of the head split between two of them:
// each receive is reported as it comes, and the request is complete once
// its declared body is in.
TEST(HttpFraming, RequestReadInPiecesOverLoopback) {
  const std::vector<std::string> pieces = {"POST /in?x=%41 HT", "TP/1.1\r\nContent-Length: 4\r\n\r", "\n", "ab",
                                           "cd"};
  // After each piece: whether the head is in, the body's bytes, whether the
  // request is complete.
  struct Report {
    bool head_in;
    std::size_t body_bytes;
    bool complete;
  };
  const Report expected[] = {{false, 0, false}, {false, 0, false}, {true, 0, false}, {true, 2, false}, {true, 4, true}};
  AheadClock clock;
  SocketPair sockets = SocketPair::loopback();
  RequestRead read(sockets, clock);
  std::size_t sent = 0;
  for (const std::string& piece : pieces) {
    read.send(piece, false);
    sent += piece.size();
    ASSERT_TRUE(read.await_read(sent)) << piece;
  }
  ASSERT_EQ(read.outcome(), ReadOutcome::kComplete);
  const std::vector<http::ReadState> reports = read.reports();
  ASSERT_EQ(reports.size(), std::size(expected));
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    bytes += pieces[i].size();
    EXPECT_EQ(reports[i].bytes_read, bytes);
    EXPECT_EQ(reports[i].head_in, expected[i].head_in);
    EXPECT_EQ(reports[i].body_bytes, expected[i].body_bytes);
    EXPECT_EQ(reports[i].complete, expected[i].complete);
  }
  const auto request = http::parse_request(read.text());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->path, "/in");
  EXPECT_EQ(request->query.at("x"), "A");
  EXPECT_EQ(request->body, "abcd");
}

// The head's limit holds while the head trickles in: bytes arriving do not
// extend it.
TEST(HttpFraming, ArrivingBytesDoNotExtendTheHeadsLimit) {
  AheadClock clock;
  SocketPair sockets;
  RequestRead read(sockets, clock);
  std::string sent;
  for (const char* piece : {"GET / HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n"}) {
    clock.advance(1s);
    read.send(piece, false);
    sent += piece;
    ASSERT_TRUE(read.await_read(sent.size()));
  }
  expect_times_out_at(read, clock, K_HEAD_LIMIT);
  EXPECT_EQ(read.reports().size(), 3u);
}

// A peer that takes the whole reply gets its head and body as framed, or its
// head alone for a HEAD request.
TEST(HttpFraming, ReplyWrittenWhole) {
  HttpResponse response = HttpResponse::json(std::string(3 << 20, 'x'), 503);
  response.headers = {{"Retry-After", "1"}};
  const std::string head = http::response_head(response);
  EXPECT_EQ(head,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 3145728\r\n"
            "Retry-After: 1\r\nConnection: close\r\n\r\n");
  for (const http::Body body : {http::Body::kSent, http::Body::kLeftOut}) {
    AheadClock clock;
    SocketPair sockets = SocketPair::loopback();
    auto written = std::async(std::launch::async, [&] {
      const bool whole = http::write_response(sockets.server, response, 10s, body, clock);
      ::shutdown(sockets.server, SHUT_WR);
      return whole;
    });
    const std::string got = test_support::read_until_closed(sockets.peer);
    ::shutdown(sockets.server, SHUT_RDWR);
    EXPECT_TRUE(written.get());
    EXPECT_EQ(got, body == http::Body::kSent ? http::serialize_response(response) : head);
  }
}

// A peer that takes none of the reply holds it exactly the write limit on
// the given clock.
TEST(HttpFraming, ReplyDroppedWhenThePeerTakesNoneForTheWriteLimit) {
  const HttpResponse response = HttpResponse::json(std::string(16 << 20, 'x'));
  AheadClock clock;
  SocketPair sockets;
  auto written = std::async(std::launch::async, [&] {
    return http::write_response(sockets.server, response, K_WRITE_LIMIT, http::Body::kSent, clock);
  });
  const ShutDownAtExit unblock{sockets.server};
  ASSERT_TRUE(clock.await_waiting());
  clock.advance(K_WRITE_LIMIT - 1ms);
  ASSERT_TRUE(clock.await_wait_ending_after(clock.now()));
  EXPECT_NE(written.wait_for(0s), std::future_status::ready);
  clock.advance(1ms);
  ASSERT_EQ(written.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_FALSE(written.get());
}

// A peer that takes the reply slowly, each piece within the write limit of
// the last, gets all of it however long that takes in all.
TEST(HttpFraming, ReplyToASlowReaderWaitsTheLimitFromEachPieceTaken) {
  constexpr std::size_t K_PIECE = 1 << 20;
  const HttpResponse response = HttpResponse::json(std::string(16 * K_PIECE, 'x'));
  const std::string expected = http::serialize_response(response);
  AheadClock clock;
  SocketPair sockets;
  const auto start = clock.now();
  auto written = std::async(std::launch::async, [&] {
    const bool whole = http::write_response(sockets.server, response, K_WRITE_LIMIT, http::Body::kSent, clock);
    ::shutdown(sockets.server, SHUT_WR);
    return whole;
  });
  const ShutDownAtExit unblock{sockets.server};
  std::string got;
  // Far more than a socket buffer holds is still to come: the writer waits
  // for room after each piece, its limit counted from when it sent.
  while (expected.size() - got.size() > 4 * K_PIECE) {
    const std::string piece = test_support::read_exact(sockets.peer, K_PIECE);
    ASSERT_EQ(piece.size(), K_PIECE);
    got += piece;
    ASSERT_TRUE(clock.await_wait_ending_after(clock.now() + K_WRITE_LIMIT * 3 / 5));
    clock.advance(K_WRITE_LIMIT * 3 / 5);
  }
  ASSERT_GT(clock.now() - start, 2 * K_WRITE_LIMIT);
  got += test_support::read_until_closed(sockets.peer);
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
}

// A peer that takes a piece now and then, each within the limit, but less
// than the least rate on average, is dropped once the reply's whole time is
// up: not a millisecond before.
TEST(HttpFraming, ReplyToAReaderBelowTheLeastRateIsDroppedAtItsWholeTime) {
  constexpr std::size_t K_PIECE = 1 << 20;
  constexpr std::chrono::milliseconds K_LIMIT = 1h;
  const HttpResponse response = HttpResponse::json(std::string(16 * K_PIECE, 'x'));
  const std::size_t size = http::serialize_response(response).size();
  AheadClock clock;
  SocketPair sockets;
  const auto whole = clock.now() + K_LIMIT + std::chrono::milliseconds(size * 1000 / http::K_MIN_REPLY_BYTES_PER_SECOND);
  auto written = std::async(std::launch::async, [&] {
    const bool whole_reply = http::write_response(sockets.server, response, K_LIMIT, http::Body::kSent, clock);
    ::shutdown(sockets.server, SHUT_WR);
    return whole_reply;
  });
  const ShutDownAtExit unblock{sockets.server};
  std::size_t got = 0;
  while (clock.now() < whole - 1ms) {
    got += test_support::read_exact(sockets.peer, K_PIECE).size();
    ASSERT_TRUE(clock.await_waiting());
    clock.advance(std::min<std::chrono::nanoseconds>(K_LIMIT * 3 / 5, whole - 1ms - clock.now()));
  }
  ASSERT_TRUE(clock.await_waiting());
  EXPECT_EQ(written.wait_for(0s), std::future_status::timeout) << "dropped before its time";
  clock.advance(1ms);
  ASSERT_EQ(written.wait_for(60s), std::future_status::ready) << "still sending at its whole time";
  EXPECT_FALSE(written.get());
  got += test_support::read_until_closed(sockets.peer).size();
  EXPECT_LT(got, size);
}

}  // namespace
