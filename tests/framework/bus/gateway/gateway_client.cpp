// TCP client process for the gateway tests and benchmark: a bus node in
// routing domain 1 over a TCP connection to the gateway on 127.0.0.1:PORT,
// with one in-process client that calls TOPIC on the multicast side once per
// SIZE, with a payload of SIZE bytes of low entropy. Prints per call
//   reply SIZE intact|corrupt|timeout wire=L1,L2,... id=ID
// where the Ls are the DATA lengths of the RESPONSE frames received for it
// and ID is the message id of its REQUEST, then "done". Options:
//   --node A       the node's address (600); its client is at A + 1
//   --to DEST      where the calls go (0, the multicast domain); another
//                  address is called until it answers before the first SIZE
//   --tag T        added to every payload byte, so that two clients' payloads
//                  differ (0)
//   --first-id N   the first call's message id is N
//   --go FILE      prints "ready" once set up and calls when FILE exists
// Exits with 3 when the gateway does not accept, 4 when it does not answer
// discovery (or DEST does not answer), within 10 s; 5 when the message ids
// have passed N already; 6 when FILE does not appear within 60 s.
//   gateway_client PORT TOPIC [OPTION VALUE]... SIZE...
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Options {
  uint32_t node = 600;
  uint32_t to = K_MULTICAST_DOMAIN;
  uint8_t tag = 0;
  uint32_t first_id = 0;  // 0: wherever the counter stands
  std::string go_file;
  std::vector<size_t> sizes;
};

Bytes payload_of(size_t size, uint8_t tag) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 / 5) % 4 + tag);
  return bytes;
}

// The trace entries of `type` and `direction` made since `from`.
template <typename F>
void for_each_entry_since(const ClientHub& node, uint64_t from, char direction,
                          proto::bus::MessageType type, F f) {
  const auto [entries, count] = node.bus_trace_snapshot();
  for (uint64_t i = from; i < count; ++i) {
    const auto& entry = entries[i % entries.size()];
    if (entry.direction == direction && entry.type == type) f(entry);
  }
}

// "L1,L2,..." of the RESPONSE frames received since `from`.
std::string responses_since(const ClientHub& node, uint64_t from) {
  std::string out;
  for_each_entry_since(node, from, 'R', proto::bus::MessageType::RESPONSE, [&](const auto& entry) {
    if (!out.empty()) out += ',';
    out += std::to_string(entry.length);
  });
  return out;
}

// The message id of the first REQUEST sent since `from`, 0 for none.
uint32_t request_id_since(const ClientHub& node, uint64_t from) {
  uint32_t id = 0;
  for_each_entry_since(node, from, 'T', proto::bus::MessageType::REQUEST, [&](const auto& entry) {
    if (id == 0) id = entry.msg_id;
  });
  return id;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 3; i < argc; ++i) {
    const auto value = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (std::strcmp(argv[i], "--node") == 0) {
      options.node = static_cast<uint32_t>(std::atol(value()));
    } else if (std::strcmp(argv[i], "--to") == 0) {
      options.to = static_cast<uint32_t>(std::atol(value()));
    } else if (std::strcmp(argv[i], "--tag") == 0) {
      options.tag = static_cast<uint8_t>(std::atoi(value()));
    } else if (std::strcmp(argv[i], "--first-id") == 0) {
      options.first_id = static_cast<uint32_t>(std::atol(value()));
    } else if (std::strcmp(argv[i], "--go") == 0) {
      options.go_file = value();
    } else {
      options.sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const Options options = parse_options(argc, argv);
  velmarch::bus::testing::TcpClientInterface transport(
      static_cast<uint16_t>(std::atoi(argv[1])));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!transport.open()) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    std::this_thread::sleep_for(20ms);
  }
  const std::string topic = argv[2];
  {
    ClientHub node(options.node, proto::bus::make_identity("tcpclient", "gwclient", 1, "", ""),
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
    auto asker = node.connect(options.node + 1,
                              proto::bus::make_identity("asker", "gwclient", 1, "", ""));
    // An address of the multicast side is reached once the gateway has
    // routed it.
    while (options.to != K_MULTICAST_DOMAIN &&
           !asker->request_to(options.to, topic, Bytes{options.tag}, 1000ms)) {
      if (std::chrono::steady_clock::now() >= deadline) return 4;
    }
    if (options.first_id != 0) {
      uint32_t id = node.next_msg_id();
      if (id >= options.first_id) return 5;
      while (id + 1 < options.first_id) id = node.next_msg_id();
    }
    if (!options.go_file.empty()) {
      std::printf("ready\n");
      std::fflush(stdout);
      const auto go_deadline = std::chrono::steady_clock::now() + 60s;
      while (!file_exists(options.go_file)) {
        if (std::chrono::steady_clock::now() >= go_deadline) return 6;
        std::this_thread::sleep_for(1ms);
      }
    }
    for (size_t size : options.sizes) {
      const Bytes payload = payload_of(size, options.tag);
      const uint64_t before = node.bus_trace_raw_write_index();
      const auto reply = asker->request_to(options.to, topic, payload, 60000ms);
      const char* verdict = !reply ? "timeout" : (*reply == payload ? "intact" : "corrupt");
      std::printf("reply %zu %s wire=%s id=%u\n", size, verdict,
                  responses_since(node, before).c_str(), request_id_since(node, before));
      std::fflush(stdout);
    }
    std::printf("done\n");
    std::fflush(stdout);
    transport.close();
  }
  return 0;
}
