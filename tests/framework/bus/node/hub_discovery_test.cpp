#include "framework/bus/node/hub_core.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velmarch::bus {
namespace {

using namespace std::chrono_literals;
using proto::bus::MessageType;
using proto::bus::TopicDescription;
using proto::bus::TopicKind;
using testing::Bytes;
using testing::FakeWire;
using testing::FakeWireHub;
using testing::WireFrame;
constexpr uint32_t BROADCAST_ADDRESS = HubCore::BROADCAST_ADDRESS;

WireFrame frame_of(MessageType type, uint16_t source, uint32_t dest, FrameData data = Bytes{}) {
  WireFrame frame;
  frame.type = type;
  frame.source = source;
  frame.dest = dest;
  frame.data = std::move(data);
  return frame;
}

Bytes body_of(const std::string& name, std::vector<TopicDescription> publications = {}) {
  return proto::bus::encode_identity_topics_and_roles(
      proto::bus::make_identity(name, "peer", 1, "", ""), publications, {}, {}, {}, {});
}

class HubDiscovery : public ::testing::Test {
 protected:
  HubDiscovery() : hub_(200, "node") {
    hub_.attach();
    hub_.clear_sent();  // the claim's probe and announcement
  }

  void request_from(uint16_t source) {
    hub_.receive(frame_of(MessageType::DISCOVERY_REQUEST, source, BROADCAST_ADDRESS));
  }
  std::vector<uint32_t> answer_destinations() const {
    std::vector<uint32_t> out;
    for (const auto& f : hub_.sent_of(MessageType::DISCOVERY_RESPONSE)) out.push_back(f.dest);
    return out;
  }

  FakeWireHub hub_;
};

TEST_F(HubDiscovery, AnswersAreSpacedByTheProbeWindowPerRequester) {
  request_from(120);
  hub_.advance_clock(100ms);
  request_from(120);
  request_from(121);  // another requester has its own spacing
  EXPECT_EQ(answer_destinations(), (std::vector<uint32_t>{120, 121}));
  hub_.advance_clock(150ms);  // 250 ms after the first answer
  request_from(120);
  EXPECT_EQ(answer_destinations(), (std::vector<uint32_t>{120, 121, 120}));

  // Every 150 ms: answered every 300 ms, measured from the last answer.
  hub_.clear_sent();
  hub_.advance_clock(1s);
  for (int i = 0; i < 6; ++i) {
    request_from(130);
    hub_.advance_clock(150ms);
  }
  EXPECT_EQ(answer_destinations(), (std::vector<uint32_t>{130, 130, 130}));
}

TEST_F(HubDiscovery, AnonymousRequestersAreAnsweredByBroadcastEveryTime) {
  for (int i = 0; i < 3; ++i) request_from(0xFFFF);
  EXPECT_EQ(answer_destinations(),
            (std::vector<uint32_t>(3, BROADCAST_ADDRESS)));
}

TEST_F(HubDiscovery, TheAnswerDescribesTheNode) {
  hub_.advertise("temp", "temperature", TopicKind::kEvent, {{"unit", "C", true}}, false);
  hub_.serve("reset", [](const Bytes&) { return Bytes{}; }, "reset it");
  auto client = hub_.connect(1211, proto::bus::make_identity("logger", "x", 1, "", ""));
  client->advertise("level", "the level");
  auto nameless = hub_.connect(1212, proto::bus::make_identity("", "x", 1, "", ""));
  request_from(0xFFFF);
  const auto answers = hub_.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].data);
  const auto decoded = proto::bus::decode_topics_and_roles_after_identity(*answers[0].data);
  EXPECT_EQ(identity_field_to_string(proto::bus::decode_identity(*answers[0].data).name,
                                     proto::bus::K_IDENTITY_TEXT_SIZE),
            "node");
  // Advertised wins over served; served alone is kind 1 without params.
  std::map<std::string, TopicDescription> by_name;
  for (const auto& p : decoded.publications) by_name[p.name] = p;
  EXPECT_EQ(by_name.count("bus.discover_network"), 1u);  // the node's own service
  EXPECT_EQ(by_name.at("reset"), (TopicDescription{"reset", "reset it", TopicKind::kServed, {}, false}));
  EXPECT_EQ(by_name.at("temp").description, "temperature");
  EXPECT_EQ(by_name.at("temp").kind, TopicKind::kEvent);
  EXPECT_EQ(by_name.count("level"), 1u);
  EXPECT_EQ(decoded.records,
            (std::vector<proto::bus::DiscoveryRecord>{{"", 0, 1, "own domain"}}));
  ASSERT_EQ(decoded.hosted_modules.size(), 2u);
  for (const auto& module : decoded.hosted_modules) {
    if (module.address == 1211) {
      EXPECT_EQ(module.name, "logger");
      EXPECT_EQ(module.topics, (std::vector<std::string>{"level"}));
    } else {
      EXPECT_EQ(module.address, 1212u);
      EXPECT_TRUE(module.topics.empty());
    }
  }
  // The node's own view lists no hosted modules.
  const auto view = hub_.discovered_devices();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_TRUE(view.at(200).hosted_modules.empty());
}

TEST_F(HubDiscovery, ResponsesAreRecordedWholeAndReplaced) {
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 300, 200, std::nullopt));
  EXPECT_EQ(hub_.discovered_devices().count(300), 0u);

  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 300, BROADCAST_ADDRESS,
                        body_of("peer", {{"a", "", TopicKind::kEvent, {}, false},
                                         {"b", "", TopicKind::kEvent, {}, false}})));
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 300, BROADCAST_ADDRESS,
                        body_of("peer", {{"b", "", TopicKind::kEvent, {}, false}})));
  const auto devices = hub_.discovered_devices();
  ASSERT_EQ(devices.count(300), 1u);
  const auto* peer = &devices.at(300);
  EXPECT_EQ(peer->address, 300u);
  ASSERT_EQ(peer->publications.size(), 1u);
  EXPECT_EQ(peer->publications[0].name, "b");

  // A short body: an all-zero identity and empty lists.
  const auto before = std::chrono::steady_clock::now();
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 301, 200, Bytes(50, 'x')));
  const auto after = hub_.discovered_devices();
  ASSERT_EQ(after.count(301), 1u);
  const auto* short_one = &after.at(301);
  EXPECT_EQ(identity_field_to_string(short_one->identity.name, proto::bus::K_IDENTITY_TEXT_SIZE),
            "");
  EXPECT_TRUE(short_one->publications.empty());
  EXPECT_GE(short_one->last_seen, before);
}

TEST_F(HubDiscovery, OwnEchoIsIgnoredButANamesakeAtOurAddressIsKept) {
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 200, BROADCAST_ADDRESS, body_of("node")));
  EXPECT_FALSE(hub_.find_device(200));
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 200, BROADCAST_ADDRESS, body_of("other")));
  EXPECT_TRUE(hub_.find_device(200));
  const auto view = hub_.discovered_devices();
  EXPECT_EQ(identity_field_to_string(view.at(200).identity.name, proto::bus::K_IDENTITY_TEXT_SIZE),
            "node");
}

void put_u16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_text(Bytes& out, const std::string& text) {
  put_u16(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// A hostile response of about 1 MiB that the plain reader would turn into
// some 30 MiB: three texts of empty lines and a block of 400 modules with
// 1250 empty topics each.
Bytes crafted_body(const std::string& name) {
  const auto identity = proto::bus::make_identity(name, "peer", 1, "", "");
  Bytes body(reinterpret_cast<const uint8_t*>(&identity),
             reinterpret_cast<const uint8_t*>(&identity) + sizeof(identity));
  const std::string lines(0xFFFF, '\n');
  put_text(body, lines);  // publications
  put_text(body, lines);  // roles
  put_u16(body, 0);       // records
  put_text(body, lines);  // subscriptions
  put_u16(body, 400);
  for (uint32_t m = 0; m < 400; ++m) {
    for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<uint8_t>((5000 + m) >> shift));
    put_text(body, "m");
    put_u16(body, 1250);
    for (int t = 0; t < 1250; ++t) put_u16(body, 0);
  }
  return body;
}

// The bytes the registry's records of other devices hold.
size_t registry_bytes(const FakeWireHub& hub) {
  size_t bytes = 0;
  for (const auto& [address, device] : hub.discovered_devices()) {
    if (address != hub.address()) bytes += DeviceRegistry::footprint(device);
  }
  return bytes;
}

TEST_F(HubDiscovery, CraftedResponsesAreBoundedPerRecordAndInAll) {
  std::vector<std::string> warnings;
  hub_.set_warning_sink([&](const std::string& w) { warnings.push_back(w); });
  const Bytes crafted = crafted_body("spoof");
  ASSERT_GT(crafted.size(), 1000000u);
  for (uint16_t source = 300; source < 308; ++source) {
    hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, source, BROADCAST_ADDRESS, crafted));
  }
  const auto devices = hub_.discovered_devices();
  for (uint16_t source = 300; source < 308; ++source) {
    ASSERT_EQ(devices.count(source), 1u);
    EXPECT_LE(DeviceRegistry::footprint(devices.at(source)), K_MAX_DEVICE_RECORD_BYTES) << source;
  }
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].rfind("[bus] WARNING: discovery response from 300 describes more than", 0),
            0u) << warnings[0];

  // Many senders of plain, large records: the table keeps to its budget.
  std::vector<TopicDescription> topics;
  for (int i = 0; i < 400; ++i) {
    topics.push_back({"topic." + std::to_string(i), std::string(60, 'd'), TopicKind::kEvent, {}, false});
  }
  const Bytes large = body_of("peer", topics);
  for (uint16_t source = 1000; source < 1400; ++source) {
    hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, source, BROADCAST_ADDRESS, large));
  }
  EXPECT_LE(registry_bytes(hub_), K_DEVICE_REGISTRY_BUDGET);
  EXPECT_EQ(hub_.discovered_devices().count(1399), 1u);  // the latest is kept
}

TEST_F(HubDiscovery, RoutesLearnedFromOneSenderAndInAllAreBounded) {
  std::vector<proto::bus::DiscoveryRecord> records;
  for (uint32_t domain = 1000; domain < 1000 + 4096; ++domain) {
    records.push_back({"", domain, 1, "forwarded"});
  }
  const Bytes body = proto::bus::encode_identity_topics_and_roles(
      proto::bus::make_identity("gw", "x", 1, "", ""), {}, {}, records, {}, {});
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 400, BROADCAST_ADDRESS, body));
  size_t learned = 0;
  for (uint32_t domain = 1000; domain < 1000 + 4096; ++domain) learned += hub_.has_local_route(domain);
  EXPECT_EQ(learned, K_MAX_ROUTES_PER_SENDER);

  for (uint16_t source = 401; source < 420; ++source) {
    hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, source, BROADCAST_ADDRESS, body));
  }
  learned = 0;
  for (uint32_t domain = 1000; domain < 1000 + 4096; ++domain) learned += hub_.has_local_route(domain);
  EXPECT_EQ(learned, K_LEARNED_ROUTE_CAPACITY);

  // What the node advertises in turn stays as small.
  hub_.clear_sent();
  request_from(0xFFFF);
  const auto answers = hub_.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(proto::bus::decode_topics_and_roles_after_identity(*answers[0].data).records.size(),
            1 + K_LEARNED_ROUTE_CAPACITY);
}

TEST_F(HubDiscovery, LongTopicNamesFromTheNetworkAreNotLearned) {
  const std::string long_name(K_MAX_LEARNED_TOPIC_NAME + 1, 'n');
  const std::string fitting(K_MAX_LEARNED_TOPIC_NAME, 'f');
  const auto identity = proto::bus::make_identity("peer", "peer", 1, "", "");
  hub_.receive(frame_of(MessageType::SUBSCRIBE_RESPONSE, 300, 200,
                        proto::bus::encode_identity_and_topic(identity, long_name)));
  hub_.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 300, BROADCAST_ADDRESS,
                        body_of("peer", {{long_name + "x", "", TopicKind::kEvent, {}, false},
                                         {fitting, "", TopicKind::kEvent, {}, false}})));
  EXPECT_EQ(hub_.resolve_topic_name(proto::bus::topic_hash(long_name.c_str())), "");
  EXPECT_EQ(hub_.resolve_topic_name(proto::bus::topic_hash((long_name + "x").c_str())), "");
  EXPECT_EQ(hub_.resolve_topic_name(proto::bus::topic_hash(fitting.c_str())), fitting);
  // The node's own names are not capped.
  hub_.advertise(long_name, "", TopicKind::kEvent, {}, false);
  EXPECT_EQ(hub_.resolve_topic_name(proto::bus::topic_hash(long_name.c_str())), long_name);
}

TEST(HubDiscoveryUnclaimed, OwnNameAtOwnAddressIsRecordedBeforeTheClaim) {
  FakeWireHub hub(200, "node");  // not attached: Unclaimed
  hub.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 200, BROADCAST_ADDRESS, body_of("node")));
  EXPECT_TRUE(hub.find_device(200));
}

TEST(HubDiscoveryWire, TwoNodesLearnEachOtherAndTheirDomains) {
  FakeWire wire;
  FakeWireHub a(200, "alpha", &wire, 0);
  FakeWireHub b(300, "beta", &wire, 0);
  a.attach();
  b.attach();
  a.advertise("alpha.temp", "", TopicKind::kEvent, {}, false);
  b.discover();
  const auto devices = b.discovered_devices();
  ASSERT_EQ(devices.count(200), 1u);
  EXPECT_EQ(identity_field_to_string(devices.at(200).identity.name,
                                     proto::bus::K_IDENTITY_TEXT_SIZE),
            "alpha");
  bool heard_temp = false;
  for (const auto& p : devices.at(200).publications) heard_temp |= p.name == "alpha.temp";
  EXPECT_TRUE(heard_temp);
  // A record naming another domain becomes a route; our own domain does not.
  const auto body = proto::bus::encode_identity_topics_and_roles(
      proto::bus::make_identity("gw", "x", 1, "", ""), {}, {},
      {{"", 0, 1, "own domain"}, {"", 77, 1, "forwarded"}, {"", 78, 0, "other kind"}}, {}, {});
  b.receive(frame_of(MessageType::DISCOVERY_RESPONSE, 400, 300, body));
  EXPECT_TRUE(b.has_local_route(77));
  EXPECT_FALSE(b.has_local_route(78));
  EXPECT_FALSE(b.has_local_route(0));
}

}  // namespace
}  // namespace velmarch::bus
