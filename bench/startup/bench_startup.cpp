// The daemon's start, from fork and exec:
//  - until it answers its first HTTP request (GET /api/self);
//  - until its package manager answers `pkgmgr.list_installed` on the bus,
//    asked by a node of this process that has claimed its own address
//    before the daemon starts;
// against the floor, measured in the same run: a new bus node of this
// process from its construction until its address is claimed (the probe
// windows of one claim), the least any start of a node can take. The three
// take turns round by round (ROUNDS, default 7), printed as median (min-max)
// of the rounds with the ratios taken round by round.
// Goal: the first HTTP answer within 3.75 times the floor.
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/startup/bench_startup
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/bench_support.h"
#include "framework/bus/node/hub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/node_identity.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace {

using namespace std::chrono_literals;
using bench_support::http_status;
using bench_support::milliseconds_of;
using bench_support::spawn_daemon;
using bench_support::stop_daemon;
using bench_support::wait_for;

constexpr const char* K_GROUP = "239.255.19.35";
constexpr std::uint16_t K_PORT = 47765;

// The asking node's buffers and those of the floor's node: each node type
// of a process needs its own.
uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_floor_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_floor_tx[proto::K_FRAME_BUFFER_SIZE];
using BenchHub = velmarch::bus::Hub<g_rx, g_tx>;
using FloorHub = velmarch::bus::Hub<g_floor_rx, g_floor_tx>;

std::shared_ptr<velmarch::bus::LocalClient> g_asker;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_startup: %s\n", what);
  std::exit(1);
}

bool answers_http() { return http_status(7080, "GET", "/api/self") == "HTTP/1.1 200 OK"; }

bool answers_on_bus() {
  return g_asker->request_to(velmarch::bus::K_LOCAL_CLIENT_BROADCAST, "pkgmgr.list_installed", {}, 20ms)
      .has_value();
}

// From exec until `answers` holds; the daemon's stop is not timed.
double start_until(bool (*answers)()) {
  pid_t daemon = -1;
  bool up = false;
  const double ms = milliseconds_of([&] {
    daemon = spawn_daemon(DAEMON_EXECUTABLE);
    up = wait_for(answers, 60s);
  });
  stop_daemon(daemon);
  if (!up) fail("the daemon did not answer");
  return ms;
}

// A new node on its own transport, from its construction until its address
// is claimed.
double node_claim() {
  proto::interface::MulticastUdpInterface multicast;
  if (!multicast.open_multicast(K_GROUP, K_PORT, "0.0.0.0")) fail("cannot open the bus");
  std::unique_ptr<FloorHub> node;
  const double ms = milliseconds_of([&] {
    node = std::make_unique<FloorHub>(907, proto::bus::make_identity("bench.floor", "bench", 1, "", ""));
    node->set_interfaces(multicast, multicast);
  });
  node.reset();
  multicast.close();
  return ms;
}

}  // namespace

int main() {
  proto::interface::MulticastUdpInterface multicast;
  if (!multicast.open_multicast(K_GROUP, K_PORT, "0.0.0.0")) fail("cannot open the bus (run through tools/testns)");
  BenchHub hub(905, proto::bus::make_identity("bench", "bench", 1, "", ""));
  hub.set_interfaces(multicast, multicast);
  g_asker = hub.connect(906, proto::bus::make_identity("bench.client", "bench", 1, "", ""));

  const bench_support::Rounds taken({[] { return start_until(answers_http); },
                                     [] { return start_until(answers_on_bus); }, node_claim},
                                    bench_support::rounds_or(7), 1);
  const char* floor = "floor (a node's address claim)";
  taken.print_ratio("exec until the first HTTP answer", 0, "daemon", 2, floor, "ms", "goal <= 3.75");
  taken.print_ratio("exec until pkgmgr.list_installed answers on the bus", 1, "daemon", 2, floor, "ms");
  g_asker.reset();
  multicast.close();
  return 0;
}
