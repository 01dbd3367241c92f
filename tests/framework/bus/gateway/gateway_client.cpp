// TCP client process for the gateway tests and benchmark: a bus node in
// routing domain 1 over a TCP connection to the gateway on 127.0.0.1:PORT,
// with one in-process client that calls TOPIC on the multicast side
// (addressed to domain 0) once per SIZE, with a payload of SIZE bytes of
// low entropy. Prints per call
//   reply SIZE intact|corrupt|timeout wire=L1,L2,...
// where the Ls are the DATA lengths of the RESPONSE frames received for it,
// then "done". Exits with 3 when the gateway does not accept, 4 when it does
// not answer discovery, within 10 s.
//   gateway_client PORT TOPIC SIZE...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/bus/node/hub.h"
#include "tests/framework/bus/gateway/tcp_client_interface.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
using ClientHub = velmarch::bus::Hub<g_rx, g_tx>;

constexpr uint32_t K_TCP_DOMAIN = 1;
constexpr uint32_t K_MULTICAST_DOMAIN = 0;

Bytes payload_of(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 / 5) % 4);
  return bytes;
}

// "L1,L2,..." of the RESPONSE frames received since `from`.
std::string responses_since(const ClientHub& node, uint64_t from) {
  const auto [entries, count] = node.bus_trace_snapshot();
  std::string out;
  for (uint64_t i = from; i < count; ++i) {
    const auto& entry = entries[i % entries.size()];
    if (entry.direction != 'R' || entry.type != proto::bus::MessageType::RESPONSE) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(entry.length);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  velmarch::bus::testing::TcpClientInterface transport(
      static_cast<uint16_t>(std::atoi(argv[1])));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!transport.open()) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    std::this_thread::sleep_for(20ms);
  }
  const std::string topic = argv[2];
  {
    ClientHub node(600, proto::bus::make_identity("tcpclient", "gwclient", 1, "", ""),
                   ClientHub::DEFAULT_DISCOVERY_DEBOUNCE, ClientHub::DEFAULT_SUBSCRIPTION_TTL, 0, 0,
                   0, ClientHub::DEFAULT_ADDRESS_PROBE_WINDOW, K_TCP_DOMAIN);
    node.set_warning_sink([](const std::string&) {});
    node.set_interfaces(transport, transport);
    // Learns from the gateway's discovery answer that domain 0 lies beyond
    // it, so that a reply from any node of that domain counts.
    while (!node.is_known_domain(K_MULTICAST_DOMAIN)) {
      if (std::chrono::steady_clock::now() >= deadline) return 4;
      node.discover();
      std::this_thread::sleep_for(50ms);
    }
    auto asker = node.connect(601, proto::bus::make_identity("asker", "gwclient", 1, "", ""));
    for (int i = 3; i < argc; ++i) {
      const size_t size = static_cast<size_t>(std::atol(argv[i]));
      const Bytes payload = payload_of(size);
      const uint64_t before = node.bus_trace_raw_write_index();
      const auto reply = asker->request_to(K_MULTICAST_DOMAIN, topic, payload, 5000ms);
      const char* verdict = !reply ? "timeout" : (*reply == payload ? "intact" : "corrupt");
      std::printf("reply %zu %s wire=%s\n", size, verdict, responses_since(node, before).c_str());
      std::fflush(stdout);
    }
    std::printf("done\n");
    std::fflush(stdout);
    transport.close();
  }
  return 0;
}
