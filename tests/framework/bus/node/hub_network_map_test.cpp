// The network map a node answers on "bus.discover_network": its own
// summary, the devices it has heard, its cache, and the walk into the
// domains its routes reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "framework/bus/wire/network_map.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using proto::bus::DiscoverNetworkRequest;
using proto::bus::HubSummary;
using proto::bus::NetworkDomain;
using proto::bus::Origin;
using proto::bus::TopicDescription;
using proto::bus::TopicKind;

constexpr uint16_t K_ASKER = 900;
const uint16_t K_MAP_TOPIC = proto::bus::topic_hash(HubCore::K_DISCOVER_NETWORK_TOPIC);

WireFrame announcement_with_topics(uint16_t source, const std::string& name,
                                   std::vector<TopicDescription> publications,
                                   std::vector<proto::bus::HostedModuleInfo> modules) {
  WireFrame frame;
  frame.type = MessageType::DISCOVERY_RESPONSE;
  frame.source = source;
  frame.dest = HubCore::BROADCAST_ADDRESS;
  frame.data = proto::bus::encode_identity_topics_and_roles(identity(name, "hubtest", 7), publications,
                                                            {}, {}, {}, modules);
  return frame;
}

// Hands `hub` a network-map request from K_ASKER and decodes its reply.
NetworkDomain map_from(FakeWireHub& hub, const Bytes& request, uint32_t msg_id,
                       std::chrono::milliseconds limit = 60000ms) {
  const size_t before = hub.sent_of(MessageType::RESPONSE).size();
  FrameMembers members;
  members.topic_id = K_MAP_TOPIC;
  members.msg_id = msg_id;
  hub.receive(wire_frame(MessageType::REQUEST, hub.address(), members, request, K_ASKER));
  EXPECT_TRUE(eventually([&] { return hub.sent_of(MessageType::RESPONSE).size() > before; }, limit));
  const auto replies = hub.sent_of(MessageType::RESPONSE);
  if (replies.size() <= before) return {};
  EXPECT_EQ(replies.back().decoded.msg_id, msg_id);
  return proto::bus::decode_network_domain(*replies.back().data).value_or(NetworkDomain{});
}

Bytes walk(uint8_t depth, std::vector<uint32_t> visited = {}, bool flag = true) {
  return DiscoverNetworkRequest{depth, std::move(visited), flag}.build();
}

std::vector<uint32_t> hub_addresses(const NetworkDomain& map) {
  std::vector<uint32_t> out;
  for (const auto& hub : map.hubs) out.push_back(hub.address);
  return out;
}

// A node hosting a client with two topics, one described and one not, and
// a device it has heard that hosts a module.
class HubNetworkMap : public ::testing::Test {
 protected:
  HubNetworkMap() : hub_(K_NODE, "node", nullptr, 0, K_WINDOW) {
    hub_.attach();
    client_ = hub_.connect(1200, identity("logger"));
    client_->serve("read", [](const Bytes& in) { return in; }, "reads lines");
    client_->serve("bare", [](const Bytes& in) { return in; }, "");
    hub_.receive(announcement_with_topics(300, "device",
                                          {{"status", "the device's status", TopicKind::kEvent, {}, false}},
                                          {{301, "control", {"status", "undescribed"}}}));
    // A stale echo of the node's own address is not listed twice.
    hub_.receive(announcement_with_topics(K_NODE, "node-echo", {}, {}));
    hub_.clear_sent();
  }

  FakeWireHub hub_;
  std::shared_ptr<LocalClient> client_;
};

TEST_F(HubNetworkMap, DepthZeroListsTheNodeThenItsRegistry) {
  const NetworkDomain map = map_from(hub_, walk(0), 1);
  EXPECT_EQ(map.domain, 0u);
  EXPECT_TRUE(map.children.empty());
  ASSERT_EQ(hub_addresses(map), (std::vector<uint32_t>{K_NODE, 300}));
  const HubSummary& self = map.hubs[0];
  EXPECT_EQ(self.name, "node");
  ASSERT_EQ(self.modules.size(), 1u);
  EXPECT_EQ(self.modules[0].address, 1200u);
  EXPECT_EQ(self.modules[0].name, "logger");
  std::vector<std::string> topics;
  for (const auto& topic : self.modules[0].topics) topics.push_back(topic.name);
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"bare", "read"}));

  const HubSummary& device = map.hubs[1];
  EXPECT_EQ(device.name, "device");
  EXPECT_EQ(device.version, 7u);
  ASSERT_EQ(device.modules.size(), 1u);
  EXPECT_EQ(device.modules[0].address, 301u);
  ASSERT_EQ(device.modules[0].topics.size(), 2u);
  EXPECT_EQ(device.modules[0].topics[0],
            (TopicDescription{"status", "the device's status", TopicKind::kEvent, {}, false}));
  EXPECT_EQ(device.modules[0].topics[1], (TopicDescription{"undescribed", "", {}, {}, false}));
  // The walk asked the bus once and nobody beyond it.
  EXPECT_EQ(hub_.sent_of(MessageType::DISCOVERY_REQUEST).size(), 1u);
  EXPECT_TRUE(hub_.sent_of(MessageType::REQUEST).empty());
}

TEST_F(HubNetworkMap, WithoutTheFlagOnlyTheNodeAndNoCache) {
  const NetworkDomain own = map_from(hub_, walk(0, {}, false), 1);
  EXPECT_EQ(hub_addresses(own), (std::vector<uint32_t>{K_NODE}));
  EXPECT_TRUE(hub_.sent_of(MessageType::DISCOVERY_REQUEST).empty());
  // A flagged walk afterwards is built anew, with the registry.
  EXPECT_EQ(hub_addresses(map_from(hub_, walk(0), 2)), (std::vector<uint32_t>{K_NODE, 300}));
}

TEST_F(HubNetworkMap, AFlaggedMapIsCachedForTenSeconds) {
  const NetworkDomain first = map_from(hub_, walk(0), 1);
  hub_.receive(announcement_with_topics(400, "newcomer", {}, {}));
  hub_.clear_sent();
  // Asked again, with another depth and visited list: the cached map, and
  // nothing sent to build it.
  hub_.advance_clock(9s);
  EXPECT_EQ(map_from(hub_, walk(3, {5}), 2), first);
  EXPECT_TRUE(hub_.sent_of(MessageType::DISCOVERY_REQUEST).empty());
  hub_.advance_clock(1s);
  const NetworkDomain fresh = map_from(hub_, walk(0), 3);
  EXPECT_NE(fresh, first);
  const auto listed = hub_addresses(fresh);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 400u), 1);
}

TEST_F(HubNetworkMap, EmptyAndMalformedRequestsGetTheDomainAlone) {
  for (const Bytes& request : {Bytes{}, Bytes{1}, Bytes{1, 3, 0, 0}}) {
    EXPECT_EQ(map_from(hub_, request, 1), (NetworkDomain{0, {}, {}}));
  }
}

// Records the requests that the walk sends through route senders.
class SentRequests {
 public:
  RouteSender sender() {
    return [this](uint32_t next_hop, MessageType type, uint32_t, uint16_t topic_id,
                  std::optional<Origin> origin, uint8_t ttl, uint16_t, uint8_t, const Bytes& data,
                  uint32_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (type != MessageType::REQUEST || topic_id != K_MAP_TOPIC) return;
      next_hops_.push_back(next_hop);
      requests_.push_back(DiscoverNetworkRequest::parse(data).value_or(DiscoverNetworkRequest{}));
      origins_.push_back(origin);
      ttls_.push_back(ttl);
    };
  }
  std::vector<uint32_t> next_hops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_hops_;
  }
  std::vector<DiscoverNetworkRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::optional<Origin>> origins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return origins_;
  }
  std::vector<uint8_t> ttls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ttls_;
  }

 private:
  mutable std::mutex mutex_;  // guards every list
  std::vector<uint32_t> next_hops_;
  std::vector<DiscoverNetworkRequest> requests_;
  std::vector<std::optional<Origin>> origins_;
  std::vector<uint8_t> ttls_;
};

TEST_F(HubNetworkMap, TheWalkAsksEachFurtherDomainOnce) {
  SentRequests sent;
  hub_.add_route(5, 5, sent.sender(), true);
  hub_.add_route(6, 5, sent.sender(), true);  // the same domain again
  hub_.add_route(7, 7, sent.sender(), false);  // a device route
  hub_.add_route(9, 9, sent.sender(), true);  // visited already
  hub_.add_route(0, 0, sent.sender(), true);  // the node's own domain
  const auto started = std::chrono::steady_clock::now();
  const NetworkDomain map = map_from(hub_, walk(2, {9}, false), 1);
  // One domain asked, for twice the base window; nobody answered.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_TRUE(map.children.empty());
  EXPECT_EQ(sent.next_hops(), (std::vector<uint32_t>{5}));
  ASSERT_EQ(sent.requests().size(), 1u);
  EXPECT_EQ(sent.requests()[0], (DiscoverNetworkRequest{1, {9, 0}, true}));
  EXPECT_EQ(sent.origins()[0], (Origin{0, K_NODE}));
  EXPECT_EQ(sent.ttls()[0], DEFAULT_TTL - 1);
}

TEST_F(HubNetworkMap, ARequestedDepthBeyondTheCapIsCut) {
  SentRequests sent;
  hub_.add_route(5, 5, sent.sender(), true);
  // A depth of 255 would hold the worker for over two minutes per domain.
  const auto started = std::chrono::steady_clock::now();
  map_from(hub_, walk(255, {}, false), 1, 60000ms);
  // The cut walk ends within the 5 s budget; the ceiling is far below the
  // two minutes of an uncut one and leaves a loaded machine its stalls.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
  ASSERT_EQ(sent.requests().size(), 1u);
  EXPECT_EQ(sent.requests()[0].depth, HubCore::K_MAX_NETWORK_MAP_WALK_DEPTH - 1);
}

// Hands `hub` a REQUEST on `topic` from K_ASKER.
void request(FakeWireHub& hub, uint16_t topic_id, uint32_t msg_id, const Bytes& payload) {
  FrameMembers members;
  members.topic_id = topic_id;
  members.msg_id = msg_id;
  hub.receive(wire_frame(MessageType::REQUEST, hub.address(), members, payload, K_ASKER));
}

bool answered(const FakeWireHub& hub, uint32_t msg_id) {
  for (const auto& f : hub.sent_of(MessageType::RESPONSE)) {
    if (f.decoded.msg_id == msg_id) return true;
  }
  return false;
}

using test_support::K_PATIENCE;

TEST_F(HubNetworkMap, AWalkKeepsToItsTimeBudget) {
  SentRequests sent;
  // More domains than the budget has windows for; none answers.
  const uint32_t domains = 40;
  for (uint32_t d = 10; d < 10 + domains; ++d) hub_.add_route(d, d, sent.sender(), true);
  request(hub_, K_MAP_TOPIC, 1, walk(1, {}, false));
  ASSERT_TRUE(eventually([&] { return answered(hub_, 1); }, K_PATIENCE));
  const auto window = HubCore::DEFAULT_DISCOVERY_TIMEOUT;
  EXPECT_GE(sent.requests().size(), 1u);
  EXPECT_LE(sent.requests().size(), size_t(HubCore::K_NETWORK_MAP_WALK_BUDGET / window));
}

TEST_F(HubNetworkMap, PlainRequestsAreAnsweredWhileAWalkRuns) {
  SentRequests sent;
  hub_.add_route(5, 5, sent.sender(), true);  // never answers
  hub_.serve("plain", [](const Bytes& in) { return in; }, "");
  // The deepest walk waits the longest window for domain 5.
  request(hub_, K_MAP_TOPIC, 1, walk(HubCore::K_MAX_NETWORK_MAP_WALK_DEPTH, {}, false));
  ASSERT_TRUE(eventually([&] { return sent.requests().size() == 1; }, K_PATIENCE));
  request(hub_, proto::bus::topic_hash("plain"), 2, Bytes{'p'});
  ASSERT_TRUE(eventually([&] { return answered(hub_, 2); }, K_PATIENCE));
  EXPECT_FALSE(answered(hub_, 1)) << "the plain request waited for the walk";
  EXPECT_TRUE(eventually([&] { return answered(hub_, 1); }, K_PATIENCE));
}

TEST(HubNetworkMapWalk, AWalkStopsWhenTheNodeStops) {
  SentRequests sent;
  auto hub = std::make_unique<FakeWireHub>(K_NODE, "node", nullptr, 0, K_WINDOW);
  hub->attach();
  for (uint32_t d = 10; d < 26; ++d) hub->add_route(d, d, sent.sender(), true);
  request(*hub, K_MAP_TOPIC, 1, walk(HubCore::K_MAX_NETWORK_MAP_WALK_DEPTH, {}, false));
  ASSERT_TRUE(eventually([&] { return sent.requests().size() == 1; }, K_PATIENCE));
  hub.reset();  // returns once the walk has given up
  EXPECT_EQ(sent.requests().size(), 1u) << "the walk went on asking while the node stopped";
}

// Two domains on two wires, joined by a pair of gateway nodes; the node
// asked walks one level into domain 1.
TEST(HubNetworkMapWalk, RepliesOfAFurtherDomainAreMerged) {
  FakeWire wire0;
  FakeWire wire1;
  FakeWireHub asked(K_NODE, "asked", &wire0, 0, K_WINDOW);
  FakeWireHub gateway0(1100, "gateway", &wire0, 0, K_WINDOW);
  FakeWireHub gateway1(50000, "gateway", &wire1, 1, K_WINDOW);
  FakeWireHub remote(300, "remote", &wire1, 1, K_WINDOW);
  for (FakeWireHub* hub : {&asked, &gateway0, &gateway1, &remote}) hub->attach();
  const auto into = [](FakeWireHub& other) -> RouteSender {
    return [&other](uint32_t next_hop, MessageType type, uint32_t msg_id, uint16_t topic_id,
                    std::optional<Origin> origin, uint8_t ttl, uint16_t fragment_index,
                    uint8_t flags, const Bytes& data, uint32_t uncompressed_size) {
      other.inject_frame(next_hop, type, msg_id, topic_id, origin, ttl, data, fragment_index, flags,
                         uncompressed_size);
    };
  };
  gateway0.add_route(1, 1, into(gateway1), true);
  gateway1.add_route(0, 0, into(gateway0), true);
  auto module = remote.connect(1300, identity("control"));
  module->serve("info", [](const Bytes& in) { return in; }, "the remote's info");
  // Each side learns the other domain from its gateway and is heard by it.
  asked.discover();
  remote.discover();
  gateway1.discover();
  ASSERT_TRUE(asked.has_local_route(1));
  ASSERT_TRUE(remote.has_local_route(0));

  const NetworkDomain map = map_from(asked, walk(1), 1);
  ASSERT_EQ(map.children.size(), 1u);
  const NetworkDomain& far = map.children[0];
  EXPECT_EQ(far.domain, 1u);
  // The remote and the gateway's far side both answered, each listing both:
  // every hub once, the remote with its module.
  std::vector<uint32_t> hubs = hub_addresses(far);
  std::sort(hubs.begin(), hubs.end());
  EXPECT_EQ(hubs, (std::vector<uint32_t>{300, 50000}));
  for (const auto& hub : far.hubs) {
    if (hub.address != 300) continue;
    ASSERT_EQ(hub.modules.size(), 1u);
    EXPECT_EQ(hub.modules[0].address, 1300u);
    ASSERT_EQ(hub.modules[0].topics.size(), 1u);
    EXPECT_EQ(hub.modules[0].topics[0].name, "info");
  }
  // The request went into domain 1 one level shallower, naming domain 0.
  const auto crossed = gateway1.sent_of(MessageType::REQUEST);
  ASSERT_EQ(crossed.size(), 1u);
  EXPECT_EQ(crossed[0].dest, 1u);
  EXPECT_EQ(DiscoverNetworkRequest::parse(*crossed[0].data),
            (DiscoverNetworkRequest{0, {0}, true}));
}

}  // namespace
}  // namespace velmarch::bus::testing
