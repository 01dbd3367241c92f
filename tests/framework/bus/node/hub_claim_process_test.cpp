// Address claims over a real multicast group (inside the test launcher's
// network namespace): against a squatter process holding the preferred
// address and name, two applications starting at the same moment beside one
// that already holds the default addresses, and two processes claiming the
// same free client address at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/bus/node/hub.h"
#include "framework/bus/node/local_client.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/support/test_process.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* K_CLAIM_GROUP = "239.255.42.98";
constexpr uint16_t K_CLAIM_PORT = 45124;
constexpr uint32_t K_SHARED_BUS_ADDRESS = 200;

inline uint8_t g_rx_a[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_a[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_rx_b[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_b[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_rx_c[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_c[proto::K_FRAME_BUFFER_SIZE];
using HubA = Hub<g_rx_a, g_tx_a>;
using HubB = Hub<g_rx_b, g_tx_b>;
using HubC = Hub<g_rx_c, g_tx_c>;

// Warnings of one node, in order.
class WarningLog {
 public:
  WarningSink sink() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;  // guards texts_
  std::vector<std::string> texts_;
};

TEST(HubClaimProcess, ASquatterProcessMovesAndRenamesTheNode) {
  test_support::TestProcess peer({BUS_PEER, K_CLAIM_GROUP, std::to_string(K_CLAIM_PORT)});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.read_line(), "ready");
  proto::interface::MulticastUdpInterface transport;
  ASSERT_TRUE(transport.open_multicast(K_CLAIM_GROUP, K_CLAIM_PORT, "0.0.0.0"));
  {
    // The peer answers from 300 under the name "peer". The node probes for
    // a second, five times the default, so that a saturated machine still
    // runs the peer's answer within it.
    HubA hub(300, proto::bus::make_identity("peer", "claimprocess", 1, "", ""), HubCore::DEFAULT_DISCOVERY_DEBOUNCE,
             HubCore::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0, 1000ms, 0);
    WarningLog log;
    hub.set_warning_sink(log.sink());
    hub.set_interfaces(transport, transport);
    EXPECT_EQ(hub.address(), HubCore::derive_alternate_address(1, 0, "peer"));
    const auto identity = hub.identity_snapshot();
    EXPECT_EQ(identity_field_to_string(identity.name, proto::bus::K_IDENTITY_TEXT_SIZE), "peer2");
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "[bus] WARNING: address 300 already in use on this bus (probe 1/8) - retrying "
                  "with an alternate address",
                  "[bus] WARNING: name 'peer' already in use on this bus - renamed to 'peer2'"}));
    // The squatter still answers at its own address.
    EXPECT_TRUE(hub.request("peer.echo", Bytes{5}, 60000ms).has_value());
    hub.request("peer.quit", Bytes{}, 2000ms);
  }
  EXPECT_EQ(peer.wait_exit(), 0);
  transport.close();
}

// One application's bus presence as its context and shell build it: the
// node at the shared address, then the logger, config, the first log client
// and control, each preferring its offset.
template <typename H>
class Application {
 public:
  explicit Application(const std::string& name)
      : name_(name),
        hub_(K_SHARED_BUS_ADDRESS, proto::bus::make_identity(name, name, 1, "", "")) {
    if (!transport_.open_multicast(K_CLAIM_GROUP, K_CLAIM_PORT, "0.0.0.0")) {
      throw std::runtime_error("cannot open the multicast group");
    }
  }
  ~Application() {
    clients_.clear();
    transport_.close();
  }

  // Claims the node's address, then each client's.
  void start() {
    hub_.set_warning_sink([](const std::string&) {});
    hub_.set_interfaces(transport_, transport_);
    const uint64_t seed = std::hash<std::string>{}(name_);
    const uint32_t logger = add_client("logger", K_SHARED_BUS_ADDRESS + 1000, seed);
    add_client("config", K_SHARED_BUS_ADDRESS + 2000, seed);
    add_client("app", logger + 1, std::hash<std::string>{}(name_ + ".app"));
    add_client("control", K_SHARED_BUS_ADDRESS + 11, seed);
  }
  // Takes the default addresses unprobed, as a holder that already runs.
  void hold_defaults() {
    hub_.set_interfaces(transport_, transport_);
    for (const auto& [client, address] :
         std::vector<std::pair<std::string, uint32_t>>{{"logger", 1200}, {"config", 2200},
                                                       {"app", 1201}, {"control", 211}}) {
      clients_.push_back(hub_.connect(address, proto::bus::make_identity(client, name_, 1, "", "")));
    }
  }

  // The node's address, then its clients'.
  std::vector<uint32_t> addresses() const {
    std::vector<uint32_t> all{hub_.address()};
    for (const auto& client : clients_) all.push_back(client->address());
    return all;
  }

 private:
  uint32_t add_client(const std::string& client, uint32_t preferred, uint64_t seed) {
    const uint32_t address = hub_.resolve_local_client_address(preferred, seed, client);
    clients_.push_back(hub_.connect(address, proto::bus::make_identity(client, name_, 1, "", "")));
    return address;
  }

  const std::string name_;
  proto::interface::MulticastUdpInterface transport_;
  H hub_;
  std::vector<std::shared_ptr<LocalClient>> clients_;
};

TEST(HubClaimProcess, TwoApplicationsStartingTogetherEndOnDistinctAddresses) {
  Application<HubA> holder("rurarezivud");
  holder.hold_defaults();
  ASSERT_EQ(holder.addresses(), (std::vector<uint32_t>{200, 1200, 2200, 1201, 211}));

  Application<HubB> alpha("alpha");
  Application<HubC> beta("beta");
  std::thread alpha_start([&] { alpha.start(); });
  std::this_thread::sleep_for(30ms);  // within 50 ms of each other
  std::thread beta_start([&] { beta.start(); });
  alpha_start.join();
  beta_start.join();

  std::set<uint32_t> seen;
  const std::vector<std::vector<uint32_t>> all = {holder.addresses(), alpha.addresses(),
                                                  beta.addresses()};
  for (const auto& app : all) {
    for (uint32_t address : app) {
      EXPECT_TRUE(seen.insert(address).second) << "address " << address << " taken twice";
    }
  }
  EXPECT_EQ(seen.size(), 15u);
}

// Two bus_peer processes both claim a client address preferring the same
// free one, with the same seed (so with the same alternates), started 30 ms
// apart or together, either one first, each layout several times: at
// distinct node addresses, and at one (the second node moves, as it hears
// the first commit, or, started together, as the two commits meet). Two
// claimants started together see each other only when each one's receive
// thread has run within the other's probe window: the peers probe for a
// second, five times the default, so that a machine whose cores are all
// saturated still runs them in time.
TEST(HubClaimProcess, ProcessesClaimingOneFreeClientAddressAtOnceEndOnDistinctOnes) {
  constexpr uint32_t K_PREFERRED_CLIENT = 1300;
  constexpr int K_REPEATS = 3;
  constexpr const char* K_PROBE_WINDOW_MS = "1000";
  struct Round {
    std::chrono::milliseconds apart;
    uint32_t first_node;
    uint32_t second_node;
  };
  const Round rounds[] = {{30ms, 301, 302}, {30ms, 302, 301}, {0ms, 301, 302},
                          {0ms, 302, 301},  {30ms, 300, 300}, {0ms, 300, 300}};
  auto start = [&](uint32_t node) {
    return std::make_unique<test_support::TestProcess>(std::vector<std::string>{
        BUS_PEER, K_CLAIM_GROUP, std::to_string(K_CLAIM_PORT), "--address", std::to_string(node), "--claim",
        std::to_string(K_PREFERRED_CLIENT), "--window", K_PROBE_WINDOW_MS});
  };
  // The node's address and the client's.
  auto claimed = [](test_support::TestProcess& peer) {
    const std::string line = peer.read_line(30s);
    std::pair<uint32_t, uint32_t> addresses{0, 0};
    EXPECT_EQ(std::sscanf(line.c_str(), "node %u client %u", &addresses.first, &addresses.second),
              2)
        << line;
    EXPECT_EQ(peer.read_line(), "ready");
    return addresses;
  };
  for (int repeat = 0; repeat < K_REPEATS; ++repeat) {
    for (const Round& round : rounds) {
      SCOPED_TRACE("run " + std::to_string(repeat + 1) + ": " +
                   std::to_string(round.apart.count()) + " ms apart, node " +
                   std::to_string(round.first_node) + " first, node " +
                   std::to_string(round.second_node) + " second");
      auto first = start(round.first_node);
      std::this_thread::sleep_for(round.apart);
      auto second = start(round.second_node);
      const auto [first_node, first_client] = claimed(*first);
      const auto [second_node, second_client] = claimed(*second);
      EXPECT_NE(first_node, second_node) << "both nodes took the same address";
      EXPECT_NE(first_client, second_client) << "both clients took the same address";
      // Both peers are killed here, before the next round's claims begin.
    }
  }
}

}  // namespace
}  // namespace velmarch::bus::testing
