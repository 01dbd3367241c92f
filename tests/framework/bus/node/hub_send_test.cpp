#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

Bytes counting(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

Bytes noise(size_t size, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

Bytes joined_data(const std::vector<WireFrame>& frames) {
  Bytes all;
  for (const auto& f : frames) all.insert(all.end(), f.data->begin(), f.data->end());
  return all;
}

// A node, and a peer on its wire that hears what it sends.
class HubSend : public ::testing::Test {
 protected:
  HubSend() : hub_(200, "node", &wire_), peer_(201, "peer", &wire_) {
    hub_.attach();
    peer_.attach();
    // The claims' probes and announcements are not what these tests count.
    hub_.clear_sent();
    peer_.clear_sent();
    hub_trace_start_ = hub_.bus_trace_raw_write_index();
    peer_trace_start_ = peer_.bus_trace_raw_write_index();
  }

  size_t send_event(const Bytes& payload, uint16_t topic_id = 0x1234) {
    return hub_.send_envelope_with_id(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, 42, 0,
                                      payload, 0, topic_id, std::string());
  }

  uint64_t hub_trace_start_ = 0;
  uint64_t peer_trace_start_ = 0;
  FakeWire wire_;
  FakeWireHub hub_;
  FakeWireHub peer_;
};

TEST_F(HubSend, FragmentsAtTheChunkSize) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {4014, {4014}},
      {4015, {4014, 1}},
      {3 * 4014, {4014, 4014, 4014}},
  };
  for (const Case& c : cases) {
    hub_.clear_sent();
    const Bytes payload = counting(c.size);
    EXPECT_GT(send_event(payload), 0u) << c.size;
    const auto frames = hub_.sent();
    ASSERT_EQ(frames.size(), c.chunks.size()) << c.size;
    for (size_t i = 0; i < frames.size(); ++i) {
      const FrameMembers& m = frames[i].decoded;
      EXPECT_EQ(frames[i].data->size(), c.chunks[i]) << c.size;
      EXPECT_EQ(m.msg_id, 42u);
      EXPECT_EQ(m.topic_id, 0x1234);
      if (c.chunks.size() == 1) {
        EXPECT_EQ(frames[i].members.size(), 8u) << "no fragment members on a whole frame";
      } else {
        EXPECT_EQ(m.fragment_index, i);
        EXPECT_EQ(m.flags, i + 1 == frames.size() ? K_FLAG_FRAGMENT | K_FLAG_LAST_FRAGMENT
                                                  : K_FLAG_FRAGMENT);
      }
    }
    EXPECT_EQ(joined_data(frames), payload);
  }
}

TEST_F(HubSend, OneMebibyteIs262FragmentsAndOneByteMoreNothing) {
  const Bytes largest = counting(K_MAX_MESSAGE_SIZE);
  EXPECT_GT(send_event(largest), 0u);
  auto frames = hub_.sent();
  ASSERT_EQ(frames.size(), 262u);
  EXPECT_EQ(frames.back().data->size(), 922u);
  EXPECT_EQ(frames.back().decoded.fragment_index, 261);
  EXPECT_EQ(joined_data(frames), largest);

  // One byte more: no frame, no trace record, no local delivery, no retained
  // payload.
  hub_.clear_sent();
  int delivered = 0;
  auto client = hub_.connect(211, identity("c"));
  client->subscribe(
      "big", [&](const Bytes&) { ++delivered; }, "");
  const uint64_t traced = hub_.bus_trace_raw_write_index();
  EXPECT_EQ(hub_.send_envelope_with_id(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, 43, 0,
                                       counting(K_MAX_MESSAGE_SIZE + 1), 0,
                                       proto::bus::topic_hash("big"), "big"),
            0u);
  EXPECT_TRUE(hub_.sent().empty());
  EXPECT_EQ(hub_.bus_trace_raw_write_index(), traced);
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE(hub_.matching_retained_events("big").empty());
}

TEST_F(HubSend, OneMebibyteArrivesWholeAtAnotherNodePlainAndCompressed) {
  FakeWireHub& sender = hub_;
  std::vector<Bytes> got;
  peer_.subscribe_pattern(
      "big", [&](const std::string&, const Bytes& p, proto::bus::Origin) { got.push_back(p); }, "");
  const Bytes payload = noise(K_MAX_MESSAGE_SIZE, 3);
  Bytes compressible = payload;
  for (auto& b : compressible) b &= 0x0F;
  const uint16_t id = proto::bus::topic_hash("big");
  for (bool compress : {false, true}) {
    sender.set_compression_enabled(compress);
    sender.clear_sent();
    const Bytes& p = compress ? compressible : payload;
    sender.send_envelope_with_id(MessageType::EVENT, HubCore::BROADCAST_ADDRESS,
                                 sender.next_msg_id(), 0, p, 0, id, "");
    ASSERT_EQ(got.size(), compress ? 2u : 1u);
    EXPECT_EQ(got.back(), p);
    const size_t frames = sender.sent().size();
    if (compress) {
      EXPECT_LT(frames, 262u);
      EXPECT_EQ(sender.sent()[0].decoded.flags, K_FLAG_FRAGMENT | K_FLAG_COMPRESSED);
    } else {
      EXPECT_EQ(frames, 262u);
    }
  }
}

TEST_F(HubSend, CompressionWhereSwitchedOn) {
  hub_.set_compression_enabled(true);
  struct Case {
    const char* what;
    Bytes payload;
    bool compressed;
    size_t frames;
  };
  Bytes mixed = noise(9000);
  mixed.resize(30000, 0);  // compresses, but not below one chunk
  const std::vector<Case> cases = {
      {"at the threshold", Bytes(1024, 'a'), false, 1},
      {"one byte over", Bytes(1025, 'a'), true, 1},
      {"does not shrink", noise(2000), false, 1},
      {"still long after compression", mixed, true, 3},
  };
  for (const Case& c : cases) {
    hub_.clear_sent();
    EXPECT_GT(send_event(c.payload), 0u) << c.what;
    const auto frames = hub_.sent();
    ASSERT_EQ(frames.size(), c.frames) << c.what;
    for (size_t i = 0; i < frames.size(); ++i) {
      const FrameMembers& m = frames[i].decoded;
      uint8_t expected = c.compressed ? K_FLAG_COMPRESSED : 0;
      if (c.frames > 1) {
        expected |= K_FLAG_FRAGMENT | (i + 1 == frames.size() ? K_FLAG_LAST_FRAGMENT : 0);
      }
      EXPECT_EQ(m.flags, expected) << c.what;
      EXPECT_EQ(m.uncompressed_size, c.compressed ? c.payload.size() : 0u) << c.what;
    }
    if (!c.compressed) {
      EXPECT_EQ(joined_data(frames), c.payload) << c.what;
    }
  }
}

TEST_F(HubSend, ForwardedFramesLeaveAsTheyCame) {
  hub_.set_compression_enabled(true);
  const proto::bus::Origin origin{1, 7};
  // A forwarded fragment keeps its index and flags and is not compressed again.
  hub_.send_envelope_with_origin(
      {MessageType::EVENT, 5, FrameMembers{0x55, 9, 4, K_FLAG_FRAGMENT | K_FLAG_LAST_FRAGMENT, origin, 7, 0}},
      Bytes(2000, 'a'));
  // A forwarded compressed frame keeps its uncompressed size.
  hub_.send_envelope_with_origin({MessageType::EVENT, 5, FrameMembers{0x55, 10, 0, K_FLAG_COMPRESSED, origin, 7, 5000}},
                                 Bytes(100, 'b'));
  const auto frames = hub_.sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].decoded,
            (FrameMembers{0x55, 9, 4, K_FLAG_FRAGMENT | K_FLAG_LAST_FRAGMENT, origin, 7, 0}));
  EXPECT_EQ(frames[0].data->size(), 2000u);
  EXPECT_EQ(frames[1].decoded, (FrameMembers{0x55, 10, 0, K_FLAG_COMPRESSED, origin, 7, 5000}));
}

TEST_F(HubSend, AFailedWriteStopsTheMessage) {
  hub_.fail_writes_from(2);
  EXPECT_EQ(send_event(counting(3 * 4014)), 0u);
  EXPECT_EQ(hub_.sent().size(), 2u) << "the fragment after the failed one is not sent";
}

TEST_F(HubSend, MessageIdsAndMembersByType) {
  const uint32_t first = hub_.next_msg_id();  // after those of the claim
  EXPECT_EQ(hub_.next_msg_id(), first + 1);
  hub_.send_envelope(MessageType::SUBSCRIBE_REQUEST, HubCore::BROADCAST_ADDRESS, Bytes{1}, 0);
  hub_.send_envelope(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, Bytes{1}, 0);
  hub_.send_envelope(MessageType::DISCOVERY_REQUEST, HubCore::BROADCAST_ADDRESS, Bytes{}, 0);
  const auto frames = hub_.sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].members, (Bytes{0, 0})) << "a subscription frame carries no msg_id";
  EXPECT_EQ(frames[1].decoded.msg_id, first + 3) << "the subscription took the id before";
  EXPECT_FALSE(frames[2].data.has_value());
  for (const auto& f : frames) EXPECT_EQ(f.source, 200);
}

TEST_F(HubSend, TopicNamesKeepTheirFirstRegistration) {
  const uint16_t id = proto::bus::topic_hash("first");
  hub_.send_envelope_with_id(MessageType::EVENT, 9, 1, 0, Bytes{}, 0, id, "first");
  hub_.send_envelope_with_id(MessageType::EVENT, 9, 2, 0, Bytes{}, 0, id, "second");
  EXPECT_EQ(hub_.resolve_topic_name(id), "first");
  EXPECT_EQ(hub_.resolve_topic_name(0), "");
}

TEST_F(HubSend, TraceHoldsOneRecordPerMessageAndOnePerReceivedFragment) {
  FakeWireHub& a = hub_;
  FakeWireHub& b = peer_;
  const Bytes payload = counting(3 * 4014);
  a.send_envelope_with_id(MessageType::EVENT, HubCore::BROADCAST_ADDRESS, 77, 0, payload, 0, 5, "");
  auto [sent, sent_count] = a.bus_trace_snapshot();
  ASSERT_EQ(sent_count - hub_trace_start_, 1u);
  const BusTraceEntry& mine = sent[hub_trace_start_ % K_BUS_TRACE_CAPACITY];
  EXPECT_EQ(mine.direction, 'T');
  EXPECT_EQ(mine.length, static_cast<uint16_t>(payload.size()));
  EXPECT_EQ(mine.source, 200u);
  EXPECT_EQ(mine.msg_id, 77u);
  auto [received, received_count] = b.bus_trace_snapshot();
  ASSERT_EQ(received_count - peer_trace_start_, 3u);
  for (uint64_t i = peer_trace_start_; i < received_count; ++i) {
    const BusTraceEntry& entry = received[i % K_BUS_TRACE_CAPACITY];
    EXPECT_EQ(entry.direction, 'R');
    EXPECT_EQ(entry.length, 4014);
    EXPECT_EQ(entry.source, 200u);
  }
}

}  // namespace
}  // namespace velmarch::bus::testing
