#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using proto::bus::DiscoveryRecord;
using proto::bus::Origin;

constexpr uint32_t BROADCAST = HubCore::BROADCAST_ADDRESS;
const std::string K_ROUTE_TOPIC = "route.echo";
const uint16_t K_ROUTE_TOPIC_ID = proto::bus::topic_hash(K_ROUTE_TOPIC.c_str());

WireFrame frame_of(MessageType type, uint32_t dest, const FrameMembers& members, Bytes data,
                   uint16_t source = K_PEER) {
  return wire_frame(type, dest, members, std::move(data), source);
}

FrameMembers with_ttl(uint8_t ttl, std::optional<Origin> origin = std::nullopt) {
  FrameMembers m;
  m.topic_id = K_ROUTE_TOPIC_ID;
  m.msg_id = 41;
  m.ttl = ttl;
  m.origin = origin;
  return m;
}

// One frame as a route's sender received it.
struct Handed {
  uint32_t next_hop = 0;
  MessageType type{};
  uint32_t msg_id = 0;
  std::optional<Origin> origin;
  uint8_t ttl = 0;
  Bytes data;
};

// Records every frame handed to the route senders it makes.
class SenderLog {
 public:
  RouteSender sender() {
    return [this](uint32_t next_hop, MessageType type, uint32_t msg_id, uint16_t,
                  std::optional<Origin> origin, uint8_t ttl, uint16_t, uint8_t, const Bytes& data,
                  uint32_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      handed_.push_back({next_hop, type, msg_id, origin, ttl, data});
    };
  }
  std::vector<Handed> handed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
  }

 private:
  mutable std::mutex mutex_;  // guards handed_
  std::vector<Handed> handed_;
};

Bytes discovery_body(const std::string& name, std::vector<DiscoveryRecord> records) {
  return proto::bus::encode_identity_topics_and_roles(
      proto::bus::make_identity(name, "peer", 1, "", ""), {}, {}, records, {}, {});
}

class HubRouting : public ::testing::Test {
 protected:
  HubRouting() : hub_(K_NODE, "node", nullptr, 0, K_WINDOW) {
    hub_.attach();
    hub_.clear_sent();  // the claim's probe and announcement
  }

  FakeWireHub hub_;
  SenderLog log_;
};

TEST_F(HubRouting, HopBudgetOfFramesHandedToASender) {
  hub_.add_route(1, 1, log_.sender(), true);
  struct Case {
    const char* name;
    std::optional<uint8_t> ttl;  // none: the member is absent
    std::optional<uint8_t> handed_on;
  };
  const Case cases[] = {
      {"without a ttl member counts as 8", std::nullopt, 7},
      {"ttl 1 is handed on with 0", 1, 0},
      {"ttl 0 is dropped", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log_.handed().size();
    hub_.receive(frame_of(MessageType::EVENT, 1, with_ttl(c.ttl.value_or(DEFAULT_TTL)), {1, 2}));
    const auto handed = log_.handed();
    if (!c.handed_on) {
      EXPECT_EQ(handed.size(), before);
      continue;
    }
    ASSERT_EQ(handed.size(), before + 1);
    EXPECT_EQ(handed.back().ttl, *c.handed_on);
    EXPECT_EQ(handed.back().data, (Bytes{1, 2}));
  }
  EXPECT_TRUE(hub_.sent().empty());
}

TEST_F(HubRouting, TheSenderGetsTheRoutesNextHop) {
  hub_.add_route(77, 1, log_.sender(), false);
  hub_.receive(frame_of(MessageType::EVENT, 77, with_ttl(5), {9}));
  const auto handed = log_.handed();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].next_hop, 1u);
  EXPECT_EQ(handed[0].msg_id, 41u);
  EXPECT_EQ(handed[0].ttl, 4);
}

TEST_F(HubRouting, AForwardedRequestGetsItsRequesterAsOrigin) {
  hub_.add_route(1, 1, log_.sender(), true);
  hub_.receive(frame_of(MessageType::REQUEST, 1, with_ttl(8), {1}));
  hub_.receive(frame_of(MessageType::REQUEST, 1, with_ttl(8, Origin{3, 9}), {2}));
  hub_.receive(frame_of(MessageType::EVENT, 1, with_ttl(8), {3}));
  const auto handed = log_.handed();
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[0].origin, (Origin{0, K_PEER}));
  EXPECT_EQ(handed[1].origin, (Origin{3, 9}));  // kept as it came
  EXPECT_FALSE(handed[2].origin.has_value());
}

TEST_F(HubRouting, FramesWithoutRouteOrForTheOwnTransportAreDropped) {
  hub_.add_route(1, 1, {}, true);  // a learned route: the node's own transport
  hub_.receive(frame_of(MessageType::EVENT, 1, with_ttl(8), {1}));
  hub_.receive(frame_of(MessageType::EVENT, 5, with_ttl(8), {1}));
  EXPECT_TRUE(hub_.sent().empty());
}

TEST_F(HubRouting, RepliesToAnotherDomainLeaveThroughItsRoute) {
  hub_.add_route(1, 1, {}, true);
  hub_.serve(K_ROUTE_TOPIC, [](const Bytes& payload) { return payload; }, "echo");
  hub_.receive(frame_of(MessageType::REQUEST, K_NODE, with_ttl(8, Origin{1, 50000}), {4, 2}));
  ASSERT_TRUE(eventually([&] { return !hub_.sent_of(MessageType::RESPONSE).empty(); }));
  const WireFrame reply = hub_.sent_of(MessageType::RESPONSE).front();
  EXPECT_EQ(reply.dest, 1u);
  EXPECT_EQ(reply.source, K_NODE);
  EXPECT_EQ(reply.decoded.msg_id, 41u);
  EXPECT_EQ(reply.decoded.ttl, 7);
  EXPECT_EQ(reply.decoded.origin, (Origin{0, K_NODE}));
  EXPECT_EQ(reply.data, (Bytes{4, 2}));
}

TEST_F(HubRouting, RouteKeyForAnOrigin) {
  EXPECT_EQ(hub_.route_key_for(Origin{0, 7}), 7u);
  EXPECT_EQ(hub_.route_key_for(Origin{1, 7}), 1u);
  EXPECT_EQ(hub_.route_key_for(Origin{0, 0xFFFF}), 65535u);
}

TEST_F(HubRouting, RoutesAreLearnedFromDiscoveryRecords) {
  hub_.add_route(5, 5, log_.sender(), true);  // a bridge route stays
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, BROADCAST, {},
                        discovery_body("peer", {{"", 0, 1, "own domain"},
                                                {"", 3, 1, "forwarded"},
                                                {"", 4, 2, "another kind"},
                                                {"", K_NODE, 1, "our address"},
                                                {"", 5, 1, "forwarded"}})));
  EXPECT_TRUE(hub_.has_local_route(3));
  EXPECT_TRUE(hub_.is_known_domain(3));
  EXPECT_TRUE(hub_.is_known_domain(0));
  for (uint32_t skipped : {0u, 4u, K_NODE}) EXPECT_FALSE(hub_.has_local_route(skipped)) << skipped;
  hub_.receive(frame_of(MessageType::EVENT, 5, with_ttl(8), {1}));
  EXPECT_EQ(log_.handed().size(), 1u);
}

// Frames handed over by a gateway's other node, on a node of domain 1.
class HubInject : public ::testing::Test {
 protected:
  HubInject() : hub_(K_NODE, "gateway-side", nullptr, 1, K_WINDOW) {
    hub_.attach();
    hub_.serve(K_ROUTE_TOPIC, [this](const Bytes& payload) {
      served_.fetch_add(1);
      return payload;
    }, "echo");
    hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 1, {}, discovery_body("device", {})));
    hub_.clear_sent();
  }

  void inject(uint32_t dest, MessageType type, Bytes payload, uint8_t ttl = 5, uint8_t flags = 0,
              uint32_t uncompressed_size = 0) {
    hub_.inject_frame(dest, type, 41, K_ROUTE_TOPIC_ID, Origin{0, 211}, ttl, std::move(payload), 0, flags,
                      uncompressed_size);
  }
  size_t sent_out(MessageType type) const { return hub_.sent_of(type).size(); }

  FakeWireHub hub_;
  std::atomic<int> served_{0};
  SenderLog log_;
};

TEST_F(HubInject, OutboundFramesAreSentOutAndHandledAsBroadcasts) {
  // Own domain, BROADCAST and a device heard here.
  for (uint32_t dest : {1u, BROADCAST, static_cast<uint32_t>(K_PEER)}) {
    SCOPED_TRACE(dest);
    hub_.clear_sent();
    const int served_before = served_.load();
    inject(dest, MessageType::REQUEST, {7});
    const auto out = hub_.sent_of(MessageType::REQUEST);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dest, dest);
    EXPECT_EQ(out[0].decoded.ttl, 5);  // the forwarding node took its unit
    EXPECT_EQ(out[0].decoded.origin, (Origin{0, 211}));
    EXPECT_EQ(out[0].source, K_NODE);
    ASSERT_TRUE(eventually([&] { return served_.load() == served_before + 1; }));
    // The reply goes back toward the requester's domain.
    ASSERT_TRUE(eventually([&] { return sent_out(MessageType::RESPONSE) == 1; }));
    EXPECT_EQ(hub_.sent_of(MessageType::RESPONSE)[0].dest, 0u);
  }
}

TEST_F(HubInject, FramesForTheNodeOrItsClientsAreHandledHereOnly) {
  auto client = hub_.connect(1211, proto::bus::make_identity("control", "x", 1, "", ""));
  std::atomic<int> client_served{0};
  client->serve(K_ROUTE_TOPIC, [&](const Bytes& payload) {
    client_served.fetch_add(1);
    return payload;
  }, "echo");
  inject(K_NODE, MessageType::REQUEST, {1});
  inject(1211, MessageType::REQUEST, {2});
  ASSERT_TRUE(eventually([&] { return served_.load() == 1 && client_served.load() == 1; }));
  EXPECT_EQ(sent_out(MessageType::REQUEST), 0u);
}

TEST_F(HubInject, UnknownDestinationsGoOnThroughTheNodesRoutes) {
  hub_.add_route(9, 9, {}, true);
  inject(9, MessageType::EVENT, {1}, 5);
  inject(10, MessageType::EVENT, {2}, 5);  // no route: dropped
  const auto out = hub_.sent_of(MessageType::EVENT);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest, 9u);
  EXPECT_EQ(out[0].decoded.ttl, 4);
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(HubInject, DamagedCompressedPayloadIsSentOutButNotHandled) {
  inject(1, MessageType::REQUEST, {0xde, 0xad, 0xbe, 0xef}, 5, K_FLAG_COMPRESSED, 2000);
  EXPECT_EQ(sent_out(MessageType::REQUEST), 1u);
  // Requests are handled in turn: once one injected after it is answered,
  // the damaged one would have been handled before it.
  inject(1, MessageType::REQUEST, {9});
  ASSERT_TRUE(eventually([&] {
    for (const auto& reply : hub_.sent_of(MessageType::RESPONSE)) {
      if (reply.data == std::vector<uint8_t>{9}) return true;
    }
    return false;
  }));
  EXPECT_EQ(served_.load(), 1);
}

TEST_F(HubInject, GatewaySideSkipsInjectedBroadcastNetworkMapRequests) {
  hub_.set_skip_broadcast_discovery_response(true);
  const uint16_t map_topic = proto::bus::topic_hash(HubCore::K_DISCOVER_NETWORK_TOPIC);
  hub_.inject_frame(1, MessageType::REQUEST, 41, map_topic, Origin{0, 211}, 5, {}, 0, 0, 0);
  EXPECT_EQ(sent_out(MessageType::REQUEST), 1u);
  // Map requests are answered in turn: once one addressed to the node after
  // it is answered, the broadcast one would have been answered before it.
  hub_.inject_frame(K_NODE, MessageType::REQUEST, 42, map_topic, Origin{0, 211}, 5, {}, 0, 0, 0);
  ASSERT_TRUE(eventually([&] { return sent_out(MessageType::RESPONSE) != 0; }));
  const auto replies = hub_.sent_of(MessageType::RESPONSE);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].decoded.msg_id, 42u);
}

// Two domains, each on its own wire, joined by a pair of gateway nodes
// that hand frames straight into each other.
class TwoDomains : public ::testing::Test {
 protected:
  static constexpr uint32_t K_GATEWAY_0 = 1100;
  static constexpr uint32_t K_GATEWAY_1 = 50000;
  static constexpr uint32_t K_REMOTE = 300;  // a node of domain 1

  TwoDomains()
      : requester_(K_NODE, "requester", &wire0_, 0, K_WINDOW),
        bystander_(400, "bystander", &wire0_, 0, K_WINDOW),
        gateway0_(K_GATEWAY_0, "gateway", &wire0_, 0, K_WINDOW),
        gateway1_(K_GATEWAY_1, "gateway", &wire1_, 1, K_WINDOW),
        remote_(K_REMOTE, "remote", &wire1_, 1, K_WINDOW) {
    for (FakeWireHub* hub : {&requester_, &bystander_, &gateway0_, &gateway1_, &remote_}) {
      hub->attach();
    }
    gateway0_.add_route(1, 1, into(gateway1_), true);
    gateway1_.add_route(0, 0, into(gateway0_), true);
    gateway0_.add_route(K_REMOTE, K_REMOTE, into(gateway1_), false);
    remote_.serve(K_ROUTE_TOPIC, [](const Bytes& payload) { return Bytes(payload.rbegin(), payload.rend()); },
                  "reverses");
    // The remote node learns domain 0 from the gateway; the gateway hears it.
    remote_.discover();
    gateway1_.discover();
  }

  static RouteSender into(FakeWireHub& other) {
    return [&other](uint32_t next_hop, MessageType type, uint32_t msg_id, uint16_t topic_id,
                    std::optional<Origin> origin, uint8_t ttl, uint16_t fragment_index,
                    uint8_t flags, const Bytes& data, uint32_t uncompressed_size) {
      other.inject_frame(next_hop, type, msg_id, topic_id, origin, ttl, data, fragment_index, flags,
                         uncompressed_size);
    };
  }

  FakeWire wire0_;
  FakeWire wire1_;
  FakeWireHub requester_;
  FakeWireHub bystander_;
  FakeWireHub gateway0_;
  FakeWireHub gateway1_;
  FakeWireHub remote_;
};

TEST_F(TwoDomains, ARequestCrossesAndItsReplyReachesTheRightWaiter) {
  ASSERT_TRUE(remote_.has_local_route(0));
  ASSERT_TRUE(gateway1_.find_device(K_REMOTE).has_value());
  auto client = requester_.connect(211, proto::bus::make_identity("diagnostics", "x", 1, "", ""));
  // Both nodes of domain 0 learn domain 1 from the gateway, so each holds
  // a route that re-sends on the shared wire.
  requester_.discover();
  bystander_.discover();
  ASSERT_TRUE(bystander_.has_local_route(1));
  ASSERT_TRUE(requester_.has_local_route(1));
  for (FakeWireHub* hub : {&requester_, &bystander_, &gateway0_, &gateway1_, &remote_}) {
    hub->clear_sent();
  }

  const auto reply = client->request_to(K_REMOTE, K_ROUTE_TOPIC, {1, 2, 3}, 60s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{3, 2, 1}));

  // The request crossed under the gateway's own message id; its reply,
  // answered to domain 0, went out on domain 0's wire once, by the gateway,
  // to the requester alone with the requester's id, the responder as origin.
  const auto asked = requester_.sent_of(MessageType::REQUEST);
  const auto crossed = gateway1_.sent_of(MessageType::REQUEST);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(crossed.size(), 1u);
  EXPECT_EQ(crossed[0].decoded.origin, (Origin{0, 211}));
  EXPECT_EQ(remote_.sent_of(MessageType::RESPONSE)[0].dest, 0u);
  const auto replies = gateway0_.sent_of(MessageType::RESPONSE);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].dest, 211u);
  EXPECT_EQ(replies[0].decoded.msg_id, asked[0].decoded.msg_id);
  EXPECT_EQ(replies[0].decoded.origin, (Origin{1, K_REMOTE}));
  EXPECT_EQ(replies[0].decoded.ttl, 6);  // one unit per forwarding node
  // Every frame crossed once: nobody re-sent what the wire carried.
  EXPECT_EQ(requester_.sent().size(), 1u);
  EXPECT_TRUE(bystander_.sent().empty());
  EXPECT_EQ(gateway0_.sent().size(), 1u);
  EXPECT_EQ(gateway1_.sent().size(), 1u);  // the request, sent out in domain 1
  EXPECT_EQ(remote_.sent().size(), 1u);    // the reply
}

// Two requesters on two nodes of domain 0, with equal message ids, ask the
// remote node at once; it answers one at a time, each reply to domain 0.
TEST_F(TwoDomains, RepliesCrossingBackReachOnlyTheirRequester) {
  remote_.serve("route.slow", [](const Bytes& payload) {
    std::this_thread::sleep_for(100ms);
    return Bytes(payload.rbegin(), payload.rend());
  }, "reverses, late");
  auto first = requester_.connect(211, proto::bus::make_identity("first", "x", 1, "", ""));
  auto second = bystander_.connect(411, proto::bus::make_identity("second", "x", 1, "", ""));
  for (FakeWireHub* hub : {&requester_, &bystander_}) {
    while (hub->next_msg_id() < 999) {
    }
    hub->clear_sent();
  }
  std::optional<Bytes> first_reply, second_reply;
  std::thread asking([&] { first_reply = first->request_to(K_REMOTE, "route.slow", {1, 2}, 60s); });
  second_reply = second->request_to(K_REMOTE, "route.slow", {3, 4}, 60s);
  asking.join();
  ASSERT_EQ(requester_.sent_of(MessageType::REQUEST).at(0).decoded.msg_id, 1000u);
  ASSERT_EQ(bystander_.sent_of(MessageType::REQUEST).at(0).decoded.msg_id, 1000u);
  EXPECT_EQ(first_reply, (Bytes{2, 1}));
  EXPECT_EQ(second_reply, (Bytes{4, 3}));
}

TEST_F(TwoDomains, AReplyForNoRequestHandedAcrossIsDropped) {
  auto client = bystander_.connect(411, proto::bus::make_identity("other", "x", 1, "", ""));
  gateway0_.clear_sent();
  // Nobody in domain 0 serves the topic; replies to the domain that answer
  // nothing the gateway handed across must not reach the waiter.
  std::thread crossing([&] {
    std::this_thread::sleep_for(50ms);
    for (uint32_t id = 1; id < 128; ++id) {
      gateway0_.inject_frame(0, MessageType::RESPONSE, id, 0, Origin{1, K_REMOTE}, 5, {9}, 0, 0, 0);
    }
  });
  const auto any = client->request_to(BROADCAST, K_ROUTE_TOPIC, {1}, 300ms);
  crossing.join();
  EXPECT_FALSE(any.has_value());
  EXPECT_TRUE(gateway0_.sent().empty());
}

}  // namespace
}  // namespace velmarch::bus::testing
