// The daemon's start, from fork and exec:
//  - until it answers its first HTTP request (GET /api/self);
//  - until its package manager answers `pkgmgr.list_installed` on the bus,
//    asked by a node of this process that has claimed its own address
//    before the daemon starts.
// The floor is one probe pair (two windows of 200 ms): what the claim of
// the daemon's own bus node costs, the least any start can take.
// Goal: the first HTTP answer within 3.75 pairs (1.5 s).
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/startup/bench_startup
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/support/bench_support.h"
#include "framework/bus/node/hub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/node_identity.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace {

using namespace std::chrono_literals;
using bench_support::http_status;
using bench_support::spawn_daemon;
using bench_support::stop_daemon;
using bench_support::wait_for;

uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
using BenchHub = velmarch::bus::Hub<g_rx, g_tx>;

constexpr double kFloorMs = 400;  // two probe windows of 200 ms
std::shared_ptr<velmarch::bus::LocalClient> g_asker;

bool answers_http() { return http_status(7080, "GET", "/api/self") == "HTTP/1.1 200 OK"; }

bool answers_on_bus() {
  return g_asker->request_to(velmarch::bus::K_LOCAL_CLIENT_BROADCAST, "pkgmgr.list_installed", {}, 20ms)
      .has_value();
}

void run_start(benchmark::State& state, bool (*answers)()) {
  for (auto _ : state) {
    const pid_t daemon = spawn_daemon(DAEMON_EXECUTABLE);
    const bool up = wait_for(answers, 60s);
    state.PauseTiming();
    stop_daemon(daemon);
    state.ResumeTiming();
    if (!up) {
      state.SkipWithError("the daemon did not answer");
      break;
    }
  }
}

void BM_StartUntilFirstHttpAnswer(benchmark::State& state) { run_start(state, answers_http); }
void BM_StartUntilBusAnswer(benchmark::State& state) { run_start(state, answers_on_bus); }

}  // namespace

BENCHMARK(BM_StartUntilFirstHttpAnswer)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_StartUntilBusAnswer)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();

int main(int argc, char** argv) {
  proto::interface::MulticastUdpInterface multicast;
  if (!multicast.open_multicast("239.255.19.35", 47765, "0.0.0.0")) {
    std::fprintf(stderr, "cannot open the bus (run through tools/testns)\n");
    return 1;
  }
  BenchHub hub(905, proto::bus::make_identity("bench", "bench", 1, "", ""));
  hub.set_interfaces(multicast, multicast);
  g_asker = hub.connect(906, proto::bus::make_identity("bench.client", "bench", 1, "", ""));

  benchmark::Initialize(&argc, argv);
  bench_support::MillisecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double http = reporter.ms("BM_StartUntilFirstHttpAnswer");
  const double bus = reporter.ms("BM_StartUntilBusAnswer");
  if (http > 0) {
    std::printf("exec until the first HTTP answer: %.1f ms, floor (one probe pair): %.0f ms, ratio %.2f (goal <= 3.75)\n",
                http, kFloorMs, http / kFloorMs);
  }
  if (bus > 0) {
    std::printf("exec until pkgmgr.list_installed answers on the bus: %.1f ms, floor %.0f ms, ratio %.2f\n", bus,
                kFloorMs, bus / kFloorMs);
  }
  g_asker.reset();
  multicast.close();
  benchmark::Shutdown();
  return 0;
}
