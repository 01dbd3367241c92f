// Bridging and device routes over stand-in nodes that record what the
// gateway's functions do to them.
#include "framework/bus/gateway/hub_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "framework/bus/gateway/hub_gateway.h"
#include "framework/bus/node/bus_report.h"

namespace velmarch::bus {
namespace {

using proto::bus::MessageType;
using proto::bus::Origin;

struct Injected {
  uint32_t dest;
  MessageType type;
  uint32_t msg_id;
  uint16_t topic_id;
  std::optional<Origin> origin;
  uint8_t ttl;
  std::vector<uint8_t> payload;
  uint16_t fragment_index;
  uint8_t flags;
  uint32_t uncompressed_size;
};

struct StandInNode {
  explicit StandInNode(uint32_t domain) : domain(domain) {}

  uint32_t domain_hash() const { return domain; }
  bool has_local_route(uint32_t key) const { return routes.count(key) != 0; }
  void add_route(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route) {
    routes[key] = Route{next_hop, std::move(sender), domain_route};
  }
  DeviceTable discovered_devices() const { return devices; }
  void inject_frame(uint32_t dest, MessageType type, uint32_t msg_id, uint16_t topic_id,
                    std::optional<Origin> origin, uint8_t ttl, std::vector<uint8_t> payload,
                    uint16_t fragment_index, uint8_t flags, uint32_t uncompressed_size) {
    injected.push_back({dest, type, msg_id, topic_id, origin, ttl, std::move(payload),
                        fragment_index, flags, uncompressed_size});
  }
  // Sends a frame through the route under `key`, as forwarding would.
  void forward(uint32_t key, uint8_t ttl) {
    const Route& route = routes.at(key);
    route.sender(route.next_hop, MessageType::REQUEST, 77, 0x1234, Origin{domain, 9}, ttl, 2, 0x03,
                 {1, 2, 3}, 4096);
  }
  void add_device(uint32_t address, std::vector<uint32_t> modules = {}) {
    DiscoveredDevice device;
    device.address = address;
    for (uint32_t module : modules) device.hosted_modules.push_back({module, "m", {}});
    devices[address] = device;
  }

  uint32_t domain;
  DeviceTable devices;
  std::map<uint32_t, Route> routes;
  std::vector<Injected> injected;
};

TEST(HubBridge, EachNodeRoutesTheOthersDomainIntoIt) {
  StandInNode a(0), b(1);
  a.add_route(1, 1, {}, true);  // a learned route gives way
  bridge_hubs(a, b);
  ASSERT_EQ(a.routes.size(), 1u);
  ASSERT_EQ(b.routes.size(), 1u);
  EXPECT_TRUE(a.routes.at(1).domain_route);
  EXPECT_TRUE(b.routes.at(0).domain_route);
  EXPECT_EQ(a.routes.at(1).next_hop, 1u);
  EXPECT_EQ(b.routes.at(0).next_hop, 0u);

  a.forward(1, 6);
  ASSERT_EQ(b.injected.size(), 1u);
  EXPECT_TRUE(a.injected.empty());
  const Injected& frame = b.injected[0];
  EXPECT_EQ(frame.dest, 1u);
  EXPECT_EQ(frame.type, MessageType::REQUEST);
  EXPECT_EQ(frame.msg_id, 77u);
  EXPECT_EQ(frame.topic_id, 0x1234);
  ASSERT_TRUE(frame.origin.has_value());
  EXPECT_EQ(frame.origin->domain, 0u);
  EXPECT_EQ(frame.origin->node, 9);
  EXPECT_EQ(frame.ttl, 6);
  EXPECT_EQ(frame.payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(frame.fragment_index, 2);
  EXPECT_EQ(frame.flags, 0x03);
  EXPECT_EQ(frame.uncompressed_size, 4096u);

  b.forward(0, 3);
  ASSERT_EQ(a.injected.size(), 1u);
  EXPECT_EQ(a.injected[0].dest, 0u);
}

TEST(HubBridge, DeviceRoutesLeadIntoTheSideTheAddressWasSeenOn) {
  StandInNode a(0), b(1);
  bridge_hubs(a, b);
  a.add_device(300, {1300, 2300});
  b.add_device(600);
  b.add_device(700);
  b.add_device(300);  // seen on both sides
  b.add_route(0x42, 0x42, {}, false);
  const auto [seen_a, seen_b] = sync_device_routes(a, b, {0x42, 1300}, {650, 1});

  // One device on a's side: its address, its modules, then the extras.
  EXPECT_EQ(seen_a, (std::vector<uint32_t>{300, 1300, 2300, 0x42, 1300}));
  ASSERT_EQ(seen_b.size(), 5u);
  std::vector<uint32_t> devices_b(seen_b.begin(), seen_b.begin() + 3);
  std::sort(devices_b.begin(), devices_b.end());
  EXPECT_EQ(devices_b, (std::vector<uint32_t>{300, 600, 700}));
  EXPECT_EQ(seen_b[3], 650u);
  EXPECT_EQ(seen_b[4], 1u);

  for (uint32_t address : {300u, 1300u, 2300u}) {
    ASSERT_TRUE(b.has_local_route(address)) << address;
    EXPECT_FALSE(b.routes.at(address).domain_route);
    EXPECT_EQ(b.routes.at(address).next_hop, address);
  }
  EXPECT_FALSE(b.routes.at(0x42).sender) << "a route held stays as it was";
  EXPECT_TRUE(a.routes.at(1).domain_route) << "the bridge route stays";
  a.forward(1, 4);
  EXPECT_EQ(b.injected.size(), 1u);
  b.injected.clear();
  for (uint32_t address : {300u, 600u, 700u, 650u}) EXPECT_TRUE(a.has_local_route(address));
  EXPECT_EQ(b.routes.size(), 1u + 1u + 3u);  // bridge, the held one, 300 1300 2300
  EXPECT_EQ(a.routes.size(), 1u + 4u);

  // Each device route injects into the side its address was seen on.
  b.forward(1300, 5);
  ASSERT_EQ(a.injected.size(), 1u);
  EXPECT_EQ(a.injected[0].dest, 1300u);
  a.forward(300, 5);
  ASSERT_EQ(b.injected.size(), 1u);
  EXPECT_EQ(b.injected[0].dest, 300u);

  // A device that leaves keeps its route; a second pass adds nothing.
  b.devices.erase(700);
  sync_device_routes(a, b, {}, {});
  EXPECT_TRUE(a.has_local_route(700));
  EXPECT_EQ(a.routes.size(), 1u + 4u);
}

TEST(HubGatewayNames, SuffixIsGuaranteed) {
  using Gateway = HubGateway<DefaultHubGatewayTag>;
  struct Case {
    size_t base_length;
    std::string suffix;
    std::string expected;
  };
  const std::string base(60, 'b');
  const std::vector<Case> cases = {
      {3, "-local", "bbb-local"},
      {43, "-local", std::string(43, 'b') + "-local"},
      {44, "-local", std::string(43, 'b') + "-local"},
      {60, "-tcp", std::string(45, 'b') + "-tcp"},
      {0, "-tcp", "-tcp"},
      {5, std::string(49, 's'), std::string(49, 's')},
      {5, std::string(55, 's'), std::string(49, 's')},
      {5, std::string(48, 's'), "b" + std::string(48, 's')},
  };
  for (const auto& c : cases) {
    const std::string name = Gateway::with_suffix_guaranteed(base.substr(0, c.base_length), c.suffix);
    EXPECT_EQ(name, c.expected) << c.base_length << " + " << c.suffix.size();
    EXPECT_LE(name.size(), 49u);
  }
}

}  // namespace
}  // namespace velmarch::bus
