#include <gtest/gtest.h>

#include <map>

#include "framework/bus/wire/topic.h"
#include "libraries/compression/zlibCompression/zlib_compression.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using proto::bus::Origin;
using std::chrono::seconds;

const std::string K_TOPIC = "test.topic";
const uint16_t K_TOPIC_ID = proto::bus::topic_hash(K_TOPIC.c_str());

FrameMembers ids(uint16_t topic_id, uint32_t msg_id) {
  FrameMembers m;
  m.topic_id = topic_id;
  m.msg_id = msg_id;
  return m;
}

WireFrame frame_of(MessageType type, uint32_t dest, const FrameMembers& members, FrameData data,
                   uint16_t source = K_PEER) {
  return wire_frame(type, dest, members, std::move(data), source);
}

// One fragment of an EVENT on K_TOPIC.
WireFrame fragment(uint32_t msg_id, uint16_t index, bool last, Bytes data,
                   std::optional<Origin> origin = std::nullopt, uint8_t extra_flags = 0,
                   uint32_t uncompressed_size = 0) {
  FrameMembers m;
  m.topic_id = K_TOPIC_ID;
  m.msg_id = msg_id;
  m.fragment_index = index;
  m.flags = static_cast<uint8_t>(K_FLAG_FRAGMENT | (last ? K_FLAG_LAST_FRAGMENT : 0) | extra_flags);
  m.origin = origin;
  m.uncompressed_size = uncompressed_size;
  return frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, m, std::move(data));
}

// A node at K_NODE whose handler for K_TOPIC records every event.
class HubReceive : public ::testing::Test {
 protected:
  HubReceive() : hub_(K_NODE) {
    hub_.attach();
    hub_.set_warning_sink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      warnings_.push_back(text);
    });
    hub_.subscribe_pattern(
        K_TOPIC,
        [this](const std::string&, const Bytes& payload, Origin origin) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back(payload);
          origins_.push_back(origin);
        },
        "");
  }

  std::vector<Bytes> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

  FakeWireHub hub_;
  std::mutex mutex_;
  std::vector<Bytes> events_;
  std::vector<Origin> origins_;
  std::vector<std::string> warnings_;
};

TEST_F(HubReceive, VersionMismatchIsCountedAndWarnedAtMostEvery30Seconds) {
  auto with_version = [](uint8_t version) {
    WireFrame f =
        frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, ids(K_TOPIC_ID, 1), Bytes{1});
    f.version = version;
    return f;
  };
  const uint64_t traced = hub_.bus_trace_raw_write_index();
  hub_.advance_clock(seconds(0));
  hub_.receive(with_version(1));
  hub_.receive(with_version(3));
  hub_.advance_clock(seconds(29));
  hub_.receive(with_version(1));
  EXPECT_EQ(hub_.version_mismatch_drops(), 3u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "[bus] PROTOCOL_VERSION mismatch: received frame with version=1, this side runs "
            "version=2 - frame dropped (silently, before this warning: see "
            "version_mismatch_drops() for the running total). Usually means the two sides were "
            "built against different quillet versions.");
  hub_.advance_clock(seconds(1));
  hub_.receive(with_version(3));
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find("version=3,"), std::string::npos);
  EXPECT_EQ(hub_.version_mismatch_drops(), 4u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(hub_.bus_trace_raw_write_index(), traced) << "dropped frames leave no trace";
}

TEST_F(HubReceive, FragmentsCompleteInAnyOrder) {
  hub_.receive(fragment(5, 2, true, Bytes{'c'}));
  hub_.receive(fragment(5, 0, false, Bytes{'a'}));
  EXPECT_TRUE(events().empty());
  hub_.receive(fragment(5, 1, false, Bytes{'b'}));
  EXPECT_EQ(events(), (std::vector<Bytes>{{'a', 'b', 'c'}}));
}

TEST_F(HubReceive, DuplicateFragmentReplacesTheFirstCopy) {
  hub_.receive(fragment(5, 0, false, Bytes{'x'}));
  hub_.receive(fragment(5, 0, false, Bytes{'a'}));
  hub_.receive(fragment(5, 1, true, Bytes{'b'}));
  EXPECT_EQ(events(), (std::vector<Bytes>{{'a', 'b'}}));
}

TEST_F(HubReceive, StaleAssembliesGiveWayToANewStart) {
  hub_.advance_clock(seconds(0));
  hub_.receive(fragment(5, 0, false, Bytes{'a'}));
  hub_.receive(fragment(5, 1, true, Bytes{'b'}));  // completes
  hub_.receive(fragment(6, 0, false, Bytes{'x'}));
  hub_.receive(fragment(6, 5, false, Bytes{'z'}));  // beyond the last: never complete
  hub_.receive(fragment(6, 1, true, Bytes{'y'}));
  hub_.receive(fragment(7, 0, false, Bytes{'o'}));
  hub_.advance_clock(seconds(11));
  // The late last piece of 7 starts a new assembly instead of completing.
  hub_.receive(fragment(7, 1, true, Bytes{'p'}));
  hub_.receive(fragment(6, 0, false, Bytes{'n'}));
  hub_.receive(fragment(6, 1, true, Bytes{'m'}));
  EXPECT_EQ(events(), (std::vector<Bytes>{{'a', 'b'}, {'n', 'm'}}));
  hub_.receive(fragment(7, 0, false, Bytes{'q'}));
  EXPECT_EQ(events().back(), (Bytes{'q', 'p'}));
}

TEST_F(HubReceive, AssembliesAreKeptApartBySourceIdAndOrigin) {
  // Two messages from one source, interleaved.
  hub_.receive(fragment(8, 0, false, Bytes{'a'}));
  hub_.receive(fragment(9, 0, false, Bytes{'x'}));
  hub_.receive(fragment(8, 1, true, Bytes{'b'}));
  hub_.receive(fragment(9, 1, true, Bytes{'y'}));
  // Two senders behind one forwarder, same message id.
  hub_.receive(fragment(10, 0, false, Bytes{'1'}, Origin{1, 7}));
  hub_.receive(fragment(10, 0, false, Bytes{'2'}, Origin{1, 8}));
  hub_.receive(fragment(10, 1, true, Bytes{'1'}, Origin{1, 7}));
  hub_.receive(fragment(10, 1, true, Bytes{'2'}, Origin{1, 8}));
  EXPECT_EQ(events(), (std::vector<Bytes>{{'a', 'b'}, {'x', 'y'}, {'1', '1'}, {'2', '2'}}));
}

TEST_F(HubReceive, AnAssemblyIsBoundedByTheMessageLimit) {
  // 301 one-byte fragments: an index no message within the limit has.
  for (uint16_t i = 0; i <= 300; ++i) hub_.receive(fragment(11, i, i == 300, Bytes{1}));
  // 262 fragments of 4096 bytes: more than 1 MiB in all.
  for (uint16_t i = 0; i <= 261; ++i) hub_.receive(fragment(12, i, i == 261, Bytes(4096, 2)));
  EXPECT_TRUE(events().empty());
  // A message of exactly the limit still arrives.
  const size_t last = K_MAX_MESSAGE_SIZE - 261 * 4014;
  for (uint16_t i = 0; i <= 261; ++i) {
    hub_.receive(fragment(13, i, i == 261, Bytes(i == 261 ? last : 4014, 3)));
  }
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].size(), K_MAX_MESSAGE_SIZE);
}

// `frame` as sent by `source`.
WireFrame from(uint16_t source, WireFrame frame) {
  frame.source = source;
  return frame;
}

TEST_F(HubReceive, BeyondTheBudgetTheOldestAssemblyGoes) {
  hub_.advance_clock(seconds(0));
  // One message from each of K_MAX_ASSEMBLIES + 1 senders.
  for (uint32_t i = 1; i <= HubCore::K_MAX_ASSEMBLIES + 1; ++i) {
    hub_.receive(from(static_cast<uint16_t>(1000 + i), fragment(7, 0, false, Bytes{uint8_t(i)})));
    hub_.advance_clock(std::chrono::milliseconds(1));
  }
  hub_.receive(from(1002, fragment(7, 1, true, Bytes{0})));
  hub_.receive(from(1000 + HubCore::K_MAX_ASSEMBLIES + 1, fragment(7, 1, true, Bytes{0})));
  hub_.receive(from(1001, fragment(7, 1, true, Bytes{0})));  // its first piece was evicted
  EXPECT_EQ(events(), (std::vector<Bytes>{{2, 0}, {HubCore::K_MAX_ASSEMBLIES + 1, 0}}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("[bus] WARNING: reassembly table full", 0), 0u) << warnings()[0];
}

TEST_F(HubReceive, OneSenderCannotEvictTheOthersMessages) {
  hub_.advance_clock(seconds(0));
  // Two senders each begin a large message, one behind a forwarder.
  const Origin behind{1, 7};
  hub_.receive(from(301, fragment(1, 0, false, Bytes(4014, 'a'))));
  hub_.receive(from(302, fragment(1, 0, false, Bytes(4014, 'b'), behind)));
  // A third opens far more messages than the table holds, and so does an
  // origin behind the forwarder.
  for (uint32_t id = 1; id <= 4 * HubCore::K_MAX_ASSEMBLIES; ++id) {
    hub_.advance_clock(std::chrono::milliseconds(1));
    hub_.receive(from(K_PEER, fragment(id, 0, false, Bytes(100, 'x'))));
    hub_.receive(from(302, fragment(id + 1, 0, false, Bytes(100, 'y'), Origin{1, 8})));
  }
  hub_.receive(from(301, fragment(1, 1, true, Bytes{'.'})));
  hub_.receive(from(302, fragment(1, 1, true, Bytes{'.'}, behind)));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].size(), 4015u);
  EXPECT_EQ(events()[1].size(), 4015u);

  // The flooder kept only its newest messages.
  const uint32_t newest = 4 * HubCore::K_MAX_ASSEMBLIES;
  const uint32_t kept_from = newest - HubCore::K_MAX_ASSEMBLIES_PER_SENDER + 1;
  hub_.receive(from(K_PEER, fragment(kept_from, 1, true, Bytes{'.'})));
  hub_.receive(from(K_PEER, fragment(kept_from - 1, 1, true, Bytes{'.'})));
  Bytes flooded(100, 'x');
  flooded.push_back('.');
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[2], flooded);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("[bus] WARNING: sender ", 0), 0u) << warnings()[0];
}

TEST_F(HubReceive, CompressedMessagesAreRestoredOnceJoined) {
  Bytes original(20000);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i % 97);
  const auto packed = proto::compression::compress_payload(original);
  ASSERT_TRUE(packed && packed->size() > 2 && packed->size() < original.size());
  const size_t half = packed->size() / 2;
  const uint32_t size = static_cast<uint32_t>(original.size());
  // Only the first-arriving fragment's uncompressed size counts.
  hub_.receive(fragment(20, 1, true, Bytes(packed->begin() + half, packed->end()), std::nullopt,
                        K_FLAG_COMPRESSED, size));
  hub_.receive(fragment(20, 0, false, Bytes(packed->begin(), packed->begin() + half), std::nullopt,
                        K_FLAG_COMPRESSED, 1));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], original);

  // Stated sizes of 0, above the limit, or wrong: dropped for everybody.
  for (uint32_t wrong : {0u, static_cast<uint32_t>(K_MAX_MESSAGE_SIZE + 1), size - 1}) {
    FrameMembers m{K_TOPIC_ID, 21 + wrong, 0, K_FLAG_COMPRESSED, std::nullopt, DEFAULT_TTL, wrong};
    hub_.receive(frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, m, *packed));
  }
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(HubReceive, BroadcastEventsReachOnlySubscribedClients) {
  auto identity = [](const char* name) {
    return proto::bus::make_identity(name, "hubtest", 1, "", "");
  };
  auto by_id = hub_.connect(211, identity("by_id"));
  auto by_pattern = hub_.connect(212, identity("by_pattern"));
  std::map<std::string, int> got;
  std::mutex got_mutex;
  auto count = [&](std::string who) {
    return [&, who](const Bytes&) {
      std::lock_guard<std::mutex> lock(got_mutex);
      ++got[who];
    };
  };
  by_id->subscribe(K_TOPIC, count("by_id"), "");
  by_pattern->subscribe("test.*", count("by_pattern"), "");

  hub_.receive(
      frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, ids(K_TOPIC_ID, 30), Bytes{1}));
  // An id the node has no name for reaches only subscribers by id.
  const uint16_t unknown = proto::bus::topic_hash("test.unknown");
  hub_.receive(
      frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, ids(unknown, 31), Bytes{1}));
  // Addressed to the domain number: a broadcast for clients and node alike.
  hub_.receive(frame_of(MessageType::EVENT, 0, ids(K_TOPIC_ID, 32), Bytes{1}));
  // Addressed to one client: the node's own handlers stay out.
  hub_.receive(frame_of(MessageType::EVENT, 211, ids(K_TOPIC_ID, 33), Bytes{1}));

  std::lock_guard<std::mutex> lock(got_mutex);
  EXPECT_EQ(got["by_id"], 3);
  EXPECT_EQ(got["by_pattern"], 2);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(HubReceive, RequestsForAClientAreAnsweredByItToTheRouteKey) {
  auto client = hub_.connect(211, identity("svc"));
  client->serve(
      "svc.echo", [](const Bytes& in) { return in; }, "echo");
  int node_handled = 0;
  hub_.on_request(
      "svc.echo",
      [&](const std::string&, const Bytes& in, uint32_t) {
        ++node_handled;
        return in;
      },
      "");
  const uint16_t id = proto::bus::topic_hash("svc.echo");
  struct Case {
    std::optional<Origin> origin;
    uint32_t reply_to;
  };
  const std::vector<Case> cases = {{std::nullopt, K_PEER}, {Origin{0, 7}, 7}, {Origin{1, 7}, 1}};
  uint32_t msg_id = 40;
  for (const Case& c : cases) {
    hub_.clear_sent();
    FrameMembers m = ids(id, ++msg_id);
    m.origin = c.origin;
    hub_.receive(frame_of(MessageType::REQUEST, 211, m, Bytes{9}));
    ASSERT_TRUE(eventually([&] { return !hub_.sent_of(MessageType::RESPONSE).empty(); }));
    const WireFrame reply = hub_.sent_of(MessageType::RESPONSE).at(0);
    EXPECT_EQ(reply.dest, c.reply_to);
    EXPECT_EQ(reply.decoded.msg_id, msg_id);
    EXPECT_EQ(reply.decoded.topic_id, 0);
    EXPECT_EQ(reply.decoded.origin, (Origin{0, 211}));
    EXPECT_EQ(reply.data, (Bytes{9}));
  }
  EXPECT_EQ(node_handled, 0) << "a request for a client is not the node's";
}

TEST_F(HubReceive, FramesForOtherNodesAreNeitherHandledNorTraced) {
  const uint64_t traced = hub_.bus_trace_raw_write_index();
  const size_t sent = hub_.sent().size();
  hub_.receive(frame_of(MessageType::DISCOVERY_REQUEST, 999, FrameMembers{}, std::nullopt));
  hub_.receive(frame_of(MessageType::EVENT, 999, ids(K_TOPIC_ID, 50), Bytes{1}));
  EXPECT_EQ(hub_.bus_trace_raw_write_index(), traced);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(hub_.sent().size(), sent) << "nothing forwarded";
}

TEST_F(HubReceive, GatewaySideSkipsBroadcastNetworkMapRequests) {
  FakeWireHub gateway_side(210);
  gateway_side.attach();
  gateway_side.set_skip_broadcast_discovery_response(true);
  const uint16_t id = proto::bus::topic_hash(HubCore::K_DISCOVER_NETWORK_TOPIC);
  const Bytes request = {0, 0, 0, 1};
  struct Case {
    FakeWireHub* hub;
    uint32_t dest;
    bool answered;
  };
  const std::vector<Case> cases = {
      {&gateway_side, HubCore::BROADCAST_ADDRESS, false},
      {&gateway_side, 0, false},
      {&gateway_side, 210, true},
      {&hub_, HubCore::BROADCAST_ADDRESS, true},
  };
  uint32_t msg_id = 60;
  for (const Case& c : cases) {
    c.hub->clear_sent();
    c.hub->receive(frame_of(MessageType::REQUEST, c.dest, ids(id, ++msg_id), request));
    const bool answered = eventually([&] { return !c.hub->sent_of(MessageType::RESPONSE).empty(); },
                                     std::chrono::milliseconds(c.answered ? 5000 : 100));
    EXPECT_EQ(answered, c.answered) << c.dest;
  }
}

TEST_F(HubReceive, AFrameWhoseHandlingThrowsIsDroppedWithOneWarning) {
  hub_.subscribe_pattern(
      "boom", [](const std::string&, const Bytes&, Origin) { throw std::runtime_error("bad"); },
      "");
  std::vector<std::string> seen;
  hub_.set_warning_sink([&](const std::string& text) {
    seen.push_back(text);
    if (seen.size() == 1) throw std::runtime_error("sink failed");
  });
  hub_.receive(frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS,
                        ids(proto::bus::topic_hash("boom"), 70), Bytes{1}));
  EXPECT_EQ(hub_.failed_frames(), 1u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("[bus] EVENT handler for 'boom' threw", 0), 0u);
  EXPECT_EQ(seen[1],
            "[bus] dropped a received frame of type 48 from 300: its handling threw: "
            "sink failed");
  // The node goes on.
  hub_.receive(
      frame_of(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, ids(K_TOPIC_ID, 71), Bytes{2}));
  EXPECT_EQ(events(), (std::vector<Bytes>{{2}}));
}

}  // namespace
}  // namespace velmarch::bus::testing
