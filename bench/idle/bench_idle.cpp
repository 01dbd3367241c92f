// The daemon's wake-ups while it has nothing to do: started with its
// defaults and nothing installed, once it answers HTTP (GET /api/self) and
// the connection thread of that answer has ended, the context switches of
// all its threads, voluntary and involuntary, over 10 s.
// Goal: at most 5 wake-ups a second.
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/idle/bench_idle
#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "RurarEzivudApp/web/web_server.h"
#include "bench/support/bench_support.h"
#include "tests/support/thread_wakeups.h"

namespace {

using namespace std::chrono_literals;

constexpr double kGoalPerSecond = 5;
constexpr auto kWindow = 10s;
// A connection thread waits this long for a further connection before it
// ends; the wake-up that ends it belongs to the start, not to idling.
constexpr auto kSettle = rurarezivud::WebServer::K_IDLE_THREAD_KEEP + 1s;

double g_per_second = -1;

void BM_IdleWakeupsPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t daemon = bench_support::spawn_daemon(DAEMON_EXECUTABLE);
    const bool up = bench_support::wait_for(
        [] { return bench_support::http_status(7080, "GET", "/api/self") == "HTTP/1.1 200 OK"; }, 60s,
        std::chrono::milliseconds(20));
    if (!up) {
      bench_support::stop_daemon(daemon);
      state.SkipWithError("the daemon did not answer");
      break;
    }
    std::this_thread::sleep_for(kSettle);
    const long before = test_support::process_context_switches(daemon);
    std::this_thread::sleep_for(kWindow);
    const long after = test_support::process_context_switches(daemon);
    bench_support::stop_daemon(daemon);
    g_per_second = double(after - before) / std::chrono::duration<double>(kWindow).count();
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    state.counters["wakeups_per_s"] = g_per_second;
  }
}

}  // namespace

BENCHMARK(BM_IdleWakeupsPerSecond)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_per_second >= 0) {
    std::printf("idle wake-ups of the daemon: %.1f per second, goal <= %.0f, ratio %.2f (goal <= 1)\n",
                g_per_second, kGoalPerSecond, g_per_second / kGoalPerSecond);
  }
  benchmark::Shutdown();
  return 0;
}
