#include "proto/tx_container.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "proto/interface/memory_interface.h"
#include "tests/proto/bus_test_support.h"

namespace {

using namespace proto_test;
using proto::interface::MemoryInterface;

class FrameBuilderTest : public ::testing::Test {
 protected:
  FrameBuilderTest() { tx_.set_source_match_value(uint32_t{200}); }
  void attach() { tx_.set_interface(wire_); }
  std::vector<uint8_t> tx_bytes(size_t n) const { return std::vector<uint8_t>(g_tx_buffer, g_tx_buffer + n); }

  MemoryInterface wire_;
  BusTx tx_;
};

TEST_F(FrameBuilderTest, WithoutTransportTheFrameIsBuiltInTheBuffer) {
  EXPECT_EQ(send_bus_frame(tx_, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 20u);
  EXPECT_FALSE(tx_.last_send_delivered());
  EXPECT_EQ(tx_bytes(20), worked_frame_discovery());
  EXPECT_EQ(wire_.write_count(), 0u);
  EXPECT_EQ(wire_.begin_count(), 0u);
}

TEST_F(FrameBuilderTest, TenWritesInsideOneFrame) {
  attach();
  EXPECT_EQ(send_bus_frame(tx_, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 20u);
  EXPECT_TRUE(tx_.last_send_delivered());
  EXPECT_EQ(wire_.begin_count(), 1u);
  EXPECT_EQ(wire_.end_count(), 1u);
  EXPECT_EQ(wire_.write_sizes(), (std::vector<size_t>{4, 1, 1, 2, 2, 2, 4, 2, 0, 2}));
}

TEST_F(FrameBuilderTest, RefusedWritesAreNotDeliveredButStillAllAttempted) {
  attach();
  wire_.set_refuse_writes(true);
  EXPECT_EQ(send_bus_frame(tx_, MessageType::EVENT, 1, BusOptStaging{}, {1, 2, 3}), 23u);
  EXPECT_FALSE(tx_.last_send_delivered());
  EXPECT_EQ(wire_.write_count(), 10u);
  EXPECT_EQ(wire_.end_count(), 1u);
  wire_.set_refuse_writes(false);
  EXPECT_EQ(send_bus_frame(tx_, MessageType::EVENT, 1, BusOptStaging{}, {1, 2, 3}), 23u);
  EXPECT_TRUE(tx_.last_send_delivered());
}

TEST_F(FrameBuilderTest, PayloadLimit) {
  attach();
  const auto full = pattern_bytes(4096);
  EXPECT_EQ(send_bus_frame(tx_, MessageType::RESPONSE, 9, BusOptStaging{}, full), 4096u + 20u);
  RawFrame raw;
  raw.type = 0x41;
  raw.dest = 9;
  raw.data = full;
  EXPECT_EQ(wire_.frames().back(), raw_frame(raw));

  // One byte more cannot be carried: nothing is built or written.
  wire_.clear();
  EXPECT_EQ(send_bus_frame(tx_, MessageType::RESPONSE, 9, BusOptStaging{}, pattern_bytes(4097)), 0u);
  EXPECT_FALSE(tx_.last_send_delivered());
  EXPECT_EQ(wire_.begin_count(), 0u);
  EXPECT_EQ(wire_.write_count(), 0u);
  EXPECT_EQ(send_bus_frame(tx_, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 20u);
  EXPECT_EQ(wire_.frames().back(), worked_frame_discovery());
}

TEST_F(FrameBuilderTest, UnknownMessageTypeIsRefused) {
  attach();
  EXPECT_EQ(send_bus_frame(tx_, static_cast<MessageType>(0x22), 1, BusOptStaging{}, {1}), 0u);
  EXPECT_EQ(wire_.write_count(), 0u);
  EXPECT_FALSE(tx_.last_send_delivered());
}

TEST_F(FrameBuilderTest, OptionalMembersCountIsOnlyAHint) {
  attach();
  BusOptStaging staging;
  std::get<0>(staging) = uint16_t{0x1234};
  std::get<1>(staging) = uint32_t{7};
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  for (size_t hint : {size_t{0}, size_t{2}, size_t{36}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(hint);
    MessageType type = MessageType::EVENT;
    uint8_t version = 2;
    uint32_t dest = 0xFFFFFFFF;
    EXPECT_EQ(tx_.send_packet(proto::make_field_info<proto::TYPE_FIELD>(&type, 1),
                              proto::make_field_info<proto::VERSION_FIELD>(&version, 1),
                              proto::make_field_info<proto::DEST_FIELD>(&dest, 4),
                              proto::make_field_info<proto::OPT_FIELD>(&staging, hint),
                              proto::make_field_info<proto::DATA_FIELD>(hello.data(), hello.size())),
              31u);
    EXPECT_EQ(wire_.frames().back(), worked_frame_event());
  }
}

TEST_F(FrameBuilderTest, EachFrameStandsOnItsOwn) {
  attach();
  BusOptStaging with_origin;
  std::get<4>(with_origin) = proto::bus::Origin{1, 2};
  ASSERT_GT(send_bus_frame(tx_, MessageType::REQUEST, 5, with_origin, pattern_bytes(300)), 0u);
  std::memset(g_tx_buffer, 0xEE, 8);  // the prefix comes from the constant every time
  ASSERT_EQ(send_bus_frame(tx_, MessageType::EVENT, 0xFFFFFFFF, BusOptStaging{}, {'h', 'i'}), 22u);
  RawFrame raw;
  raw.data = {'h', 'i'};
  EXPECT_EQ(wire_.frames().back(), raw_frame(raw));
}

TEST_F(FrameBuilderTest, SourceAndChannelFollowTheNodeValues) {
  attach();
  tx_.set_source_match_value(uint32_t{0xFFFFFFFF});
  send_bus_frame(tx_, MessageType::EVENT, 1, BusOptStaging{}, {});
  EXPECT_EQ(wire_.frames().back()[8], 0xFF);
  EXPECT_EQ(wire_.frames().back()[9], 0xFF);
  tx_.set_source_match_value(uint32_t{0x12345678});
  tx_.set_channel_stamp_value(uint16_t{0x0102});
  send_bus_frame(tx_, MessageType::EVENT, 1, BusOptStaging{}, {});
  RawFrame raw;
  raw.source = 0x5678;
  raw.channel = 0x0102;
  raw.dest = 1;
  EXPECT_EQ(wire_.frames().back(), raw_frame(raw));
}

}  // namespace
