// Bus membership figures on one multicast group:
//   - start-up: from building a node to its committed address and those of
//     three in-process clients (logger, config, control), against the floor
//     the claims require: two probe windows per claim;
//   - the network map: a "bus.discover_network" request answered by each of
//     ten nodes of one namespace, its first (uncached) walk, with the number
//     of hubs each map lists. The asking node runs here, the nine others in
//     child processes of their own (each node type of a process needs its
//     own buffers, so one type serves every child).
// Needs multicast on loopback:
//   /work/shared/tools/netns-run build/bench/bus/bench_membership
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/bus/node/hub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/network_map.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmarch::bus::HubCore;

constexpr const char* K_GROUP = "239.255.77.2";
constexpr uint16_t K_PORT = 47811;
constexpr int K_START_RUNS = 5;
constexpr size_t K_MAP_NODES = 10;
constexpr double K_START_GOAL = 1.10;  // within 10% of the floor
constexpr auto K_WALK_GOAL = 1000ms;

template <int N>
struct Buffers {
  static inline uint8_t rx[proto::K_FRAME_BUFFER_SIZE];
  static inline uint8_t tx[proto::K_FRAME_BUFFER_SIZE];
};
template <int N>
using Node = velmarch::bus::Hub<Buffers<N>::rx, Buffers<N>::tx>;

proto::bus::NodeIdentity identity(const std::string& name) {
  return proto::bus::make_identity(name, "bench_membership", 1, "", "");
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One node and three clients, each claimed in turn; the time to the last
// committed address.
double start_up_once() {
  proto::interface::MulticastUdpInterface transport;
  if (!transport.open_multicast(K_GROUP, K_PORT, "0.0.0.0")) return -1;
  const auto started = Clock::now();
  Node<0> hub(200, identity("bench-start"));
  hub.set_interfaces(transport, transport);
  std::vector<std::shared_ptr<velmarch::bus::LocalClient>> clients;
  const uint64_t seed = std::hash<std::string>{}("bench-start");
  for (const auto& [name, offset] : std::vector<std::pair<std::string, uint32_t>>{
           {"logger", 1000}, {"config", 2000}, {"control", 11}}) {
    const uint32_t address = hub.resolve_local_client_address(200 + offset, seed, name);
    clients.push_back(hub.connect(address, identity(name)));
  }
  const double elapsed = millis(Clock::now() - started);
  clients.clear();
  transport.close();
  return elapsed;
}

// A map node in a child process: claims `address`, asks for the others,
// writes one byte on `ready` and serves until `hold` reaches its end.
pid_t start_map_node(uint32_t address, const std::string& name) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0) return -1;
  if (::pipe(hold) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    proto::interface::MulticastUdpInterface transport;
    if (!transport.open_multicast(K_GROUP, K_PORT, "0.0.0.0")) ::_exit(1);
    {
      Node<1> hub(address, identity(name));
      hub.set_interfaces(transport, transport);
      hub.discover();
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      char sink;
      while (::read(hold[0], &sink, 1) > 0) {
      }
      hub.stop();
    }
    transport.close();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  const bool up = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!up) {
    ::close(hold[1]);
    return -1;
  }
  // The child ends once this process closes its end (or exits).
  return pid;
}

int run() {
  std::vector<double> starts;
  for (int i = 0; i < K_START_RUNS; ++i) {
    const double ms = start_up_once();
    if (ms < 0) {
      std::fprintf(stderr, "cannot open %s:%u (run inside netns-run)\n", K_GROUP, K_PORT);
      return 1;
    }
    starts.push_back(ms);
  }
  const double floor_ms =
      4 * 2 * millis(std::chrono::duration_cast<Clock::duration>(HubCore::DEFAULT_ADDRESS_PROBE_WINDOW));
  const double start_median = median(starts);
  std::printf("start-up to committed addresses (node + 3 clients), %d runs\n", K_START_RUNS);
  std::printf("  median %.1f ms  min %.1f ms  max %.1f ms\n", start_median,
              *std::min_element(starts.begin(), starts.end()),
              *std::max_element(starts.begin(), starts.end()));
  std::printf("  floor  %.1f ms (4 claims x 2 probe windows)  ratio %.3f  goal <= %.2f: %s\n",
              floor_ms, start_median / floor_ms, K_START_GOAL,
              start_median / floor_ms <= K_START_GOAL ? "met" : "MISSED");

  // The children start before this process runs a node of its own, so that
  // no thread is forked with them.
  std::vector<pid_t> children;
  for (size_t i = 1; i < K_MAP_NODES; ++i) {
    const pid_t child = start_map_node(static_cast<uint32_t>(300 + i), "map-node-" + std::to_string(i));
    if (child < 0) {
      std::fprintf(stderr, "a map node did not start\n");
      return 1;
    }
    children.push_back(child);
  }
  proto::interface::MulticastUdpInterface transport;
  if (!transport.open_multicast(K_GROUP, K_PORT, "0.0.0.0")) return 1;
  auto own = std::make_unique<Node<0>>(300, identity("map-node-0"));
  own->set_interfaces(transport, transport);
  // Every node hears every other before the walks.
  own->discover();
  std::this_thread::sleep_for(500ms);

  auto asker = own->connect(1300, identity("asker"));
  const auto body = proto::bus::DiscoverNetworkRequest{0, {}, true}.build();
  std::vector<double> walks;
  size_t fewest_hubs = K_MAP_NODES;
  for (size_t i = 1; i < K_MAP_NODES; ++i) {
    const auto started = Clock::now();
    const auto reply = asker->request_to(static_cast<uint32_t>(300 + i),
                                         HubCore::K_DISCOVER_NETWORK_TOPIC, body, 5000ms);
    walks.push_back(millis(Clock::now() - started));
    const auto map = reply ? proto::bus::decode_network_domain(*reply) : std::nullopt;
    fewest_hubs = std::min(fewest_hubs, map ? map->hubs.size() : 0);
  }
  const double walk_max = *std::max_element(walks.begin(), walks.end());
  std::printf("bus.discover_network over %zu nodes, first walk of each of %zu nodes\n",
              K_MAP_NODES, walks.size());
  std::printf("  median %.2f ms  max %.2f ms  fewest hubs in a map %zu of %zu\n", median(walks),
              walk_max, fewest_hubs, K_MAP_NODES);
  std::printf("  goal < %.0f ms: %s\n", millis(K_WALK_GOAL),
              walk_max < millis(K_WALK_GOAL) && fewest_hubs == K_MAP_NODES ? "met" : "MISSED");
  asker.reset();
  own.reset();
  transport.close();
  for (const pid_t child : children) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

}  // namespace

int main() { return run(); }
