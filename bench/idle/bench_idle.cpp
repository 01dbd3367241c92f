// The daemon's wake-ups while it has nothing to do: started with its
// defaults and nothing installed, once it answers HTTP (GET /api/self) and
// the connection thread of that answer has ended, the context switches of
// all its threads, voluntary and involuntary, over 5 windows of 2 s;
// printed as median (min-max) of the windows' rates against the goal.
// Goal: at most 5 wake-ups a second.
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/idle/bench_idle
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "RurarEzivudApp/web/web_server.h"
#include "bench/support/bench_support.h"
#include "tests/support/thread_wakeups.h"

namespace {

using namespace std::chrono_literals;

constexpr double K_GOAL_PER_SECOND = 5;
constexpr int K_WINDOWS = 5;
constexpr auto K_WINDOW = 2s;
// A connection thread waits this long for a further connection before it
// ends; the wake-up that ends it belongs to the start, not to idling.
constexpr auto K_SETTLE = rurarezivud::WebServer::K_IDLE_THREAD_KEEP + 1s;

}  // namespace

int main() {
  const pid_t daemon = bench_support::spawn_daemon(DAEMON_EXECUTABLE);
  const bool up = bench_support::wait_for(
      [] { return bench_support::http_status(7080, "GET", "/api/self") == "HTTP/1.1 200 OK"; }, 60s,
      std::chrono::milliseconds(20));
  if (!up) {
    bench_support::stop_daemon(daemon);
    std::fprintf(stderr, "bench_idle: the daemon did not answer\n");
    return 1;
  }
  std::this_thread::sleep_for(K_SETTLE);
  std::vector<double> per_second;
  long before = test_support::process_context_switches(daemon);
  for (int i = 0; i < K_WINDOWS; ++i) {
    std::this_thread::sleep_for(K_WINDOW);
    const long after = test_support::process_context_switches(daemon);
    per_second.push_back(static_cast<double>(after - before) / std::chrono::duration<double>(K_WINDOW).count());
    before = after;
  }
  bench_support::stop_daemon(daemon);
  const bench_support::Spread rate = bench_support::spread_of(per_second);
  std::printf("idle wake-ups of the daemon: %s per second (median (min-max) of %d windows of %lld s), goal <= %.0f, "
              "ratio %.2f (goal <= 1)\n",
              bench_support::show(rate).c_str(), K_WINDOWS, static_cast<long long>(K_WINDOW.count()), K_GOAL_PER_SECOND,
              rate.median / K_GOAL_PER_SECOND);
  return 0;
}
