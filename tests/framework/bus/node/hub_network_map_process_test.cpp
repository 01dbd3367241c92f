// The network map of one domain of three processes on a real multicast
// group (inside the test launcher's network namespace).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/bus/node/hub.h"
#include "framework/bus/wire/network_map.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/support/test_process.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* K_MAP_GROUP = "239.255.42.97";
constexpr uint16_t K_MAP_PORT = 45125;

inline uint8_t g_map_rx[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_map_tx[proto::K_FRAME_BUFFER_SIZE];

// A peer that probes for a second, five times the default, so that it hears
// the peer before it even when a saturated machine runs that one late.
std::unique_ptr<test_support::TestProcess> start_peer() {
  auto peer = std::make_unique<test_support::TestProcess>(
      std::vector<std::string>{BUS_PEER, K_MAP_GROUP, std::to_string(K_MAP_PORT), "--window", "1000"});
  EXPECT_TRUE(peer->started());
  EXPECT_EQ(peer->read_line(), "ready");
  return peer;
}

TEST(HubNetworkMapProcess, ThreeProcessesOfOneDomain) {
  // Both peers prefer 300 and the name "peer": the second moves and
  // renames itself.
  auto first = start_peer();
  auto second = start_peer();
  proto::interface::MulticastUdpInterface transport;
  ASSERT_TRUE(transport.open_multicast(K_MAP_GROUP, K_MAP_PORT, "0.0.0.0"));
  {
    Hub<g_map_rx, g_map_tx> hub(200, proto::bus::make_identity("main", "mapprocess", 3, "", ""));
    hub.set_interfaces(transport, transport);

    const auto reply = hub.request(HubCore::K_DISCOVER_NETWORK_TOPIC,
                                   proto::bus::DiscoverNetworkRequest{0, {}, true}.build(), 60000ms);
    ASSERT_TRUE(reply.has_value());
    const auto map = proto::bus::decode_network_domain(*reply);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->domain, 0u);
    EXPECT_TRUE(map->children.empty());
    std::vector<std::string> names;
    std::vector<uint32_t> addresses;
    for (const auto& summary : map->hubs) {
      names.push_back(summary.name);
      addresses.push_back(summary.address);
      if (summary.name == "main") {
        EXPECT_EQ(summary.address, 200u);
        EXPECT_EQ(summary.version, 3u);
      }
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[0] == "peer" || names[0] == "peer2") << "the answering node comes first";
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"main", "peer", "peer2"}));
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), 300u), addresses.end());

    hub.request("peer.quit", Bytes{}, 2000ms);  // both peers serve it
  }
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_EQ(second->wait_exit(), 0);
  transport.close();
}

}  // namespace
}  // namespace velmarch::bus::testing
