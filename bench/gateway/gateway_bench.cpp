// Request/reply round trips through the TCP gateway against the same round
// trip on the multicast bus alone, with payloads either side of the
// 1024-byte compression threshold: 512 bytes, and 4000 bytes (4 KB in one
// frame, which the gateway's TCP side sends compressed).
//
// The process re-executes itself as the peer, which serves "bench.echo" on
// the multicast group and hosts the gateway on the same transport, as an
// application does. This process calls the echo once from a node on the
// group and once from a node in the TCP domain connected to the gateway,
// both through an in-process client addressing domain 0, the two taking
// turns in rounds of round trips: the median of the rounds' p50 with their
// range and the p99 of all round trips of each, and the ratio of the p50s
// taken round by round. The peer runs on SERVER_CPUS (default 0,1), this
// process on CLIENT_CPUS (default 2,3); one core each:
// SERVER_CPUS=6 CLIENT_CPUS=7. Needs multicast on loopback:
//   /work/shared/tools/netns-run build/bench/gateway/bench_gateway
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus/round_trip.h"
#include "bench/support/bench_support.h"
#include "framework/bus/gateway/hub_gateway.h"
#include "framework/bus/node/hub.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/framework/bus/gateway/tcp_client_interface.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* K_GROUP = "239.255.77.2";
constexpr uint16_t K_BUS_PORT = 47811;
constexpr uint16_t K_TCP_PORT = 47812;
constexpr uint32_t K_MULTICAST_DOMAIN = 0;
constexpr uint32_t K_TCP_DOMAIN = 1;
constexpr int K_ROUNDS = 10;
constexpr int K_ROUND_TRIPS_PER_ROUND = 200;
constexpr int K_WARM_UP = 200;
constexpr double K_GOAL_RATIO = 1.5;

uint8_t g_bus_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_bus_tx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tcp_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tcp_tx[proto::K_FRAME_BUFFER_SIZE];
using BusHub = velmarch::bus::Hub<g_bus_rx, g_bus_tx>;
using TcpHub = velmarch::bus::Hub<g_tcp_rx, g_tcp_tx>;

proto::bus::NodeIdentity identity(const char* name) {
  return proto::bus::make_identity(name, "bench_gateway", 1, "", "");
}

// Text-like bytes, as envelopes carry: compressible.
Bytes payload_of(size_t size) {
  static const std::string K_TEXT = "status=ok;name=clock;version=1.4.2;uptime_s=86400;";
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(K_TEXT[i % K_TEXT.size()]);
  return bytes;
}

int run_peer() {
  if (!bench_support::pin_to_server_cpus()) {
    std::fprintf(stderr, "SERVER_CPUS names no cores to be had\n");
    return 5;
  }
  proto::interface::MulticastUdpInterface transport;
  if (!transport.open_multicast(K_GROUP, K_BUS_PORT, "0.0.0.0")) return 3;
  std::mutex mutex;
  std::condition_variable quit_cv;
  bool quit = false;
  {
    BusHub hub(300, identity("bench-peer"));
    hub.set_interfaces(transport, transport);
    hub.serve("bench.echo", [](const Bytes& in) { return in; }, "");
    hub.serve(
        "bench.quit",
        [&](const Bytes&) {
          std::lock_guard<std::mutex> lock(mutex);
          quit = true;
          quit_cv.notify_all();
          return Bytes{};
        },
        "");
    velmarch::HubGateway<velmarch::DefaultHubGatewayTag> gateway(transport, K_MULTICAST_DOMAIN,
                                                                 1100, K_TCP_PORT, K_TCP_DOMAIN,
                                                                 "bench-gateway");
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex);
    quit_cv.wait_for(lock, 300s, [&] { return quit; });
    lock.unlock();
    std::this_thread::sleep_for(50ms);
    transport.close();
  }
  return 0;
}

// Calls the echo until it answers, for at most 10 s.
bool wait_for_echo(velmarch::bus::LocalClient& client) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (client.request_to(K_MULTICAST_DOMAIN, "bench.echo", Bytes{0}, 200ms)) return true;
  }
  return false;
}

int run_main(const char* self) {
  if (!bench_support::pin_to_client_cpus()) {
    std::fprintf(stderr, "CLIENT_CPUS names no cores to be had\n");
    return 5;
  }
  std::printf("cores: the peer (echo and gateway) on SERVER_CPUS %s, the requesting process on CLIENT_CPUS %s\n",
              bench_support::cpu_list_text("SERVER_CPUS", "0,1").c_str(),
              bench_support::cpu_list_text("CLIENT_CPUS", "2,3").c_str());
  const pid_t peer = bench_bus::start_peer(self);
  if (peer < 0) {
    std::fprintf(stderr, "peer did not start\n");
    return 1;
  }

  proto::interface::MulticastUdpInterface multicast;
  if (!multicast.open_multicast(K_GROUP, K_BUS_PORT, "0.0.0.0")) return 3;
  BusHub bus_node(200, identity("bench-direct"));
  bus_node.set_interfaces(multicast, multicast);
  auto direct = bus_node.connect(1200, identity("direct"));

  velmarch::bus::testing::TcpClientInterface tcp(K_TCP_PORT);
  if (!tcp.open()) {
    std::fprintf(stderr, "gateway does not accept\n");
    return 1;
  }
  TcpHub tcp_node(600, identity("bench-tcp"), TcpHub::DEFAULT_DISCOVERY_DEBOUNCE,
                  TcpHub::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0, TcpHub::DEFAULT_ADDRESS_PROBE_WINDOW,
                  K_TCP_DOMAIN);
  tcp_node.set_interfaces(tcp, tcp);
  // The gateway's discovery answer makes domain 0 a known domain, whose
  // replies count from any of its nodes.
  for (int i = 0; i < 100 && !tcp_node.is_known_domain(K_MULTICAST_DOMAIN); ++i) {
    tcp_node.discover();
    std::this_thread::sleep_for(50ms);
  }
  auto remote = tcp_node.connect(601, identity("remote"));

  if (!wait_for_echo(*direct) || !wait_for_echo(*remote)) {
    std::fprintf(stderr, "the echo does not answer\n");
    direct->request_to(K_MULTICAST_DOMAIN, "bench.quit", Bytes{}, 1000ms);
    return 1;
  }

  const int rounds = bench_support::rounds_or(K_ROUNDS);
  std::printf("request/reply round trips to a multicast-side echo: %d rounds of %d of each side in turns, after %d "
              "warm-up; p50: median (min-max) of the rounds' p50\n",
              rounds, K_ROUND_TRIPS_PER_ROUND, K_WARM_UP);
  std::printf("%-8s %26s %10s %26s %10s %20s %6s\n", "payload", "direct p50 us", "direct p99", "gateway p50 us",
              "gateway p99", "p50 ratio", "goal");
  int failures = 0;
  for (size_t size : {size_t{512}, size_t{4000}}) {
    const Bytes payload = payload_of(size);
    auto round_trip = [&](velmarch::bus::LocalClient& client) {
      const auto reply = client.request_to(K_MULTICAST_DOMAIN, "bench.echo", payload, 1000ms);
      if (!reply || *reply != payload) ++failures;
    };
    const bench_bus::Comparison c = bench_bus::compare([&] { round_trip(*remote); }, [&] { round_trip(*direct); },
                                                       K_WARM_UP, rounds, K_ROUND_TRIPS_PER_ROUND);
    std::printf("%-8zu %26s %10.1f %26s %10.1f %20s %6s\n", size, bench_support::show(c.b_p50_us).c_str(),
                c.b_p99_us, bench_support::show(c.a_p50_us).c_str(), c.a_p99_us,
                bench_support::show(c.ratio, 2).c_str(), c.ratio.median <= K_GOAL_RATIO ? "met" : "missed");
  }
  std::printf("lost or damaged round trips: %d (goal: gateway p50 at most %.1fx direct)\n",
              failures, K_GOAL_RATIO);

  direct->request_to(K_MULTICAST_DOMAIN, "bench.quit", Bytes{}, 1000ms);
  int status = 0;
  ::waitpid(peer, &status, 0);
  tcp.close();
  multicast.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return run_peer();
  return run_main(argv[0]);
}
