// Prompt clients beside connections that would keep them out: 100 requests
// from 127.0.0.1, one after another, each sent whole on a connection of its
// own, to the web server with its default limits while
//   idle crowd:  300 addresses (127.0.1.2 on) hold one idle connection each;
//   slow bodies: 8 addresses hold 32 connections each, a POST declaring
//                100000 bytes of body that sends one byte every 2 s;
//   own idle:    127.0.0.1 itself holds 32 idle connections;
// each connection of those opened again as soon as the server closes it.
// Prints how many were served and the median, p90 and largest time from
// connect to the whole reply. Then the churn: the idle crowd while prompt
// clients shed 1000 of its connections, after which the crowd goes; prints
// what the server holds then and the first request's status.
// Goal: 100 of 100 served and a median under a second in each; after the
// churn nothing held and the request served.
// Loopback only (source addresses in 127.0.0.0/8):
//   build/bench/web/bench_admission
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_support.h"
#include "RurarEzivudApp/web/web_server.h"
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
  double median_ms = 0, p90_ms = 0, max_ms = 0;
};
std::vector<Figures> g_figures;
std::string g_churn_result;

void serve_routes(WebServer& server) {
  server.route("GET", "/api/packages", [](const HttpRequest&) { return HttpResponse::json("[]"); });
  server.route("POST", "/echo", [](const HttpRequest& r) { return HttpResponse::json(std::to_string(r.body.size())); });
}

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
  if (!server->start().empty()) {
    state.SkipWithError("the server did not start");
    return nullptr;
  }
  return server;
}

void run_scenario(benchmark::State& state, const std::string& name, ConnectionCrowd::Options crowd_options,
                  std::size_t held) {
  for (auto _ : state) {
    const std::unique_ptr<WebServer> started = started_server(state);
    if (!started) return;
    WebServer& server = *started;
    ConnectionCrowd crowd(server.port(), crowd_options);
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
      f.served += prompt(server.port(), ms) == 200;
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

void BM_IdleCrowd(benchmark::State& state) {
  run_scenario(state, "idle crowd", {.sources = test_support::loopback_addresses("127.0.1.2", 300)}, 256);
}

void BM_SlowBodies(benchmark::State& state) {
  run_scenario(state, "slow bodies",
               {.sources = test_support::loopback_addresses("127.0.3.1", 8),
                .per_source = 32,
                .opening = "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\nx",
                .trickle_every = 2s},
               256);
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
BENCHMARK(BM_AfterChurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("%-12s %8s %10s %10s %10s %s\n", "scenario", "served", "median ms", "p90 ms", "max ms", "goal");
  for (const Figures& f : g_figures) {
    const bool met = f.served == K_PROMPT_CLIENTS && f.median_ms < 1000;
    std::printf("%-12s %4d/%-3d %10.1f %10.1f %10.1f %s\n", f.scenario.c_str(), f.served, K_PROMPT_CLIENTS, f.median_ms,
                f.p90_ms, f.max_ms, met ? "met" : "missed");
  }
  if (!g_churn_result.empty()) std::printf("%s\n", g_churn_result.c_str());
  benchmark::Shutdown();
  return 0;
}
