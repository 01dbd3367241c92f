#include <gtest/gtest.h>

#include <thread>

#include "framework/bus/tables/device_registry.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using proto::bus::Origin;
using proto::bus::TopicKind;

Envelope text_envelope(const std::string& key, const std::string& value) {
  Envelope e;
  e.fields[key] = value;
  return e;
}

proto::bus::NodeIdentity client_identity(const char* name) {
  return proto::bus::make_identity(name, "hubtest", 1, "", "");
}

// Records what the handlers of one topic saw.
struct Recorder {
  std::mutex mutex;
  std::vector<Bytes> payloads;
  std::vector<std::string> topics;
  std::vector<std::thread::id> threads;

  HubCore::EventHandler handler() {
    return [this](const std::string& topic, const Bytes& payload, Origin) {
      std::lock_guard<std::mutex> lock(mutex);
      payloads.push_back(payload);
      topics.push_back(topic);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads.size();
  }
};

WireFrame event_frame(uint16_t topic_id, uint32_t msg_id, uint16_t source,
                      std::optional<Origin> origin = std::nullopt, Bytes data = Bytes{1}) {
  WireFrame frame;
  frame.type = MessageType::EVENT;
  frame.source = source;
  frame.dest = HubCore::BROADCAST_ADDRESS;
  FrameMembers m;
  m.topic_id = topic_id;
  m.msg_id = msg_id;
  m.origin = origin;
  frame.members = encode_members(select_members(MessageType::EVENT, m));
  frame.data = std::move(data);
  return frame;
}

TEST(HubTopics, OwnPublishReachesClientsButNotTheNodesHandlers) {
  FakeWireHub hub(200);
  hub.attach();
  Recorder node;
  hub.subscribe_pattern("t", node.handler(), "");
  auto client = hub.connect(211, client_identity("c"));
  std::vector<Bytes> got;
  client->subscribe(
      "t", [&](const Bytes& p) { got.push_back(p); }, "");
  hub.publish("t", text_envelope("k", "v"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(decode_envelope(got[0]), text_envelope("k", "v"));
  EXPECT_EQ(node.count(), 0u);
}

TEST(HubTopics, AClientsEventRunsTheNodesHandlersOnceOnTheClientsThread) {
  FakeWireHub hub(200);
  hub.attach();
  Recorder node;
  hub.subscribe_pattern("t.*", node.handler(), "");
  auto sender = hub.connect(211, client_identity("sender"));
  auto listener = hub.connect(212, client_identity("listener"));
  int sender_got = 0;
  int listener_got = 0;
  sender->subscribe(
      "t.x", [&](const Bytes&) { ++sender_got; }, "");
  listener->subscribe(
      "t.*", [&](const Bytes&) { ++listener_got; }, "");
  EXPECT_GT(sender->send(HubCore::BROADCAST_ADDRESS, "t.x", Bytes{4}), 0u);
  ASSERT_EQ(node.count(), 1u);
  EXPECT_EQ(node.topics[0], "t.x");
  EXPECT_EQ(node.threads[0], std::this_thread::get_id());
  EXPECT_EQ(sender_got, 0) << "the sender never hears itself";
  EXPECT_EQ(listener_got, 1);
  // Sent to the whole domain, it became the topic's retained payload.
  EXPECT_EQ(hub.matching_retained_events("t.x").size(), 1u);
  // Sent to one address, it did not.
  sender->send(999, "t.y", Bytes{5});
  EXPECT_TRUE(hub.matching_retained_events("t.y").empty());
  // A broadcast without a topic name reaches subscribers by id only.
  hub.send_envelope_with_id(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, 77, 0, Bytes{6}, 0,
                            proto::bus::topic_hash("t.x"), "");
  EXPECT_EQ(listener_got, 1);
  EXPECT_EQ(sender_got, 1);
}

TEST(HubTopics, OnlyARepeatOfTheLastIdFromOneNodeOnOneTopicIsDropped) {
  FakeWireHub hub(200);
  hub.attach();
  Recorder a;
  Recorder b;
  hub.subscribe_pattern("a", a.handler(), "");
  hub.subscribe_pattern("b", b.handler(), "");
  const uint16_t ta = proto::bus::topic_hash("a");
  const uint16_t tb = proto::bus::topic_hash("b");
  struct Step {
    uint16_t topic;
    uint32_t msg_id;
    uint16_t source;
    std::optional<Origin> origin;
  };
  const std::vector<Step> steps = {
      {ta, 5, 300, {}},            // runs
      {ta, 5, 300, {}},            // repeat: dropped
      {ta, 6, 300, {}},            // runs
      {ta, 5, 300, {}},            // runs: only the last id counts
      {ta, 5, 301, {}},            // another node: runs
      {tb, 5, 300, {}},            // another topic: runs
      {ta, 0, 300, {}},            // id 0: always runs
      {ta, 0, 300, {}},            // runs again
      {ta, 9, 300, Origin{1, 7}},  // origin node 7: runs
      {ta, 9, 300, Origin{2, 7}},  // differs only in domain: dropped
  };
  for (const Step& s : steps) hub.receive(event_frame(s.topic, s.msg_id, s.source, s.origin));
  EXPECT_EQ(a.count(), 7u);
  EXPECT_EQ(b.count(), 1u);
}

TEST(HubTopics, EventIdsAndNames) {
  FakeWireHub hub(200);
  hub.attach();
  Recorder exact;
  Recorder pattern;
  hub.subscribe_pattern("known", exact.handler(), "");
  hub.subscribe_pattern("*", pattern.handler(), "");
  // Topic id 0: no exact handler, and no pattern handler without a name.
  hub.receive(event_frame(0, 1, 300));
  EXPECT_EQ(exact.count() + pattern.count(), 0u);
  // Two names with one topic id share the exact handlers; the first name is passed.
  std::map<uint16_t, std::string> seen;
  std::string other;
  const uint16_t known = proto::bus::topic_hash("known");
  for (int i = 0; other.empty(); ++i) {
    const std::string name = "n" + std::to_string(i);
    if (proto::bus::topic_hash(name.c_str()) == known) other = name;
  }
  hub.register_topic_name(known, other);
  hub.receive(event_frame(known, 2, 300));
  ASSERT_EQ(exact.count(), 1u);
  EXPECT_EQ(exact.topics[0], "known");
  EXPECT_EQ(pattern.topics.at(0), "known");
}

TEST(HubTopics, RetainedPayloadsUpTo16384Bytes) {
  FakeWireHub hub(200);
  hub.attach();
  // An Envelope without fields encodes to its payload plus 8 bytes.
  hub.publish("r", Envelope{{}, Bytes(16384 - 8, 1)});
  const auto kept = hub.matching_retained_events("r");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second.size(), 16384u);
  hub.publish("r", Envelope{{}, Bytes(16385 - 8, 2)});
  EXPECT_TRUE(hub.matching_retained_events("r").empty());
}

TEST(HubTopics, ASubscriptionIsAnsweredForEveryMatchingAdvertisedTopic) {
  FakeWire wire;
  FakeWireHub publisher(200, "publisher", &wire);
  FakeWireHub subscriber(201, "subscriber", &wire);
  publisher.attach();
  publisher.publish("a.x", text_envelope("n", "1"));
  subscriber.attach();  // after the event, so its replay is news to it
  publisher.advertise("a.y", "", TopicKind::kEvent, {}, false);
  publisher.advertise("b.z", "", TopicKind::kEvent, {}, false);
  publisher.serve(
      "a.served", [](const Bytes& in) { return in; }, "");
  publisher.clear_sent();

  std::vector<Envelope> got;
  subscriber.subscribe(
      "a.*", [&](const Envelope& e) { got.push_back(e); }, "");
  std::vector<std::pair<MessageType, std::string>> answers;
  for (const WireFrame& f : publisher.sent()) {
    EXPECT_EQ(f.dest, 201u);
    answers.emplace_back(f.type, f.type == MessageType::SUBSCRIBE_RESPONSE
                                     ? proto::bus::decode_topic_after_identity(*f.data)
                                     : subscriber.resolve_topic_name(f.decoded.topic_id));
  }
  using P = std::pair<MessageType, std::string>;
  EXPECT_EQ(answers,
            (std::vector<P>{P{MessageType::SUBSCRIBE_RESPONSE, "a.served"},
                            P{MessageType::SUBSCRIBE_RESPONSE, "a.x"}, P{MessageType::EVENT, "a.x"},
                            P{MessageType::SUBSCRIBE_RESPONSE, "a.y"}}));
  EXPECT_EQ(got, (std::vector<Envelope>{text_envelope("n", "1")}));
  // Later events reach the pattern, now that the name is known.
  publisher.publish("a.x", text_envelope("n", "2"));
  EXPECT_EQ(got.size(), 2u);
}

TEST(HubTopics, AReplayOfAnEventAlreadySeenIsADuplicate) {
  FakeWire wire;
  FakeWireHub publisher(200, "publisher", &wire);
  FakeWireHub early(201, "early", &wire);
  publisher.attach();
  early.attach();
  publisher.publish("news", text_envelope("n", "1"));
  // A node that starts later runs its handler for the replay.
  FakeWireHub late(202, "late", &wire);
  late.attach();
  int late_got = 0;
  late.subscribe(
      "news", [&](const Envelope&) { ++late_got; }, "");
  EXPECT_EQ(late_got, 1);
  // One that saw the event without a handler drops the replay.
  int early_got = 0;
  early.subscribe(
      "news", [&](const Envelope&) { ++early_got; }, "");
  EXPECT_EQ(early_got, 0);
}

TEST(HubTopics, PublishingAServedTopicKeepsItsEntry) {
  FakeWireHub hub(200);
  hub.attach();
  hub.serve(
      "s", [](const Bytes& in) { return in; }, "serves s");
  hub.publish("s", Envelope{});
  hub.publish("plain", Envelope{});
  const auto own = hub.discovered_devices().at(200);
  std::map<std::string, proto::bus::TopicDescription> by_name;
  for (const auto& t : own.publications) by_name[t.name] = t;
  EXPECT_EQ(by_name.at("s").kind, TopicKind::kServed);
  EXPECT_EQ(by_name.at("s").description, "serves s");
  EXPECT_EQ(by_name.at("plain").kind, TopicKind::kEvent);
  EXPECT_EQ(by_name.at("bus.discover_network").kind, TopicKind::kServed);
}

TEST(HubTopics, HandlerFailuresAreWarningsAndTheOthersRun) {
  FakeWireHub hub(200);
  hub.attach();
  std::vector<std::string> warnings;
  hub.set_warning_sink([&](const std::string& t) { warnings.push_back(t); });
  int after = 0;
  hub.subscribe_pattern(
      "t", [](const std::string&, const Bytes&, Origin) { throw std::runtime_error("x"); }, "");
  hub.subscribe_pattern(
      "t", [](const std::string&, const Bytes&, Origin) { throw 1; }, "");
  hub.subscribe(
      "t", [&](const Envelope&) { ++after; }, "");
  hub.receive(event_frame(proto::bus::topic_hash("t"), 1, 300, std::nullopt, Bytes{}));
  EXPECT_EQ(after, 0);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "[bus] EVENT handler for 't' threw on this payload (malformed/unexpected?): x");
  EXPECT_EQ(warnings[1], "[bus] EVENT handler for 't' threw a non-std::exception on this payload");
  EXPECT_EQ(warnings[2],
            "[bus] EVENT handler for 't' threw on this payload (malformed/unexpected?): "
            "Envelope: truncated or malformed");
  hub.receive(
      event_frame(proto::bus::topic_hash("t"), 2, 300, std::nullopt, encode_envelope(Envelope{})));
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace velmarch::bus::testing
