// In-process clients through their node: the hooks, registration, address
// resolution, and the client operations end to end between nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "framework/bus/tables/device_registry.h"
#include "framework/bus/wire/network_map.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using proto::bus::Origin;
using proto::bus::TopicKind;

// Two nodes on one wire, each ready to host clients.
class HubClients : public ::testing::Test {
 protected:
  // Short probe windows: the fake wire answers at once.
  HubClients() : left_(200, "left", &wire_, 0, 20ms), right_(201, "right", &wire_, 0, 20ms) {
    left_.attach();
    right_.attach();
    for (FakeWireHub* hub : {&left_, &right_}) {
      hub->set_warning_sink([this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        warnings_.push_back(text);
      });
    }
  }

  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

  // The network map `hub` answers with.
  proto::bus::NetworkDomain map_of(FakeWireHub& asker) {
    const auto reply = asker.request(HubCore::K_DISCOVER_NETWORK_TOPIC,
                                     proto::bus::DiscoverNetworkRequest{}.build(), 60000ms);
    EXPECT_TRUE(reply.has_value());
    auto map = proto::bus::decode_network_domain(reply.value_or(Bytes{}));
    EXPECT_TRUE(map.has_value());
    return map.value_or(proto::bus::NetworkDomain{});
  }

  FakeWire wire_;
  FakeWireHub left_;
  FakeWireHub right_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(HubClients, AdvertisedTopicsAndTheirOwners) {
  auto logger = left_.connect(1200, identity("logger"));
  auto config = left_.connect(2200, identity("config"));
  auto nameless = left_.connect(3200, identity(""));
  logger->advertise("read", "logger's read");
  config->advertise("read", "config's read");
  nameless->advertise("anonymous", "");
  logger->serve(
      "level.get", [](const Bytes&) { return Bytes{'3'}; }, "the level");

  std::map<std::string, proto::bus::TopicDescription> publications;
  const DiscoveredDevice own = left_.discovered_devices().at(200);
  for (auto& t : own.publications) publications[t.name] = t;
  EXPECT_EQ(publications.at("read").description, "config's read") << "the later one wins";
  EXPECT_TRUE(publications.count("anonymous"));
  EXPECT_EQ(publications.at("level.get").kind, TopicKind::kServed);

  const auto map = map_of(right_);
  EXPECT_EQ(map.domain, 0u);
  ASSERT_EQ(map.hubs.size(), 2u) << "the node, then the device it has heard";
  EXPECT_EQ(map.hubs[1].address, 201u);
  EXPECT_EQ(map.hubs[0].address, 200u);
  EXPECT_EQ(map.hubs[0].name, "left");
  std::map<std::string, std::set<std::string>> modules;
  for (const auto& m : map.hubs[0].modules) {
    for (const auto& t : m.topics) modules[m.name].insert(t.name);
    modules[m.name];
  }
  EXPECT_EQ(modules, (std::map<std::string, std::set<std::string>>{
                         {"", {}}, {"config", {"read"}}, {"logger", {"level.get", "read"}}}));
}

TEST_F(HubClients, AMalformedNetworkMapRequestGetsTheDomainAlone) {
  for (const Bytes& request : {Bytes{}, Bytes{1, 2}}) {
    const auto reply = right_.request(HubCore::K_DISCOVER_NETWORK_TOPIC, request, 60000ms);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(proto::bus::decode_network_domain(*reply), (proto::bus::NetworkDomain{0, {}, {}}));
  }
}

TEST_F(HubClients, ASubscriptionIsListedButNotAnnounced) {
  auto client = left_.connect(1200, identity("c"));
  left_.clear_sent();
  client->subscribe(
      "log.*", [](const Bytes&) {}, "every log topic");
  const auto own = left_.discovered_devices().at(200);
  ASSERT_EQ(own.subscriptions.size(), 1u);
  EXPECT_EQ(own.subscriptions[0].name, "log.*");
  EXPECT_EQ(own.subscriptions[0].description, "every log topic");
  EXPECT_TRUE(left_.sent_of(MessageType::SUBSCRIBE_REQUEST).empty());
}

TEST_F(HubClients, RequestsAndRepliesCarryTheClientsOrigin) {
  auto server = left_.connect(1200, identity("server"));
  auto asker = right_.connect(1201, identity("asker"));
  server->serve(
      "svc.echo", [](const Bytes& in) { return in; }, "");
  EXPECT_EQ(asker->request_to(1200, "svc.echo", Bytes{7}, 60000ms), (Bytes{7}));
  const auto requests = right_.sent_of(MessageType::REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dest, 1200u);
  EXPECT_EQ(requests[0].source, 201) << "frames carry the node's address";
  EXPECT_EQ(requests[0].decoded.origin, (Origin{0, 1201}));
  EXPECT_EQ(requests[0].decoded.topic_id, proto::bus::topic_hash("svc.echo"));
  const auto replies = left_.sent_of(MessageType::RESPONSE);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].dest, 1201u);
  EXPECT_EQ(replies[0].decoded.origin, (Origin{0, 1200}));
  EXPECT_EQ(replies[0].decoded.topic_id, 0);
}

TEST_F(HubClients, PropertiesGettersAndSetters) {
  auto service = left_.connect(1200, identity("logger"));
  std::string level = "3";
  service->serve_property(
      "level", [&] { return level; },
      [&](const std::string& value) {
        level = value;
        return "ok:" + value;
      },
      "current level", "set the level");
  auto asker = right_.connect(1201, identity("asker"));
  EXPECT_EQ(asker->request_to(1200, "level.get", Bytes{'x'}, 60000ms), (Bytes{'3'}));
  EXPECT_EQ(asker->request_to(1200, "level.set", Bytes{'2'}, 60000ms), (Bytes{'o', 'k', ':', '2'}));
  EXPECT_EQ(level, "2");
  std::map<std::string, bool> flags;
  const DiscoveredDevice own = left_.discovered_devices().at(200);
  for (auto& t : own.publications) flags[t.name] = t.flag;
  EXPECT_FALSE(flags.at("level.get"));
  EXPECT_TRUE(flags.at("level.set"));
}

TEST_F(HubClients, CallCollectsEveryReplyWithinItsWindow) {
  FakeWireHub third(202, "third", &wire_);
  third.attach();
  auto a = left_.connect(1200, identity("a"));
  auto b = third.connect(1202, identity("b"));
  // Both handlers of one call wait for each other, then reply 100 ms later:
  // the two replies come together, whatever the scheduling, so that neither
  // races the 300 ms window that follows the first.
  std::atomic<int> entered{0};
  auto slow = [&entered](Bytes reply) {
    return [reply, &entered](const Bytes&) {
      const int me = ++entered;
      const int both = (me + 1) / 2 * 2;
      eventually([&] { return entered.load() >= both; }, 60000ms);
      std::this_thread::sleep_for(100ms);
      return reply;
    };
  };
  a->serve("who", slow(Bytes{'a'}), "");
  b->serve("who", slow(Bytes{'b'}), "");
  auto asker = right_.connect(1201, identity("asker"));

  auto start = std::chrono::steady_clock::now();
  const auto replies = asker->call(HubCore::BROADCAST_ADDRESS, "who", Bytes{}, 60000ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(replies, (std::unordered_map<uint32_t, Bytes>{{1200, {'a'}}, {1202, {'b'}}}));
  EXPECT_GE(took, 380ms) << "first reply after 100 ms, then the 300 ms window";
  // The window, not the minute's deadline, ends the call; the ceiling is
  // many times the ~400 ms it takes, so no stall of a loaded machine reaches it.
  EXPECT_LT(took, 30s);

  start = std::chrono::steady_clock::now();
  const auto none = asker->call(HubCore::BROADCAST_ADDRESS, "who", Bytes{}, 50ms);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(none.empty());
  // Ended by its 50 ms deadline; the ceiling is many times that, for load.
  EXPECT_LT(took, 10s);
}

TEST_F(HubClients, SubscribeReplaysTheOwnNodesRetainedPayloads) {
  left_.publish("log.entry", Envelope{{{"n", "1"}}, {}});
  left_.publish("log.line", Envelope{{{"n", "2"}}, {}});
  left_.publish("other", Envelope{});
  auto client = left_.connect(1200, identity("c"));
  std::set<std::string> replayed;
  client->subscribe(
      "log.*", [&](const Bytes& p) { replayed.insert(decode_envelope(p).fields.at("n")); }, "");
  EXPECT_EQ(replayed, (std::set<std::string>{"1", "2"}));
  // Payloads retained in another node are not replayed to a client.
  auto remote = right_.connect(1201, identity("r"));
  int remote_got = 0;
  remote->subscribe(
      "log.entry", [&](const Bytes&) { ++remote_got; }, "");
  EXPECT_EQ(remote_got, 0);
}

TEST_F(HubClients, ClientAddressesAreResolvedAroundTheNodeAndItsClients) {
  EXPECT_EQ(left_.resolve_local_client_address(1200, 1, "free"), 1200u);
  EXPECT_TRUE(warnings().empty());
  const uint32_t moved = left_.resolve_local_client_address(200, 1, "svc");
  EXPECT_NE(moved, 200u);
  EXPECT_GE(moved, 1u);
  EXPECT_LE(moved, 65533u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "[bus] WARNING: local-client address 200 already in use on this bus (probe 1/8) - "
            "retrying with an alternate address");

  // A destroyed client's address stays taken until a delivery prunes it.
  auto gone = left_.connect(1300, identity("gone"));
  gone.reset();
  EXPECT_NE(left_.resolve_local_client_address(1300, 1, "x"), 1300u);
  WireFrame frame;
  frame.type = MessageType::EVENT;
  frame.source = 201;
  frame.dest = 1300;
  frame.members = encode_members(select_members(MessageType::EVENT, FrameMembers{}));
  frame.data = Bytes{1};
  left_.receive(frame);
  EXPECT_EQ(left_.resolve_local_client_address(1300, 1, "x"), 1300u);
}

TEST_F(HubClients, EightTakenCandidatesGiveUpOnTheLast) {
  const std::string name = "crowded";
  std::vector<std::shared_ptr<LocalClient>> holders;
  holders.push_back(left_.connect(5000, identity("h")));
  for (int attempt = 1; attempt < 8; ++attempt) {
    const uint32_t alternate = left_.resolve_local_client_address(5000, 9, name);
    holders.push_back(left_.connect(alternate, identity("h")));
  }
  const size_t before = warnings().size();
  const uint32_t last = left_.resolve_local_client_address(5000, 9, name);
  EXPECT_EQ(last, holders.back()->address());
  const auto all = warnings();
  ASSERT_EQ(all.size(), before + 9);
  EXPECT_EQ(
      all.back(),
      "[bus] WARNING: giving up after 8 probe attempts - committing local client to address " +
          std::to_string(last) +
          " even though it still appears to be in use; two clients may now both answer to "
          "the same address");
}

TEST_F(HubClients, TheNodesOwnAddressComesFromItsPreference) {
  FakeWireHub derived(HubCore::BROADCAST_ADDRESS, "derived", nullptr, 0, 20ms);
  derived.attach();
  EXPECT_NE(derived.address(), HubCore::BROADCAST_ADDRESS);
  EXPECT_GE(derived.address(), 1u);
  EXPECT_LE(derived.address(), 65533u);
  FakeWireHub zero(0, "zero", nullptr, 0, 20ms);
  zero.attach();
  EXPECT_EQ(zero.address(), 0u);
}

}  // namespace
}  // namespace velmarch::bus::testing
