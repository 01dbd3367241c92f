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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/json/json_value.h"
#include "tests/RurarEzivudApp/web/connection_crowd.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_wakeups.h"

namespace {

using rurarezivud::Admission;
using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::WebServer;
using test_support::ConnectionCrowd;
using test_support::loopback_addresses;
using test_support::raw_request;
using test_support::RawConnection;
using test_support::RawReply;
using test_support::run_capture;
using velmarch::json::Value;
using namespace std::chrono_literals;

// How long a wait for what must happen lasts; only a failing test waits so long.
using test_support::K_PATIENCE;
// A reply far larger than the socket buffers of both ends hold together.
constexpr std::size_t K_BIG_REPLY = 16 * 1024 * 1024;

using test_support::eventually;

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
  // A new clock the test moves; it lives as long as the process, since the
  // server's connection threads may outlast the server.
  static test_support::ManualClock& test_clock() {
    static auto* const clocks = new std::vector<test_support::ManualClock*>;
    return *clocks->emplace_back(new test_support::ManualClock);
  }

  void SetUp() override { build(WebServer::Limits{}); }

  void build(WebServer::Limits limits,
             const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady()) {
    server_.reset();
    server_ = std::make_unique<WebServer>("127.0.0.1", 0, limits, clock);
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
    server_->route("GET", "/big", [](const HttpRequest&) { return HttpResponse::json(std::string(K_BIG_REPLY, 'x')); });
    server_->route("GET", "/slow", [this](const HttpRequest&) {
      std::unique_lock<std::mutex> lock(slow_mutex_);
      ++slow_entered_;
      slow_cv_.notify_all();
      slow_cv_.wait_for(lock, slow_wait_, [this] { return slow_release_; });
      return HttpResponse::json("\"slow done\"");
    });
    // Says it is admitted, reads until the client closes, then shuts the
    // socket down and, as a terminal whose shell is being ended, is held
    // until the gate opens.
    server_->route_ws("GET", "/ws-ending", [this](int socket, const HttpRequest&) {
      ++ws_handled_;
      ::send(socket, "admitted", 8, MSG_NOSIGNAL);
      char buf[64];
      while (::recv(socket, buf, sizeof(buf), 0) > 0) {
      }
      ::shutdown(socket, SHUT_RDWR);
      std::unique_lock<std::mutex> lock(slow_mutex_);
      ++ws_ending_;
      slow_cv_.notify_all();
      slow_cv_.wait(lock, [this] { return slow_release_; });
      lock.unlock();
      ::close(socket);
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
    ASSERT_TRUE(server_->start().ok());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  void release_slow() {
    std::lock_guard<std::mutex> lock(slow_mutex_);
    slow_release_ = true;
    slow_cv_.notify_all();
  }
  // Waits until /slow has been entered `count` times in all.
  void wait_slow_entered(int count = 1) {
    std::unique_lock<std::mutex> lock(slow_mutex_);
    ASSERT_TRUE(slow_cv_.wait_for(lock, K_PATIENCE, [&] { return slow_entered_ >= count; }));
  }
  // Makes later /slow requests wait again.
  void hold_slow() {
    std::lock_guard<std::mutex> lock(slow_mutex_);
    slow_release_ = false;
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
    const bool returned = stopped.wait_for(K_PATIENCE) == std::future_status::ready;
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
  int ws_ending_ = 0;  // guarded by slow_mutex_
  std::atomic<int> overdue_calls_{0};
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  int slow_entered_ = 0;
  bool slow_release_ = false;
  // How long /slow waits for its release at most.
  std::chrono::milliseconds slow_wait_ = 5s;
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
  EXPECT_EQ(run_capture("printf '%s' '" + reply.body + "' | " PYTHON3 " -c "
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

// A HEAD request gets the head its GET gets, Content-Length included, and no
// body; a HEAD route of its own is taken first.
TEST_F(WebServerTest, HeadIsAnsweredAsGetWithoutTheBody) {
  for (const std::string path : {"/api/packages", "/echo/x?a=1", "/status/502", "/throw", "/nowhere"}) {
    SCOPED_TRACE(path);
    const RawReply get = raw_request(port_, "GET " + path + " HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(get.body.empty());
    const RawReply head = raw_request(port_, "HEAD " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.raw, get.raw.substr(0, get.raw.size() - get.body.size()));
    EXPECT_EQ(head.headers.at("Content-Length"), std::to_string(get.body.size()));
  }
  EXPECT_EQ(run_capture("curl -s -I " + url("/api/packages")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n");
  // Only GET stands in for HEAD.
  EXPECT_EQ(raw_request(port_, "HEAD /echo/x HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(raw_request(port_, "head /api/packages HTTP/1.1\r\n\r\n").status, 404);

  WebServer own("127.0.0.1", 0);
  own.route("GET", "/x", [](const HttpRequest&) { return HttpResponse::json("\"get\""); });
  own.route("HEAD", "/x", [](const HttpRequest&) { return HttpResponse::json("\"own head\""); });
  own.route("POST", "/post-only", [](const HttpRequest&) { return HttpResponse::json("{}"); });
  ASSERT_TRUE(own.start().ok());
  const RawReply head = raw_request(own.port(), "HEAD /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  const RawReply post_only = raw_request(own.port(), "HEAD /post-only HTTP/1.1\r\n\r\n");
  EXPECT_EQ(post_only.status, 404);
  EXPECT_EQ(post_only.body, "");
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
  std::string out = run_capture(std::string(PYTHON3) + " " + dir.path("client.py") + " " + std::to_string(port_));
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
  ASSERT_TRUE(first.start().ok());
  WebServer taken("127.0.0.1", first.port());
  EXPECT_EQ(taken.start().text(), "bind() failed: Address already in use");
  taken.stop();
  taken.stop();
  for (const char* address : {"localhost", "999.1.1.1", "1.2.3", " 127.0.0.1"}) {
    WebServer bad(address, 0);
    const velmarch::Status refused = bad.start();
    EXPECT_EQ(refused.text(), std::string("invalid bind address: ") + address);
    EXPECT_TRUE(refused.is_invalid());
    bad.stop();
  }
  WebServer any("", 0);
  EXPECT_TRUE(any.start().ok());
  EXPECT_NE(any.port(), 0);
  EXPECT_EQ(any.start().text(), "already listening");
  first.stop();
  first.stop();
}

// With nothing to accept and nothing due, the accept thread waits in poll()
// without a time-out until a connection comes or stop() wakes it; a server
// started again serves again.
TEST(WebServerStart, AnIdleAcceptThreadSleepsUntilAConnectionOrStop) {
  WebServer server("127.0.0.1", 0);
  server.route("GET", "/ping", [](const HttpRequest&) { return HttpResponse::json("\"pong\""); });
  for (int round = 0; round < 2; ++round) {
    velmarch::Status started = velmarch::Status::error("not started");
    const pid_t acceptor = test_support::thread_started_by([&] { started = server.start(); });
    ASSERT_TRUE(started.ok()) << started << " round " << round;
    ASSERT_NE(acceptor, 0) << "round " << round;
    EXPECT_TRUE(eventually([&] { return test_support::waits_in_poll_without_timeout(acceptor); })) << "round " << round;
    EXPECT_EQ(raw_request(server.port(), "GET /ping HTTP/1.1\r\n\r\n").status, 200) << "round " << round;
    // That connection has ended and left nothing due: it sleeps again.
    EXPECT_TRUE(eventually([&] { return test_support::waits_in_poll_without_timeout(acceptor); })) << "round " << round;
    server.stop();
    EXPECT_TRUE(eventually([&] { return test_support::thread_ids().count(acceptor) == 0; })) << "round " << round;
  }
}

// With every slot taken by a request in progress, a further connection
// waits for one, and is answered 503 naming the limit when none frees up
// within the head's time-out.
TEST_F(WebServerTest, ConnectionsBeyondTheCapAreAnswered503) {
  WebServer::Limits limits;
  limits.max_connections = 2;
  limits.head_timeout = 300ms;
  slow_wait_ = K_PATIENCE;
  build(limits);
  RawConnection slow1(port_), slow2(port_, {.source = "127.0.0.2"});
  slow1.send_all("GET /slow HTTP/1.1\r\n\r\n");
  slow2.send_all("GET /slow HTTP/1.1\r\n\r\n");
  wait_slow_entered(2);
  RawConnection excess(port_, {.source = "127.0.0.3"});
  excess.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
  const RawReply refused = test_support::split_reply(excess.read_all(K_PATIENCE));
  EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.body, "{\"error\":\"server busy: all 2 connections are in use\"}");

  release_slow();
  EXPECT_EQ(test_support::split_reply(slow1.read_all(K_PATIENCE)).status, 200);
  EXPECT_EQ(test_support::split_reply(slow2.read_all(K_PATIENCE)).status, 200);
  EXPECT_TRUE(eventually([&] { return raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n").status == 200; }));
}

// When the table is full, a client that sends its request takes the slot of
// a connection being read, past its first half second: first of those that
// sent nothing, oldest first, then of those whose head or body comes too
// slowly, oldest first. A request being answered is never shed, and a new
// connection that sends nothing waits without shedding any.
TEST_F(WebServerTest, AFullTableShedsTheOldestConnectionThatSentNothingFirst) {
  WebServer::Limits limits;
  limits.max_connections = 4;
  limits.head_timeout = K_PATIENCE;
  slow_wait_ = K_PATIENCE;
  build(limits);
  const auto open = [&](const std::string& source, const std::string& bytes) {
    auto c = std::make_unique<RawConnection>(port_, test_support::ConnectOptions{.source = source});
    c->send_all(bytes);
    return c;
  };
  const auto table_full = [&] { return server_->connection_counts().served == 4; };
  std::vector<std::unique_ptr<RawConnection>> held;
  held.push_back(open("127.0.0.11", "GET /api/packages HTTP/1.1\r\n"));                   // head incomplete
  held.push_back(open("127.0.0.12", "POST /echo/x HTTP/1.1\r\nContent-Length: 100\r\n\r\nb"));  // slow body
  held.push_back(open("127.0.0.13", ""));
  held.push_back(open("127.0.0.14", ""));
  ASSERT_TRUE(eventually(table_full));
  // Each prompt client sheds one; a request that is answered until the end
  // of the test refills its slot, and the connection to go next is named.
  struct Round {
    std::size_t shed;
    const char* reason;
  };
  const Round rounds[] = {{2, "sent no request yet"},
                          {3, "sent no request yet"},
                          {0, "sent no request yet"},
                          {1, "sends its body slower than 1024 bytes a second"}};
  std::vector<std::unique_ptr<RawConnection>> slow;
  int entered = 0;
  for (const Round& round : rounds) {
    RawConnection client(port_, {.source = "127.0.0.1"});
    client.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
    EXPECT_EQ(test_support::split_reply(client.read_all(K_PATIENCE)).status, 200) << round.shed;
    const RawReply shed = test_support::split_reply(held[round.shed]->read_all(K_PATIENCE));
    EXPECT_EQ(shed.status, 503) << round.shed;
    EXPECT_EQ(shed.body, "{\"error\":\"server busy: all 4 connections are in use and this one " +
                             std::string(round.reason) + "\"}");
    held[round.shed]->close();
    for (auto& c : held) EXPECT_EQ(c->unread(), 0) << "only the one named goes";
    slow.push_back(open("127.0.0.20", "GET /slow HTTP/1.1\r\n\r\n"));
    wait_slow_entered(++entered);
    ASSERT_TRUE(eventually(table_full));
  }
  // Four requests being answered: a connection that sends nothing waits,
  // one that sends its request waits as well, and both are served once a
  // slot frees up.
  RawConnection idle(port_, {.source = "127.0.0.21"});
  RawConnection prompt(port_, {.source = "127.0.0.22"});
  prompt.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server_->connection_counts().waiting == 2; }));
  EXPECT_EQ(server_->connection_counts().shed, 0u);
  release_slow();
  EXPECT_EQ(test_support::split_reply(prompt.read_all(K_PATIENCE)).status, 200);
  idle.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test_support::split_reply(idle.read_all(K_PATIENCE)).status, 200);
  for (auto& c : slow) EXPECT_EQ(test_support::split_reply(c->read_all(K_PATIENCE)).status, 200);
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

// The request's time limit is the server's own: a server with the default
// limit, given the same part of a request earlier, is still waiting for the
// rest when the one with the short limit answers.
TEST_F(WebServerTest, RequestPhaseTimesOut) {
  constexpr const char* K_PART = "POST /echo/x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  WebServer patient("127.0.0.1", 0);
  ASSERT_TRUE(patient.start().ok());
  RawConnection earlier(patient.port());
  earlier.send_all(K_PART);
  ASSERT_TRUE(eventually([&] { return patient.connection_counts().served == 1; }));
  WebServer::Limits limits;
  limits.request_timeout = 300ms;
  build(limits);
  RawConnection c(port_);
  c.send_all(K_PART);
  RawReply reply = test_support::split_reply(c.read_all(K_PATIENCE));
  EXPECT_EQ(earlier.unread(), 0);
  EXPECT_FALSE(earlier.closed_by_peer(0ms));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(reply.body, "{\"error\":\"request timed out\"}");
  EXPECT_EQ(handled_.load(), 0) << "a partial request is never dispatched";
}

// The header block must be in within the head time-out; the body may take
// the rest of the request's time.
TEST_F(WebServerTest, TheRequestHeadHasATimeLimitOfItsOwn) {
  WebServer::Limits limits;
  limits.head_timeout = 1h;
  limits.request_timeout = 3h;
  test_support::ManualClock& clock = test_clock();
  build(limits, clock);
  {
    RawConnection c(port_);
    c.send_all("GET /api/packages HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(clock.await_wait_ending_after(clock.now() + 30min));
    clock.advance(1h);
    const RawReply reply = test_support::split_reply(c.read_all(K_PATIENCE));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(reply.body, "{\"error\":\"request timed out\"}");
  }
  {
    RawConnection c(port_);
    c.send_all("POST /echo/x HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    // The reader waits on the request's limit once the head is in (the only
    // wait that ends hours on); past the head's limit it waits on.
    ASSERT_TRUE(clock.await_wait_ending_after(clock.now() + 2h));
    clock.advance(90min);
    ASSERT_TRUE(clock.await_wait_ending_after(clock.now() + 1h));
    c.send_all("body");
    const RawReply reply = test_support::split_reply(c.read_all(K_PATIENCE));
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
  ASSERT_TRUE(eventually([&] { return server_->connection_counts().served == 1; }));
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
  // The reply has begun: its writer is at work on far more than both ends hold.
  ASSERT_TRUE(eventually([&] { return c.unread() > 0; }));
  EXPECT_TRUE(stop_returns([&] { c.close(); }));
  EXPECT_LT(c.read_all().size(), K_BIG_REPLY) << "the reply is cut off";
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
  EXPECT_LT(c.read_all().size(), K_BIG_REPLY) << "the reply is cut off";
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
  EXPECT_TRUE(c.closed_by_peer(K_PATIENCE)) << "the session's socket is shut down";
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

// The status of one whole request sent at once from `source`; -1 when no
// connection could be opened.
int prompt_status(std::uint16_t port, const std::string& source) {
  try {
    RawConnection c(port, {.source = source});
    c.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
    return test_support::split_reply(c.read_all(K_PATIENCE)).status;
  } catch (const std::runtime_error&) {
    return -1;
  }
}

// The statuses of `count` such requests, from `sources` in turn, ten
// clients at a time, with how many of each.
std::map<int, int> prompt_statuses(std::uint16_t port, const std::vector<std::string>& sources, int count) {
  std::mutex mutex;
  std::map<int, int> statuses;
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 10; ++t) {
    clients.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        const int status = prompt_status(port, sources[static_cast<std::size_t>(i) % sources.size()]);
        std::lock_guard<std::mutex> lock(mutex);
        ++statuses[status];
      }
    });
  }
  for (auto& t : clients) t.join();
  return statuses;
}

// Once each of the crowd's `size` connections is open again (served or
// waiting, none being shed), so that every reply to one closed has been
// taken: the statuses of those replies, with how many of each.
std::map<int, int> crowd_statuses(const WebServer& server, const ConnectionCrowd& crowd, std::size_t size) {
  const bool settled = eventually([&] {
    const Admission::Counts counts = server.connection_counts();
    return counts.served + counts.waiting == size && counts.shed == 0;
  });
  return settled ? crowd.statuses() : std::map<int, int>{{-1, 0}};
}

// Statuses that are all 503, as many as at least one.
bool only_503s(const std::map<int, int>& statuses) { return statuses.size() == 1 && statuses.count(503) != 0; }

// 300 addresses keep an idle connection each, opened again as soon as the
// server closes it, while prompt clients shed them one after another: every
// prompt client is served, every idle connection shed is answered 503 (none
// is taken for an empty request), the counts match the connections open,
// and once the crowd has gone they are back at zero and a request is served.
TEST_F(WebServerTest, AfterAChurnTheCountsReturnToZeroAndARequestIsServed) {
  WebServer::Limits limits;
  limits.head_timeout = K_PATIENCE;
  build(limits);
  constexpr long K_CHURN = 1000;
  {
    ConnectionCrowd crowd(port_, {.sources = loopback_addresses("127.0.1.2", 300)});
    int prompt = 0, served = 0;
    const auto deadline = std::chrono::steady_clock::now() + K_PATIENCE;
    while (crowd.closed() < K_CHURN && std::chrono::steady_clock::now() < deadline) {
      ++prompt;
      served += prompt_status(port_, "127.0.0.1") == 200;
    }
    EXPECT_EQ(served, prompt);
    ASSERT_GE(crowd.closed(), K_CHURN);
    const std::map<int, int> statuses = crowd_statuses(*server_, crowd, 300);
    EXPECT_TRUE(only_503s(statuses)) << testing::PrintToString(statuses);
    const Admission::Counts counts = server_->connection_counts();
    EXPECT_EQ(counts.served, 256u) << "the table is full again";
    EXPECT_EQ(counts.waiting, 44u);
  }
  EXPECT_TRUE(eventually([&] { return server_->connection_counts() == Admission::Counts{}; }));
  EXPECT_EQ(raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n").status, 200);
}

// With 300 addresses holding one idle connection each (the table full, the
// rest waiting), prompt clients of the lowest address and of a high one
// alike are served, in the place of idle connections.
TEST_F(WebServerTest, PromptClientsAreServedBesideAnIdleCrowd) {
  WebServer::Limits limits;
  limits.head_timeout = K_PATIENCE;
  build(limits);
  ConnectionCrowd crowd(port_, {.sources = loopback_addresses("127.0.1.2", 300)});
  ASSERT_TRUE(eventually([&] {
    const Admission::Counts counts = server_->connection_counts();
    return counts.served == 256 && counts.waiting == 44;
  }));
  EXPECT_EQ(prompt_statuses(port_, {"127.0.0.1", "127.0.0.250"}, 100), (std::map<int, int>{{200, 100}}));
  const std::map<int, int> statuses = crowd_statuses(*server_, crowd, 300);
  EXPECT_TRUE(only_503s(statuses)) << testing::PrintToString(statuses);
}

// Eight addresses fill the table with requests whose bodies stop after
// their first byte, and send them again when shed: prompt clients of
// another address are served, each in the place of one of those.
TEST_F(WebServerTest, SlowBodiesMakeRoomForPromptClients) {
  ConnectionCrowd crowd(port_, {.sources = loopback_addresses("127.0.3.1", 8),
                                .per_source = 32,
                                .opening = "POST /echo/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\nx"});
  ASSERT_TRUE(eventually([&] { return server_->connection_counts().served == 256; }));
  EXPECT_EQ(prompt_statuses(port_, {"127.0.0.1"}, 100), (std::map<int, int>{{200, 100}}));
  const std::map<int, int> statuses = crowd_statuses(*server_, crowd, 256);
  EXPECT_TRUE(only_503s(statuses)) << testing::PrintToString(statuses);
  EXPECT_EQ(handled_.load(), 0) << "no slow body was dispatched";
}

// 32 idle connections of 127.0.0.1 hold its whole share, as idle streams
// through the tunnel do: each request of the address sent at once takes the
// slot of an idle one, which is answered 503.
TEST_F(WebServerTest, APromptRequestTakesTheSlotOfAnIdleOneOfItsAddress) {
  WebServer::Limits limits;
  limits.head_timeout = K_PATIENCE;
  build(limits);
  ConnectionCrowd crowd(port_, {.sources = {"127.0.0.1"}, .per_source = 32});
  ASSERT_TRUE(eventually([&] { return server_->connection_counts().served == 32; }));
  EXPECT_EQ(prompt_statuses(port_, {"127.0.0.1"}, 100), (std::map<int, int>{{200, 100}}));
  const std::map<int, int> statuses = crowd_statuses(*server_, crowd, 32);
  EXPECT_TRUE(only_503s(statuses)) << testing::PrintToString(statuses);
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
  std::map<int, int> statuses;
  std::string first_refusal;
  for (auto& c : burst) {
    const auto reply = test_support::split_reply(c->read_all(K_PATIENCE));
    ++statuses[reply.status];
    if (reply.status != 200 && first_refusal.empty()) first_refusal = reply.body;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 256}})) << first_refusal;
}

// A peer has its share of connections served at once; its further ones wait
// for a slot of its own (a few of them), and are answered 503 when the
// head's time-out passes first (the wait is not the client's slowness) and
// beyond the waiting cap.
TEST_F(WebServerTest, ConnectionsBeyondAPeersShareWaitForItsSlot) {
  WebServer::Limits limits;
  limits.max_connections_per_peer = 2;
  limits.max_waiting = 1;
  limits.head_timeout = K_PATIENCE;
  slow_wait_ = K_PATIENCE;
  build(limits);
  const std::string slow = "GET /slow HTTP/1.1\r\n\r\n";
  const std::string request = "GET /api/packages HTTP/1.1\r\n\r\n";
  RawConnection first(port_), second(port_);
  first.send_all(slow);
  second.send_all(slow);
  wait_slow_entered(2);

  RawConnection waits(port_);
  waits.send_all(request);
  RawConnection excess(port_);
  excess.send_all(request);
  const RawReply refused = test_support::split_reply(excess.read_all(K_PATIENCE));
  EXPECT_EQ(refused.status, 503) << "beyond the waiting cap";
  EXPECT_NE(refused.body.find("wait for their turn"), std::string::npos) << refused.body;
  RawConnection other(port_, {.source = "127.0.0.2"});
  other.send_all(request);
  EXPECT_EQ(test_support::split_reply(other.read_all()).status, 200) << "another peer is served at once";

  release_slow();
  EXPECT_EQ(test_support::split_reply(first.read_all(K_PATIENCE)).status, 200);
  EXPECT_EQ(test_support::split_reply(waits.read_all(K_PATIENCE)).status, 200) << "served once a slot is free";
  EXPECT_EQ(test_support::split_reply(second.read_all(K_PATIENCE)).status, 200);

  limits.head_timeout = 300ms;
  build(limits);
  hold_slow();
  RawConnection third(port_), fourth(port_);
  third.send_all(slow);
  fourth.send_all(slow);
  wait_slow_entered(4);
  RawConnection expires(port_);
  expires.send_all(request);
  const RawReply timed_out = test_support::split_reply(expires.read_all(K_PATIENCE));
  EXPECT_EQ(timed_out.status_line, "HTTP/1.1 503 Service Unavailable") << "when its head time-out passes";
  EXPECT_EQ(timed_out.body, "{\"error\":\"server busy: all 2 connections of this address are in use\"}");
  release_slow();
}

// WebSocket sessions hold no HTTP slot: with as many sessions open as an
// address may have, the address's requests are still served. Sessions are
// bounded per address and in all; one beyond is answered 503 naming the
// limit, and a session that ends makes room again.
TEST_F(WebServerTest, WebSocketSessionsHaveBoundsOfTheirOwn) {
  WebServer::Limits limits;
  limits.max_connections = 4;
  limits.max_connections_per_peer = 2;
  limits.max_websockets_per_peer = 3;
  limits.max_websockets = 4;
  build(limits);
  const std::string session = "GET /ws/a HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<RawConnection>(port_));
    sessions.back()->send_all(session);
  }
  ASSERT_TRUE(eventually([&] { return ws_handled_.load() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n").status, 200) << "HTTP beside sessions";
  }

  const auto refusal = [&](const std::string& source) {
    RawConnection c(port_, {.source = source});
    c.send_all(session);
    return test_support::split_reply(c.read_all(K_PATIENCE));
  };
  RawReply per_address = refusal("127.0.0.1");
  EXPECT_EQ(per_address.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(per_address.body, "{\"error\":\"too many WebSocket sessions: at most 3 per address\"}");

  sessions.push_back(std::make_unique<RawConnection>(port_, test_support::ConnectOptions{.source = "127.0.0.2"}));
  sessions.back()->send_all(session);
  ASSERT_TRUE(eventually([&] { return ws_handled_.load() == 4; }));
  RawReply in_all = refusal("127.0.0.2");
  EXPECT_EQ(in_all.status, 503);
  EXPECT_EQ(in_all.body, "{\"error\":\"too many WebSocket sessions: at most 4 in all\"}");
  EXPECT_EQ(ws_handled_.load(), 4) << "a refused upgrade reaches no handler";

  sessions.front()->send_all("x");
  EXPECT_EQ(sessions.front()->read_all(K_PATIENCE), "ws a:x");
  ASSERT_TRUE(eventually([&] {
    RawConnection c(port_, {.source = "127.0.0.2"});
    c.send_all(session);
    if (test_support::split_reply(c.read_all(100ms)).status == 503) return false;
    return ws_handled_.load() == 5;
  }));
}

// A session whose client has closed it no longer counts against the bounds
// while its handler still ends it (a terminal whose shell is being ended),
// so that the client's next session is admitted: a client that keeps under
// the bounds as it sees them is never refused.
TEST_F(WebServerTest, ASessionItsClientClosedMakesRoomWhileItsHandlerEnds) {
  WebServer::Limits limits;
  limits.max_websockets_per_peer = 2;
  limits.max_websockets = 3;
  build(limits);
  hold_slow();
  const std::string session = "GET /ws-ending HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
  // What the server first says on a new session: "admitted", or its refusal.
  const auto open = [&](const std::string& source) {
    auto c = std::make_unique<RawConnection>(port_, test_support::ConnectOptions{.source = source});
    c->send_all(session);
    std::string said;
    char buf[256];
    while (said.find("admitted") == std::string::npos && said.find("}") == std::string::npos) {
      const ssize_t n = ::recv(c->fd(), buf, sizeof(buf), 0);
      if (n < 1) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    return std::make_pair(std::move(c), said);
  };
  const auto ending = [&](int count) {
    std::unique_lock<std::mutex> lock(slow_mutex_);
    return slow_cv_.wait_for(lock, K_PATIENCE, [&] { return ws_ending_ == count; });
  };
  auto a = open("127.0.0.1");
  auto b = open("127.0.0.1");
  ASSERT_EQ(a.second, "admitted");
  ASSERT_EQ(b.second, "admitted");
  EXPECT_NE(open("127.0.0.1").second.find("at most 2 per address"), std::string::npos);

  // Closed by its client, and by the server in reply: room at once.
  a.first.reset();
  ASSERT_TRUE(ending(1));
  auto c = open("127.0.0.1");
  EXPECT_EQ(c.second, "admitted");
  auto d = open("127.0.0.2");
  EXPECT_EQ(d.second, "admitted");
  EXPECT_NE(open("127.0.0.2").second.find("at most 3 in all"), std::string::npos);
  d.first.reset();
  ASSERT_TRUE(ending(2));
  EXPECT_EQ(open("127.0.0.2").second, "admitted");
  EXPECT_EQ(server_->connection_counts().websockets, 3u);

  release_slow();
  b.first.reset();
  c.first.reset();
  EXPECT_TRUE(eventually([&] { return server_->connection_counts().websockets == 0; }));
}

TEST_F(WebServerTest, WebSocketRouteGetsTheSocketWithoutTheRequestTimeout) {
  WebServer::Limits limits;
  limits.request_timeout = 1h;
  test_support::ManualClock& clock = test_clock();
  build(limits, clock);
  RawConnection c(port_);
  c.send_all("GET /ws/abc HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return ws_handled_.load() == 1; }));
  clock.advance(2h);  // past the request phase's limit
  c.send_all("late");
  EXPECT_EQ(c.read_all(), "ws abc:late");
  EXPECT_EQ(ws_handled_.load(), 1);

  // A WebSocket handler that throws leaves the server serving.
  raw_request(port_, "GET /ws/throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(raw_request(port_, "GET /api/packages HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(ws_handled_.load(), 2);
}

// A server that trusts one registry address and one tunnel address, as the
// daemon trusts registry_url and advertise_addr, and tunnel_addr's host.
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
    server_->set_trusted_addresses([] {
      return rurarezivud::TrustedAddresses{.web = {"https://Registry.example:8443/api"},
                                           .hosts = {"tunnel.example:9000"}};
    });
    ASSERT_TRUE(server_->start().ok());
    port_ = server_->port();
  }
};

// Which pages may drive the server and under which Host any request is
// answered: the dashboard opened by IP address, localhost and the machine's
// name, and the page of the central server's proxy, keep working; another
// port of this machine, another site and a rebound name do not.
TEST_F(BrowserRequestTest, OriginAndHostDecideBeforeAnyHandler) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  const std::string machine = name;
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const std::string cross = "{\"error\":\"cross-origin request refused\"}";
  struct Case {
    const char* what;
    std::string request_line;
    std::string host;    // empty: no Host header
    std::string origin;  // empty: no Origin header
    int status;
  };
  const Case cases[] = {
      {"dashboard by IP address", "POST /echo/x", self, "http://" + self, 200},
      {"dashboard by IP address, WebSocket", "GET /ws", self, "http://" + self, 101},
      {"dashboard by IPv6 address", "POST /echo/x", "[::1]:7080", "http://[::1]:7080", 200},
      {"dashboard by localhost", "POST /echo/x", "LocalHost:7080", "http://localhost:7080", 200},
      {"dashboard by localhost, WebSocket", "GET /ws", "localhost:7080", "http://localhost:7080", 101},
      {"dashboard by the machine's name", "POST /echo/x", machine + ":7080", "http://" + machine + ":7080", 200},
      {"dashboard by the machine's name, WebSocket", "GET /ws", machine + ":7080", "http://" + machine + ":7080", 101},
      {"dashboard on port 80", "POST /echo/x", "127.0.0.1", "http://127.0.0.1:80", 200},
      {"proxied page, Host passed on", "POST /echo/x", "registry.example:8443", "https://registry.example:8443", 200},
      {"proxied page, Host rewritten", "POST /echo/x", "127.0.0.1:7080", "https://registry.example:8443", 200},
      {"proxied terminal", "GET /ws", "tunnel.example", "https://REGISTRY.example:8443", 101},
      {"another port of this machine", "POST /echo/x", self, "http://127.0.0.1:8000", 403},
      {"another port of this machine, WebSocket", "GET /ws", self, "http://127.0.0.1:8000", 403},
      {"this port over https", "POST /echo/x", self, "https://" + self, 403},
      {"the registry on another port", "POST /echo/x", self, "https://registry.example", 403},
      {"a page on the tunnel host", "POST /echo/x", self, "http://tunnel.example:9000", 403},
      {"another site", "POST /echo/x", self, "http://evil.example", 403},
      {"another site, WebSocket", "GET /ws", self, "http://evil.example", 403},
      {"another site reads", "GET /echo/x", self, "http://evil.example", 200},
      {"rebound name", "POST /echo/x", "evil.example:7080", "http://evil.example:7080", 403},
      {"rebound name, WebSocket", "GET /ws", "evil.example:7080", "http://evil.example:7080", 403},
      {"rebound name reads", "GET /echo/x", "evil.example:7080", "http://evil.example:7080", 403},
      {"rebound name reads, no Origin", "GET /echo/x", "Evil.Example", "", 403},
      {"name ending in localhost", "GET /echo/x", "evil-localhost:7080", "", 403},
      {"a script naming the device", "POST /echo/x", "10.0.0.5:7080", "", 200},
      {"no Host at all", "POST /echo/x", "", "", 200},
  };
  int posts = 0, sessions = 0;
  for (const Case& c : cases) {
    std::string head = c.request_line + " HTTP/1.1\r\n";
    if (!c.host.empty()) head += "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    const bool ws = c.request_line == "GET /ws";
    const RawReply reply = raw_request(port_, head + "\r\n");
    if (ws && c.status == 101) {
      // The handler got the socket and closed it: no HTTP reply.
      EXPECT_EQ(reply.raw, "") << c.what;
      ++sessions;
      EXPECT_TRUE(eventually([&] { return ws_handled_.load() == sessions; })) << c.what;
      continue;
    }
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 200 && c.request_line.starts_with("POST")) ++posts;
    if (c.status != 403) continue;
    const std::string error = Value::parse(reply.body).at("error").as_string("");
    std::string host = c.host.substr(0, c.host.find(':'));
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (host == "127.0.0.1") {
      EXPECT_EQ(reply.body, cross) << c.what;
    } else {
      EXPECT_NE(error.find("\"" + host + "\""), std::string::npos) << c.what << ": " << error;
      EXPECT_NE(error.find("advertise_addr"), std::string::npos) << c.what << ": " << error;
    }
  }
  EXPECT_EQ(handled_.load(), posts) << "a refused request reaches no handler";
  EXPECT_EQ(ws_handled_.load(), sessions);

  // What a page of another port of this machine sends: a text/plain form
  // POST and a no-cors fetch, as curl sends them.
  EXPECT_EQ(run_capture("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: text/plain' "
                        "-H 'Origin: http://127.0.0.1:8000' --data 'x' " + url("/echo/x")), "403");
  EXPECT_EQ(run_capture("curl -s -o /dev/null -w '%{http_code}' -X POST " + url("/echo/x")), "200");
  EXPECT_EQ(run_capture("curl -s -o /dev/null -w '%{http_code}' -H 'Host: rebind.example' " + url("/echo/x")), "403");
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
  ASSERT_TRUE(s.start().ok());
  EXPECT_EQ(raw_request(s.port(), "GET /r/x/channels HTTP/1.1\r\n\r\n").body, "\"channels\"");
  EXPECT_EQ(raw_request(s.port(), "GET /r/x/beta HTTP/1.1\r\n\r\n").body, "\"beta\"");
}

}  // namespace
