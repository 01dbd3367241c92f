// Second process for the bus node tests: a node at address 300 on the
// multicast group GROUP:PORT that
//   serves "peer.echo" (the payload back), "peer.slow" (the same after
//   300 ms) and "peer.quit" (ends the process with status 0),
//   publishes "peer.news" (headline=retained) once at start,
//   answers each "main.ping" event with a "peer.pong" event carrying the
//   same fields,
// with compression on when --compress is given. With --address the node is
// at ADDRESS instead; with --claim it then claims an in-process client's
// address preferring PREFERRED, with the same seed in every process, and
// prints "node N client C": the node's address and the client's. With
// --window its address probe windows last MS milliseconds instead of the
// default. Prints "ready" when set up.
//   bus_peer GROUP PORT [--compress] [--address ADDRESS] [--claim PREFERRED] [--window MS]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/bus/node/hub.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace {

uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];

}  // namespace

int main(int argc, char** argv) {
  using velmarch::bus::Envelope;
  using Bytes = std::vector<uint8_t>;
  if (argc < 3) return 2;
  proto::interface::MulticastUdpInterface transport;
  if (!transport.open_multicast(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), "0.0.0.0")) {
    return 3;
  }
  bool compress = false;
  uint32_t address = 300;
  long claim = -1;
  std::chrono::nanoseconds window = velmarch::bus::HubCore::DEFAULT_ADDRESS_PROBE_WINDOW;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compress") == 0) {
      compress = true;
    } else if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      address = static_cast<uint32_t>(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--claim") == 0 && i + 1 < argc) {
      claim = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      window = std::chrono::milliseconds(std::atol(argv[++i]));
    } else {
      return 2;
    }
  }
  std::mutex mutex;
  std::condition_variable quit_cv;
  bool quit = false;
  {
    velmarch::bus::Hub<g_rx, g_tx> hub(address, proto::bus::make_identity("peer", "buspeer", 1, "", ""),
                                       velmarch::bus::HubCore::DEFAULT_DISCOVERY_DEBOUNCE,
                                       velmarch::bus::HubCore::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0, window,
                                       0);
    if (compress) hub.set_compression_enabled(true);
    hub.set_interfaces(transport, transport);
    std::shared_ptr<velmarch::bus::LocalClient> client;
    if (claim >= 0) {
      const uint32_t at = hub.resolve_local_client_address(
          static_cast<uint32_t>(claim), std::hash<std::string>{}("buspeer.claim"), "claimer");
      client = hub.connect(at, proto::bus::make_identity("claimer", "buspeer", 1, "", ""));
      std::printf("node %u client %u\n", hub.address(), at);
    }
    hub.serve(
        "peer.echo", [](const Bytes& in) { return in; }, "the payload back");
    hub.serve(
        "peer.slow",
        [](const Bytes& in) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return in;
        },
        "the payload back, late");
    hub.serve(
        "peer.quit",
        [&](const Bytes&) {
          std::lock_guard<std::mutex> lock(mutex);
          quit = true;
          quit_cv.notify_all();
          return Bytes{};
        },
        "ends the peer");
    hub.advertise("peer.pong", "answers main.ping", proto::bus::TopicKind::kEvent, {}, false);
    Envelope news;
    news.fields["headline"] = "retained";
    hub.publish("peer.news", news);
    hub.subscribe(
        "main.ping", [&hub](const Envelope& ping) { hub.publish("peer.pong", ping); },
        "pings to answer");
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex);
    if (!quit_cv.wait_for(lock, std::chrono::seconds(60), [&] { return quit; })) return 1;
    lock.unlock();
    // Lets the reply to peer.quit leave before the node goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transport.close();
  }
  return 0;
}
