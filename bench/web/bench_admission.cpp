// Prompt clients beside connections that would keep them out: 100 requests
// from 127.0.0.1, one after another, each sent whole on a connection of its
// own, to the web server with its default limits while
//   idle crowd:  300 addresses (127.0.1.2 on) hold one idle connection each;
//   slow bodies: 8 addresses hold 32 connections each, a POST declaring
//                100000 bytes of body that sends one byte every 2 s;
//   own idle:    127.0.0.1 itself holds 32 idle connections;
//   all crowds:  the idle crowd, the slow bodies and 4 addresses (127.0.5.1
//                on) each keeping 16 terminal WebSockets open, as many as
//                an address may, each closed after 300 ms and opened again,
//                beside two busy loops;
// each connection of those opened again as soon as the server closes it.
// Prints how many were served, how many within a second, and the median,
// p90 and largest time from connect to the whole reply; for all crowds also
// how many of the WebSocket handshakes were refused. Then the churn: the
// idle crowd while prompt clients shed 1000 of its connections, after which
// the crowd goes; prints what the server holds then and the first request's
// status.
// Goal: 100 of 100 served within a second in each, no handshake under the
// bounds refused; after the churn nothing held and the request served.
// Loopback only (source addresses in 127.0.0.0/8):
//   build/bench/web/bench_admission
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_support.h"
#include "RurarEzivudApp/console/console_ws.h"
#include "RurarEzivudApp/web/web_server.h"
#include "platform/mutex.h"
#include "tests/RurarEzivudApp/web/connection_crowd.h"
#include "tests/support/http_test_client.h"

namespace {

using namespace std::chrono_literals;
using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::WebServer;
using test_support::ConnectionCrowd;

constexpr int K_PROMPT_CLIENTS = 100;
constexpr auto K_PATIENCE = 60s;

struct Figures {
  std::string scenario;
  int served = 0;
  int within_second = 0;
  double median_ms = 0, p90_ms = 0, max_ms = 0;
};
std::vector<Figures> g_figures;
std::string g_churn_result;
std::string g_websocket_result;

void serve_routes(WebServer& server) {
  server.route("GET", "/api/packages", [](const HttpRequest&) { return HttpResponse::json("[]"); });
  server.route("POST", "/echo", [](const HttpRequest& r) { return HttpResponse::json(std::to_string(r.body.size())); });
  server.route_ws("GET", "/api/console/ws", rurarezivud::handle_console_ws);
}

// The handshakes of a crowd and the refused ones. Kept apart from the crowd,
// so that the crowd ends with its scenario, before the server does, and no
// connection made while the server is torn down is counted.
class HandshakeTally {
 public:
  long handshakes() const { return handshakes_.load(); }
  long refused() const { return refused_.load(); }
  // The refusals by the text the server gave ("closed" or "reset" for none),
  // with their counts.
  std::map<std::string, int> refusals() const {
    platform::MutexLock lock(refusals_mutex_);
    return refusals_;
  }
  void answered() { ++handshakes_; }
  void refused(const std::string& text) {
    ++handshakes_;
    ++refused_;
    platform::MutexLock lock(refusals_mutex_);
    ++refusals_[text];
  }

 private:
  std::atomic<long> handshakes_{0};
  std::atomic<long> refused_{0};
  mutable platform::Mutex refusals_mutex_;
  std::map<std::string, int> refusals_ GUARDED_BY(refusals_mutex_);
};

// Terminal WebSockets kept open from each of `sources`, `per_source` at a
// time, each closed by the client `life` after its upgrade and opened again
// at once; counts the handshakes and the refused ones in `tally`.
class WebSocketCrowd {
 public:
  WebSocketCrowd(std::uint16_t port, std::vector<std::string> sources, int per_source, std::chrono::milliseconds life,
                 std::shared_ptr<HandshakeTally> tally)
      : port_(port), life_(life), tally_(std::move(tally)) {
    for (int i = 0; i < per_source; ++i) {
      for (const std::string& source : sources) {
        Slot slot;
        slot.source = source;
        slots_.push_back(std::move(slot));
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~WebSocketCrowd() {
    stopping_ = true;
    thread_.join();
  }
 private:
  struct Slot {
    std::string source;
    std::unique_ptr<test_support::RawConnection> connection;
    std::string head;
    bool open = false;
    std::chrono::steady_clock::time_point close_at;
  };

  void start(Slot& slot) {
    slot.head.clear();
    slot.open = false;
    try {
      slot.connection =
          std::make_unique<test_support::RawConnection>(port_, test_support::ConnectOptions{.source = slot.source});
      slot.connection->send_all("GET /api/console/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    } catch (const std::runtime_error&) {
      slot.connection.reset();
    }
  }

  void run() {
    for (Slot& slot : slots_) start(slot);
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.clear();
      for (const Slot& slot : slots_) polled.push_back(pollfd{slot.connection ? slot.connection->fd() : -1, POLLIN, 0});
      ::poll(polled.data(), polled.size(), 20);
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (!slot.connection) {
          start(slot);
          continue;
        }
        if (slot.open && now >= slot.close_at) {
          start(slot);  // closes the session first
          continue;
        }
        if (polled[i].revents == 0) continue;
        char buf[8192];
        const ssize_t n = ::recv(slot.connection->fd(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 1) {
          if (!slot.open) tally_->refused(!slot.head.empty() ? slot.head : n == 0 ? "closed" : "reset");
          start(slot);
          continue;
        }
        if (slot.open) continue;  // the shell's output
        slot.head.append(buf, static_cast<std::size_t>(n));
        if (slot.head.find("\r\n\r\n") == std::string::npos) continue;
        if (slot.head.rfind("HTTP/1.1 101 ", 0) == 0) {
          tally_->answered();
          slot.open = true;
          slot.close_at = now + life_;
        } else {
          // The reply's body follows its head in the same segment.
          tally_->refused(slot.head.substr(slot.head.find("\r\n\r\n") + 4));
          start(slot);
        }
      }
    }
  }

  const std::uint16_t port_;
  const std::chrono::milliseconds life_;
  const std::shared_ptr<HandshakeTally> tally_;
  std::vector<Slot> slots_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Threads that keep cores busy, as other work on a loaded machine does.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        unsigned long spins = 0;
        while (!stopping_.load(std::memory_order_relaxed)) ++spins;
        sink_ += spins;
      });
    }
  }
  ~BusyLoops() {
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned long> sink_{0};
  std::vector<std::thread> threads_;
};

// Status of one prompt request, and how long it took.
int prompt(std::uint16_t port, double& ms) {
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  try {
    test_support::RawConnection c(port, {.source = "127.0.0.1"});
    c.send_all("GET /api/packages HTTP/1.1\r\n\r\n");
    status = test_support::split_reply(c.read_all(K_PATIENCE)).status;
  } catch (const std::runtime_error&) {
  }
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return status;
}

// A server with the benchmark's routes on a free loopback port; null, with
// the benchmark marked failed, when it does not start.
std::unique_ptr<WebServer> started_server(benchmark::State& state) {
  auto server = std::make_unique<WebServer>("127.0.0.1", 0);
  serve_routes(*server);
  if (!server->start().ok()) {
    state.SkipWithError("the server did not start");
    return nullptr;
  }
  return server;
}

// The prompt clients' figures while `crowds` (started once the server is)
// hold the server, once it serves `held` connections.
void run_scenario(benchmark::State& state, const std::string& name,
                  const std::function<std::vector<std::shared_ptr<void>>(std::uint16_t)>& crowds, std::size_t held) {
  for (auto _ : state) {
    const std::unique_ptr<WebServer> started = started_server(state);
    if (!started) return;
    WebServer& server = *started;
    const std::vector<std::shared_ptr<void>> running = crowds(server.port());
    if (!bench_support::wait_for([&] { return server.connection_counts().served >= held; }, K_PATIENCE, 10ms)) {
      state.SkipWithError("the crowd did not fill the table");
      return;
    }
    Figures f;
    f.scenario = name;
    std::vector<double> times;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < K_PROMPT_CLIENTS; ++i) {
      double ms = 0;
      const bool served = prompt(server.port(), ms) == 200;
      f.served += served;
      f.within_second += served && ms < 1000;
      times.push_back(ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::sort(times.begin(), times.end());
    f.median_ms = times[times.size() / 2];
    f.p90_ms = times[times.size() * 9 / 10];
    f.max_ms = times.back();
    state.counters["served"] = f.served;
    state.counters["median_ms"] = f.median_ms;
    g_figures.push_back(f);
  }
}

void run_scenario(benchmark::State& state, const std::string& name, ConnectionCrowd::Options crowd_options,
                  std::size_t held) {
  run_scenario(
      state, name,
      [&](std::uint16_t port) {
        return std::vector<std::shared_ptr<void>>{std::make_shared<ConnectionCrowd>(port, crowd_options)};
      },
      held);
}

const ConnectionCrowd::Options K_IDLE_CROWD{.sources = test_support::loopback_addresses("127.0.1.2", 300)};
const ConnectionCrowd::Options K_SLOW_BODIES{.sources = test_support::loopback_addresses("127.0.3.1", 8),
                                              .per_source = 32,
                                              .opening = "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\nx",
                                              .trickle_every = 2s};

void BM_IdleCrowd(benchmark::State& state) { run_scenario(state, "idle crowd", K_IDLE_CROWD, 256); }

void BM_SlowBodies(benchmark::State& state) { run_scenario(state, "slow bodies", K_SLOW_BODIES, 256); }

void BM_AllCrowds(benchmark::State& state) {
  const auto websockets = std::make_shared<HandshakeTally>();
  run_scenario(
      state, "all crowds",
      [&](std::uint16_t port) {
        return std::vector<std::shared_ptr<void>>{
            std::make_shared<BusyLoops>(2), std::make_shared<ConnectionCrowd>(port, K_IDLE_CROWD),
            std::make_shared<ConnectionCrowd>(port, K_SLOW_BODIES),
            std::make_shared<WebSocketCrowd>(port, test_support::loopback_addresses("127.0.5.1", 4),
                                             static_cast<int>(WebServer::Limits{}.max_websockets_per_peer), 300ms,
                                             websockets)};
      },
      256);
  if (state.error_occurred()) return;
  char line[160];
  std::snprintf(line, sizeof(line), "all crowds: %ld of %ld terminal WebSocket handshakes refused under the bounds",
                websockets->refused(), websockets->handshakes());
  g_websocket_result = line;
  for (const auto& [text, count] : websockets->refusals()) {
    g_websocket_result += "\n  " + std::to_string(count) + "x " + text;
  }
}

void BM_OwnIdle(benchmark::State& state) {
  run_scenario(state, "own idle", {.sources = {"127.0.0.1"}, .per_source = 32}, 32);
}

void BM_AfterChurn(benchmark::State& state) {
  for (auto _ : state) {
    const std::unique_ptr<WebServer> started = started_server(state);
    if (!started) return;
    WebServer& server = *started;
    const auto start = std::chrono::steady_clock::now();
    int prompts = 0, served = 0;
    {
      ConnectionCrowd crowd(server.port(), {.sources = test_support::loopback_addresses("127.0.1.2", 300)});
      while (crowd.closed() < 1000 && std::chrono::steady_clock::now() - start < K_PATIENCE) {
        double ms = 0;
        ++prompts;
        served += prompt(server.port(), ms) == 200;
      }
    }
    const bool empty = bench_support::wait_for(
        [&] { return server.connection_counts() == rurarezivud::Admission::Counts{}; }, K_PATIENCE, 10ms);
    double ms = 0;
    const int status = prompt(server.port(), ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const rurarezivud::Admission::Counts c = server.connection_counts();
    char line[256];
    std::snprintf(line, sizeof(line),
                  "after the churn (%d of %d prompt clients served): held %zu served, %zu shed, %zu waiting, %zu "
                  "lingering (%s); next request %d",
                  served, prompts, c.served, c.shed, c.waiting, c.lingering, empty ? "none left" : "NOT EMPTY",
                  status);
    g_churn_result = line;
  }
}

}  // namespace

BENCHMARK(BM_IdleCrowd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SlowBodies)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_OwnIdle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AllCrowds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AfterChurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("%-12s %8s %9s %10s %10s %10s %s\n", "scenario", "served", "within 1s", "median ms", "p90 ms", "max ms",
              "goal");
  for (const Figures& f : g_figures) {
    const bool met = f.within_second == K_PROMPT_CLIENTS;
    std::printf("%-12s %4d/%-3d %5d/%-3d %10.1f %10.1f %10.1f %s\n", f.scenario.c_str(), f.served, K_PROMPT_CLIENTS,
                f.within_second, K_PROMPT_CLIENTS, f.median_ms, f.p90_ms, f.max_ms, met ? "met" : "missed");
  }
  if (!g_websocket_result.empty()) std::printf("%s\n", g_websocket_result.c_str());
  if (!g_churn_result.empty()) std::printf("%s\n", g_churn_result.c_str());
  benchmark::Shutdown();
  return 0;
}
