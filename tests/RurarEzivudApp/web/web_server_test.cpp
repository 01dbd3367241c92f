// The web server over real sockets: raw requests, curl and Python's
// http.client as peers, limits, stop, WebSocket hand-off and the
// cross-origin refusal.
#include "RurarEzivudApp/web/web_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/json/json_value.h"
#include "tests/RurarEzivudApp/web/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::WebServer;
using test_support::raw_request;
using test_support::RawConnection;
using test_support::RawReply;
using test_support::run_capture;
using velmarch::json::Value;
using namespace std::chrono_literals;

// How long a wait for what must happen lasts; only a failing test waits so long.
constexpr std::chrono::milliseconds kPatience = 60s;
// A reply far larger than the socket buffers of both ends hold together.
constexpr std::size_t kBigReply = 16 * 1024 * 1024;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Echoes what the server made of the request as JSON.
HttpResponse echo(const HttpRequest& r) {
  Value::Object headers;
  for (const auto& [k, v] : r.headers) headers[k] = v;
  Value::Object params;
  for (const auto& [k, v] : r.params) params[k] = v;
  Value::Object query;
  for (const auto& [k, v] : r.query) query[k] = v;
  return HttpResponse::json(Value(Value::Object{{"method", r.method},
                                                {"path", r.path},
                                                {"body", r.body},
                                                {"headers", headers},
                                                {"params", params},
                                                {"query", query}})
                                .dump());
}

// A POST whose whole text is 1 MiB plus `extra` bytes, its body declared.
std::string one_mebibyte_request(std::size_t extra) {
  const std::size_t total = 1048576 + extra;
  std::string head = "POST /echo/x HTTP/1.1\r\nContent-Length: 0000000\r\n\r\n";
  const std::string length = std::to_string(total - head.size());
  head.replace(head.find("0000000") + 7 - length.size(), length.size(), length);
  return head + std::string(total - head.size(), 'z');
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { build(WebServer::Limits{}); }

  void build(WebServer::Limits limits) {
    server_.reset();
    server_ = std::make_unique<WebServer>("127.0.0.1", 0, limits);
    server_->route("GET", "/api/packages", [](const HttpRequest&) { return HttpResponse::json("{\"ok\":true}"); });
    server_->route("POST", "/echo/{name}", [this](const HttpRequest& r) {
      ++handled_;
      return echo(r);
    });
    server_->route("GET", "/echo/{name}", echo);
    server_->route("GET", "/throw", [](const HttpRequest&) -> HttpResponse {
      throw std::runtime_error("boom\twith\rcontrol \"chars\"");
    });
    server_->route("GET", "/throw-int", [](const HttpRequest&) -> HttpResponse { throw 42; });
    server_->route("GET", "/status/{code}", [](const HttpRequest& r) {
      return HttpResponse::json("{}", std::stoi(r.params.at("code")));
    });
    server_->route("GET", "/big", [](const HttpRequest&) { return HttpResponse::json(std::string(kBigReply, 'x')); });
    server_->route("GET", "/slow", [this](const HttpRequest&) {
      std::unique_lock<std::mutex> lock(slow_mutex_);
      slow_entered_ = true;
      slow_cv_.notify_all();
      slow_cv_.wait_for(lock, kPatience, [this] { return slow_release_; });
      return HttpResponse::json("\"slow done\"");
    });
    server_->route_ws("GET", "/ws/{id}", [this](int socket, const HttpRequest& r) {
      ++ws_handled_;
      if (r.params.at("id") == "throw") {
        ::close(socket);
        throw std::runtime_error("ws handler failed");
      }
      // Waits for the client's first bytes without any time limit of the
      // request phase, then answers them and closes.
      char buf[64];
      ssize_t n = ::recv(socket, buf, sizeof(buf), 0);
      std::string reply = "ws " + r.params.at("id") + ":" + std::string(buf, n > 0 ? n : 0);
      ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(socket);
    });
    server_->set_stop_overdue_handler([this] {
      ++overdue_calls_;
      release_slow();
    });
    ASSERT_EQ(server_->start(), "");
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  void release_slow() {
    std::lock_guard<std::mutex> lock(slow_mutex_);
    slow_release_ = true;
    slow_cv_.notify_all();
  }
  void wait_slow_entered() {
    std::unique_lock<std::mutex> lock(slow_mutex_);
    ASSERT_TRUE(slow_cv_.wait_for(lock, kPatience, [this] { return slow_entered_; }));
  }

  // Runs stop() on a thread of its own; true when it returned within the
  // patience. When it did not, `unblock` runs so that it can return.
  bool stop_returns(const std::function<void()>& unblock) {
    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread stopper([&] {
      server_->stop();
      done.set_value();
    });
    const bool returned = stopped.wait_for(kPatience) == std::future_status::ready;
    if (!returned) unblock();
    stopper.join();
    return returned;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::unique_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> handled_{0};
  std::atomic<int> ws_handled_{0};
  std::atomic<int> overdue_calls_{0};
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  bool slow_entered_ = false;
  bool slow_release_ = false;
};

TEST_F(WebServerTest, RequestLineAloneIsAnsweredAndClosed) {
  // A server that kept the connection would hold it for the next head's
  // two minutes: a ceiling of many times the milliseconds a close takes,
  // far below that, tells the two apart on a loaded machine.
  WebServer::Limits limits;
  limits.head_timeout = 120s;
  build(limits);
  RawConnection c(port_);
  c.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  RawReply reply = test_support::split_reply(c.read_all(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the server must close after its reply";
  EXPECT_EQ(reply.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");
}

// Requests the server refuses, sent byte for byte from a raw socket.
TEST_F(WebServerTest, MalformedRequestsFromARawSocket) {
  struct Case {
    const char* what;
    std::string bytes;
    bool half_close;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no blank line", "GET /api/packages HTTP/1.1\r\nHost: x\r\n", true, 400, "malformed request"},
      {"lines end in LF alone", "GET /api/packages HTTP/1.1\nHost: x\n\n", true, 400, "malformed request"},
      {"request line of one word", "GET\r\n\r\n", false, 400, "malformed request"},
      {"empty request line", "\r\nHost: x\r\n\r\n", false, 400, "malformed request"},
      {"nothing sent", "", true, 400, "empty or oversized request"},
      {"one byte beyond 1 MiB", one_mebibyte_request(1), false, 400, "empty or oversized request"},
      {"declared body beyond 1 MiB", "POST /echo/x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" +
       std::string(1048576, 'b'), false, 400, "empty or oversized request"},
  };
  for (const Case& c : cases) {
    RawReply reply = raw_request(port_, c.bytes, c.half_close);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.headers["Content-Type"], "application/json") << c.what;
    EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}") << c.what;
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(WebServerTest, RequestOfExactlyOneMebibyteIsServed) {
  const std::string request = one_mebibyte_request(0);
  ASSERT_EQ(request.size(), 1048576u);
  RawReply reply = raw_request(port_, request);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Value::parse(reply.body).at("body").as_string(""), request.substr(request.find("\r\n\r\n") + 4));
}

TEST_F(WebServerTest, BodyFollowsContentLength) {
  {
    RawConnection c(port_);
    c.send_all("POST /echo/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the body comes in a later packet
    c.send_all("hello");
    RawReply reply = test_support::split_reply(c.read_all());
    EXPECT_EQ(Value::parse(reply.body).at("body").as_string(""), "hello");
  }
  {
    RawReply reply = raw_request(port_, "POST /echo/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n0123456789");
    EXPECT_EQ(Value::parse(reply.body).at("body").as_string(""), "0123456789");
  }
  {
    // An unreadable length counts as none: the request is served at once.
    RawReply reply = raw_request(port_, "POST /echo/x HTTP/1.1\r\nContent-Length: abc\r\n\r\nxy");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Value::parse(reply.body).at("body").as_string(""), "xy");
  }
}

TEST_F(WebServerTest, HandlerExceptionsBecome500) {
  RawReply reply = raw_request(port_, "GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(reply.headers["Content-Type"], "application/json");
  EXPECT_EQ(reply.body, R"({"error":"boom\twith\rcontrol \"chars\""})");
  // Python's reader agrees that it is valid JSON holding the message.
  EXPECT_EQ(run_capture("printf '%s' '" + reply.body + "' | /usr/bin/python3 -c "
                        "'import json,sys; print(repr(json.load(sys.stdin)[\"error\"]))'"),
            "'boom\\twith\\rcontrol \"chars\"'\n");

  RawReply other = raw_request(port_, "GET /throw-int HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "{\"error\":\"internal error\"}");
}

TEST_F(WebServerTest, StatusWithoutReasonPhrase) {
  RawReply reply = raw_request(port_, "GET /status/502 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.raw.substr(0, 14), "HTTP/1.1 502 \r");
}

TEST_F(WebServerTest, UnroutedRequestsAre404) {
  for (const char* request : {"POST /api/packages HTTP/1.1\r\n\r\n", "get /api/packages HTTP/1.1\r\n\r\n",
                              "GET /nowhere HTTP/1.1\r\n\r\n"}) {
    RawReply reply = raw_request(port_, request);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found") << request;
    EXPECT_EQ(reply.body, "{\"error\":\"not found\"}") << request;
  }
}

TEST_F(WebServerTest, CurlAsPeer) {
  std::string out = run_capture("curl -s -i " + url("/api/packages"));
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");

  std::string posted = run_capture("curl -s -X POST -H 'Content-Type: application/json' --data-binary '{\"a\":[1]}' '" +
                                   url("/echo/p%20q?x=1&y=%41") + "'");
  Value v = Value::parse(posted);
  EXPECT_EQ(v.at("body").as_string(""), "{\"a\":[1]}");
  EXPECT_EQ(v.at("path").as_string(""), "/echo/p q");
  EXPECT_EQ(v.at("params").at("name").as_string(""), "p q");
  EXPECT_EQ(v.at("query").at("y").as_string(""), "A");
  EXPECT_EQ(v.at("headers").at("content-type").as_string(""), "application/json");
}

TEST_F(WebServerTest, PythonHttpClientAsPeer) {
  const std::string script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
      "c.request('POST', '/echo/py', body=b'payload', headers={'X-Mixed-Case': 'V'})\n"
      "r = c.getresponse()\n"
      "print(r.status, r.reason, r.getheader('Connection'), r.getheader('Content-Type'))\n"
      "print(r.read().decode())\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
      "c.request('GET', '/missing')\n"
      "r = c.getresponse()\n"
      "print(r.status, r.reason, r.read().decode())\n";
  test_support::TempDir dir;
  test_support::write_file(dir.path("client.py"), script);
  std::string out = run_capture("/usr/bin/python3 " + dir.path("client.py") + " " + std::to_string(port_));
  auto first_nl = out.find('\n');
  ASSERT_NE(first_nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, first_nl), "200 OK close application/json");
  auto second_nl = out.find('\n', first_nl + 1);
  Value v = Value::parse(out.substr(first_nl + 1, second_nl - first_nl - 1));
  EXPECT_EQ(v.at("body").as_string(""), "payload");
  EXPECT_EQ(v.at("headers").at("x-mixed-case").as_string(""), "V");
  EXPECT_EQ(out.substr(second_nl + 1), "404 Not Found {\"error\":\"not found\"}\n");
}

TEST(WebServerStart, FailuresAreReportedAndStopIsHarmless) {
  WebServer first("127.0.0.1", 0);
  ASSERT_EQ(first.start(), "");
  WebServer taken("127.0.0.1", first.port());
  EXPECT_EQ(taken.start(), "bind() failed: Address already in use");
  taken.stop();
  taken.stop();
  for (const char* address : {"localhost", "999.1.1.1", "1.2.3", " 127.0.0.1"}) {
    WebServer bad(address, 0);
    EXPECT_EQ(bad.start(), std::string("invalid bind address: ") + address);
    bad.stop();
  }
  WebServer any("", 0);
  EXPECT_EQ(any.start(), "");
  EXPECT_NE(any.port(), 0);
  EXPECT_EQ(any.start(), "already listening");
  first.stop();
  first.stop();
}

TEST_F(WebServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  WebServer::Limits limits;
  limits.max_connections = 2;
  // An excess connection left to the head's time-out would wait two
  // minutes; closed at once, it ends far within the half minute allowed.
  limits.head_timeout = 120s;
  build(limits);
  auto idle1 = std::make_unique<RawConnection>(port_);
  auto idle2 = std::make_unique<RawConnection>(port_);
  idle1->send_all("GET /api/packages HTTP/1.1\r\n");  // never finishes its request
  idle2->send_all("GET /api/packages HTTP/1.1\r\n");
  // The kernel queues the connections in order, so the accept loop takes
  // both before the excess one.
  RawConnection excess(port_);
  EXPECT_TRUE(excess.closed_by_peer(30s));
  EXPECT_EQ(excess.read_all(100ms), "") << "an excess connection gets no reply";

  idle1.reset();
  idle2.reset();
  // The slots free up once the idle connections have ended.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  RawReply reply;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n");
    if (reply.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(reply.status, 200);
}

// Connection threads are reused for later connections; every request is
// still answered whole, however the connections interleave.
TEST_F(WebServerTest, ManyConcurrentClients) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        const std::string name = std::to_string(c) + "-" + std::to_string(i);
        RawReply reply = raw_request(port_, "POST /echo/" + name + " HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
        if (reply.status != 200 || Value::parse(reply.body).at("params").at("name").as_string("") != name) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(handled_.load(), 16 * 25);
}

TEST_F(WebServerTest, RequestPhaseTimesOut) {
  WebServer::Limits limits;
  limits.request_timeout = 300ms;
  build(limits);
  RawConnection c(port_);
  c.send_all("POST /echo/x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  const auto start = std::chrono::steady_clock::now();
  RawReply reply = test_support::split_reply(c.read_all(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(reply.body, "{\"error\":\"request timed out\"}");
  EXPECT_EQ(handled_.load(), 0) << "a partial request is never dispatched";
}

// The header block must be in within the head time-out; the body may take
// the rest of the request's time.
TEST_F(WebServerTest, TheRequestHeadHasATimeLimitOfItsOwn) {
  WebServer::Limits limits;
  limits.head_timeout = 300ms;
  limits.request_timeout = 30s;
  build(limits);
  {
    RawConnection c(port_);
    c.send_all("GET /api/packages HTTP/1.1\r\nHost: x\r\n");
    const RawReply reply = test_support::split_reply(c.read_all(kPatience));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(reply.body, "{\"error\":\"request timed out\"}");
  }
  {
    RawConnection c(port_);
    c.send_all("POST /echo/x HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(600ms);  // past the head's limit
    c.send_all("body");
    const RawReply reply = test_support::split_reply(c.read_all(kPatience));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Value::parse(reply.body).at("body").as_string(""), "body");
  }
}

TEST_F(WebServerTest, DestroyingTheServerEndsIdleConnectionsPromptly) {
  // A server that waited for the idle connection would take its minute's
  // grace (or the head's two minutes): the ceiling is many times the
  // milliseconds a prompt end takes and far below those.
  WebServer::Limits limits;
  limits.stop_grace = 60s;
  limits.head_timeout = 120s;
  build(limits);
  RawConnection idle(port_);
  idle.send_all("GET /api/pack");
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(idle.closed_by_peer(30s));
}

TEST_F(WebServerTest, StopWaitsForRequestsInProgress) {
  // A grace no loaded machine runs out of: the release below comes within it.
  WebServer::Limits limits;
  limits.stop_grace = 60s;
  build(limits);
  std::string reply_text;
  std::thread client([&] { reply_text = raw_request(port_, "GET /slow HTTP/1.1\r\n\r\n").body; });
  wait_slow_entered();
  std::thread releaser([this] {
    std::this_thread::sleep_for(200ms);
    release_slow();
  });
  server_->stop();
  // stop() returned: the reply must have been written already.
  {
    std::lock_guard<std::mutex> lock(slow_mutex_);
    EXPECT_TRUE(slow_release_);
  }
  client.join();
  releaser.join();
  EXPECT_EQ(reply_text, "\"slow done\"");
  EXPECT_EQ(overdue_calls_.load(), 0) << "answered within the grace";
  EXPECT_THROW(RawConnection{port_}, std::runtime_error) << "nothing listens after stop";
}

// A client that asks for a large reply and never reads it leaves the
// connection thread blocked in its write; stop() must still end.
TEST_F(WebServerTest, StopEndsAReplyThatTheClientNeverReads) {
  RawConnection c(port_, {.receive_buffer = 4096});
  c.send_all("GET /big HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // let the reply fill both buffers
  EXPECT_TRUE(stop_returns([&] { c.close(); }));
  EXPECT_LT(c.read_all().size(), kBigReply) << "the reply is cut off";
}

TEST_F(WebServerTest, AClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  WebServer::Limits limits;
  limits.max_connections = 1;
  limits.write_timeout = 300ms;
  build(limits);
  RawConnection c(port_, {.receive_buffer = 4096});
  c.send_all("GET /big HTTP/1.1\r\n\r\n");
  // The one connection slot frees up once the server has dropped the client.
  EXPECT_TRUE(eventually([&] { return raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n").status == 200; }));
  EXPECT_LT(c.read_all().size(), kBigReply) << "the reply is cut off";
}

// A request still being answered after the stop grace loses its socket, and
// the overdue handler ends what the handler waits for.
TEST_F(WebServerTest, AnOverdueStopShutsRequestsDownAndCallsItsHandler) {
  WebServer::Limits limits;
  limits.stop_grace = 200ms;
  build(limits);
  RawConnection c(port_);
  c.send_all("GET /slow HTTP/1.1\r\n\r\n");
  wait_slow_entered();
  EXPECT_TRUE(stop_returns([&] { c.close(); }));
  EXPECT_EQ(overdue_calls_.load(), 1);
  EXPECT_EQ(c.read_all(), "") << "the socket was shut down before the reply";
}

TEST_F(WebServerTest, StopShutsDownWebSocketSessions) {
  RawConnection c(port_);
  c.send_all("GET /ws/abc HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return ws_handled_.load() == 1; }));
  EXPECT_TRUE(stop_returns([&] { c.close(); }));
  EXPECT_TRUE(c.closed_by_peer(kPatience)) << "the session's socket is shut down";
}

// Idle connections from one address, as many as the server takes in all,
// leave the server answering every other address.
TEST_F(WebServerTest, OnePeerCannotLockOthersOut) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < WebServer::Limits{}.max_connections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    idle.back()->send_all("GET /api/packages HTTP/1.1\r\n");
  }
  RawConnection other(port_, {.source = "127.0.0.2"});
  other.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test_support::split_reply(other.read_all()).status, 200);
}

// The kernel's count of connections dropped from full listen queues in
// this network namespace (each costs its client a one-second retransmit).
long listen_overflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return -1;
}

// A client that opens a few hundred connections at once, as a load test or
// a page with many assets does, finds room in the listen queue for each.
TEST_F(WebServerTest, ABurstOfConnectsFitsTheListenQueue) {
  const long before = listen_overflows();
  ASSERT_GE(before, 0);
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 256; ++i) {
    burst.push_back(std::make_unique<RawConnection>(port_));
    burst.back()->send_all("GET /api/packages HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(listen_overflows(), before);
  int answered = 0;
  for (auto& c : burst) answered += test_support::split_reply(c->read_all(kPatience)).status == 200;
  EXPECT_EQ(answered, 256);
}

// A peer has its share of connections served at once; its further ones wait
// for a slot of its own (a few of them), and never longer than the head's
// time-out. WebSocket sessions that wait for their client hold the slots.
TEST_F(WebServerTest, ConnectionsBeyondAPeersShareWaitForItsSlot) {
  WebServer::Limits limits;
  limits.max_connections_per_peer = 2;
  limits.max_waiting = 1;
  limits.head_timeout = 300ms;
  build(limits);
  const std::string session = "GET /ws/a HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
  const std::string request = "GET /api/packages HTTP/1.1\r\n\r\n";
  RawConnection first(port_), second(port_);
  first.send_all(session);
  second.send_all(session);
  ASSERT_TRUE(eventually([&] { return ws_handled_.load() == 2; }));

  RawConnection waits(port_);
  waits.send_all(request);
  RawConnection excess(port_);
  EXPECT_TRUE(excess.closed_by_peer(kPatience)) << "beyond the waiting cap";
  EXPECT_EQ(excess.read_all(100ms), "");
  RawConnection other(port_, {.source = "127.0.0.2"});
  other.send_all(request);
  EXPECT_EQ(test_support::split_reply(other.read_all()).status, 200) << "another peer is served at once";

  first.send_all("x");
  EXPECT_EQ(first.read_all(), "ws a:x");
  EXPECT_EQ(test_support::split_reply(waits.read_all(kPatience)).status, 200) << "served once a slot is free";

  RawConnection third(port_);
  third.send_all(session);
  ASSERT_TRUE(eventually([&] { return ws_handled_.load() == 3; }));
  RawConnection expires(port_);
  expires.send_all(request);
  EXPECT_TRUE(expires.closed_by_peer(kPatience)) << "closed when its head time-out passes";
  EXPECT_EQ(expires.read_all(100ms), "");
}

TEST_F(WebServerTest, WebSocketRouteGetsTheSocketWithoutTheRequestTimeout) {
  WebServer::Limits limits;
  limits.request_timeout = 200ms;
  build(limits);
  RawConnection c(port_);
  c.send_all("GET /ws/abc HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
  std::this_thread::sleep_for(600ms);  // past the request phase's limit
  c.send_all("late");
  EXPECT_EQ(c.read_all(), "ws abc:late");
  EXPECT_EQ(ws_handled_.load(), 1);

  // A WebSocket handler that throws leaves the server serving.
  raw_request(port_, "GET /ws/throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(ws_handled_.load(), 2);
}

// A server that trusts the host of one registry address, as the daemon
// trusts registry_url, tunnel_addr and advertise_addr.
class BrowserRequestTest : public WebServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<WebServer>("127.0.0.1", 0);
    server_->route("POST", "/echo/{name}", [this](const HttpRequest& r) {
      ++handled_;
      return echo(r);
    });
    server_->route("GET", "/echo/{name}", echo);
    server_->route_ws("GET", "/ws", [this](int socket, const HttpRequest&) {
      ++ws_handled_;
      ::close(socket);
    });
    server_->set_trusted_addresses([] { return std::vector<std::string>{"https://Registry.example:8443/api"}; });
    ASSERT_EQ(server_->start(), "");
    port_ = server_->port();
  }
};

TEST_F(BrowserRequestTest, CrossOriginRequestsAreRefusedBeforeAnyHandler) {
  const std::string refused = "{\"error\":\"cross-origin request refused\"}";
  RawReply post = raw_request(port_, "POST /echo/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(post.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(post.body, refused);
  RawReply ws = raw_request(port_, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(ws.status, 403);
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(ws_handled_.load(), 0);

  EXPECT_EQ(raw_request(port_, "GET /echo/x HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n").status, 200);
  EXPECT_EQ(raw_request(port_, "POST /echo/x HTTP/1.1\r\nHost: 127.0.0.1:7080\r\n"
                               "Origin: http://127.0.0.1:9999\r\n\r\n").status, 200);
  EXPECT_EQ(raw_request(port_, "POST /echo/x HTTP/1.1\r\nHost: 10.0.0.5:7080\r\n"
                               "Origin: https://registry.example\r\n\r\n").status, 200);
  EXPECT_EQ(run_capture("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Origin: http://evil.example' " +
                        url("/echo/x")), "403");
  EXPECT_EQ(run_capture("curl -s -o /dev/null -w '%{http_code}' -X POST " + url("/echo/x")), "200");
  EXPECT_EQ(handled_.load(), 3);
}

// DNS rebinding: a hostile name that resolves to this machine makes its page
// same-origin. A browser request that changes something or opens a
// WebSocket must name this machine in its Host as well.
TEST_F(BrowserRequestTest, RebindingHostNamesAreRefused) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  const std::string machine = name;
  struct Case {
    const char* what;
    std::string request_line;
    std::string host;  // the page's origin is http:// + host
    int status;
  };
  const Case cases[] = {
      {"rebound name", "POST /echo/x", "evil.example:7080", 403},
      {"rebound name, WebSocket", "GET /ws", "evil.example:7080", 403},
      {"rebound name in upper case", "POST /echo/x", "EVIL.example", 403},
      {"name ending in localhost", "POST /echo/x", "evil-localhost:7080", 403},
      {"a GET changes nothing", "GET /echo/x", "evil.example:7080", 200},
      {"IPv4 address", "POST /echo/x", "127.0.0.1:7080", 200},
      {"IPv6 address", "POST /echo/x", "[::1]:7080", 200},
      {"localhost", "POST /echo/x", "LocalHost:7080", 200},
      {"the machine's name", "POST /echo/x", machine + ":7080", 200},
      {"the host of a trusted address", "POST /echo/x", "registry.example", 200},
  };
  int served = 0;
  for (const Case& c : cases) {
    const RawReply reply = raw_request(port_, c.request_line + " HTTP/1.1\r\nHost: " + c.host +
                                                  "\r\nOrigin: http://" + c.host + "\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 200 && c.request_line.starts_with("POST")) ++served;
    if (c.status != 403) continue;
    const std::string error = Value::parse(reply.body).at("error").as_string("");
    std::string host = c.host.substr(0, c.host.find(':'));
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(error.find("\"" + host + "\""), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find("advertise_addr"), std::string::npos) << c.what << ": " << error;
  }
  EXPECT_EQ(handled_.load(), served);
  EXPECT_EQ(ws_handled_.load(), 0);
  // Without an Origin (curl, scripts, the central server) the Host is not asked for.
  EXPECT_EQ(raw_request(port_, "POST /echo/x HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 200);
}

TEST(WebServerRoutes, RegistrationsKeepTheirOrder) {
  WebServer s("127.0.0.1", 0);
  s.route("GET", "/b", [](const HttpRequest&) { return HttpResponse::json("1"); });
  s.route_ws("GET", "/ws", [](int, const HttpRequest&) {});
  s.route("POST", "/a/{x}", [](const HttpRequest&) { return HttpResponse::json("2"); });
  EXPECT_EQ(s.registrations(), (std::vector<std::string>{"GET /b", "GET /ws (ws)", "POST /a/{x}"}));
}

TEST(WebServerRoutes, FirstRegisteredMatchWins) {
  WebServer s("127.0.0.1", 0);
  s.route("GET", "/r/{name}/channels", [](const HttpRequest&) { return HttpResponse::json("\"channels\""); });
  s.route("GET", "/r/{name}/{channel}", [](const HttpRequest& r) {
    return HttpResponse::json("\"" + r.params.at("channel") + "\"");
  });
  ASSERT_EQ(s.start(), "");
  EXPECT_EQ(raw_request(s.port(), "GET /r/x/channels HTTP/1.1\r\n\r\n").body, "\"channels\"");
  EXPECT_EQ(raw_request(s.port(), "GET /r/x/beta HTTP/1.1\r\n\r\n").body, "\"beta\"");
}

}  // namespace
