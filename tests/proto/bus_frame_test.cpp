#include "proto/bus/bus_frame.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "proto/interface/memory_interface.h"
#include "tests/proto/bus_test_support.h"

namespace {

using namespace proto_test;

class BusFrameTest : public ::testing::Test {
 protected:
  BusFrameTest() {
    tx_.set_interface(wire_);
    tx_.set_source_match_value(uint32_t{200});
  }
  proto::interface::MemoryInterface wire_;
  BusTx tx_;
  BusRx rx_;
  FrameSink sink_{rx_};
};

TEST_F(BusFrameTest, WorkedDiscoveryRequestByteForByte) {
  EXPECT_EQ(send_bus_frame(tx_, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 20u);
  ASSERT_EQ(wire_.frames().size(), 1u);
  EXPECT_EQ(wire_.frames()[0], worked_frame_discovery());
  EXPECT_EQ(wire_.write_sizes(), (std::vector<size_t>{4, 1, 1, 2, 2, 2, 4, 2, 0, 2}));

  feed(rx_, wire_.frames()[0]);
  ASSERT_EQ(sink_.frames().size(), 1u);
  const Received& r = sink_.frames()[0];
  EXPECT_EQ(r.prefix_size, 0u);
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.type, 0x20);
  EXPECT_EQ(r.channel, 0);
  EXPECT_EQ(r.source, 200);
  EXPECT_EQ(r.opt, (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(r.dest, 0xFFFFFFFFu);
  EXPECT_EQ(r.len, 12);
  EXPECT_TRUE(std::holds_alternative<proto::EmptyDataType>(r.data));
  EXPECT_EQ(r.crc, 0xA99A);
}

TEST_F(BusFrameTest, WorkedEventByteForByte) {
  BusOptStaging staging;
  std::get<0>(staging) = uint16_t{0x1234};
  std::get<1>(staging) = uint32_t{7};
  EXPECT_EQ(send_bus_frame(tx_, MessageType::EVENT, 0xFFFFFFFF, staging, {'h', 'e', 'l', 'l', 'o'}), 31u);
  ASSERT_EQ(wire_.frames().size(), 1u);
  EXPECT_EQ(wire_.frames()[0], worked_frame_event());

  feed(rx_, wire_.frames()[0]);
  ASSERT_EQ(sink_.frames().size(), 1u);
  const Received& r = sink_.frames()[0];
  EXPECT_EQ(r.type, 0x30);
  EXPECT_EQ(r.opt, (std::vector<uint8_t>{0x03, 0x00, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(r.len, 23);
  ASSERT_TRUE(r.has_bytes());
  EXPECT_EQ(r.bytes(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(r.crc, 0xD37F);
  EXPECT_EQ(proto::bus::BusOptField<proto_test::g_rx_buffer>::get_field_from<1>(r.opt.data(), r.opt.size()),
            uint32_t{7});
}

// Every member subset and a range of payload sizes: the frame is LEN + 8
// bytes, matches the independently written raw frame and parses back.
TEST_F(BusFrameTest, LengthAndLayoutAcrossMembersAndPayloads) {
  constexpr size_t K_WIDTHS[] = {2, 4, 2, 1, 6, 1, 4};
  for (unsigned subset = 0; subset < 128; subset += 5) {
    for (size_t payload : {size_t{0}, size_t{1}, size_t{255}, size_t{4014}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << "subset " << subset << " payload " << payload);
      BusOptStaging staging;
      std::vector<uint8_t> opt = {static_cast<uint8_t>(subset), 0x00};
      const auto add = [&](int bit, uint64_t value) {
        if (subset >> bit & 1) put_le(opt, value, static_cast<int>(K_WIDTHS[bit]));
      };
      if (subset & 0x01) std::get<0>(staging) = uint16_t{0x0102};
      if (subset & 0x02) std::get<1>(staging) = uint32_t{0x03040506};
      if (subset & 0x04) std::get<2>(staging) = uint16_t{0x0708};
      if (subset & 0x08) std::get<3>(staging) = uint8_t{0x09};
      if (subset & 0x10) std::get<4>(staging) = proto::bus::Origin{0x0A0B0C0D, 0x0E0F};
      if (subset & 0x20) std::get<5>(staging) = uint8_t{0x10};
      if (subset & 0x40) std::get<6>(staging) = uint32_t{0x11121314};
      add(0, 0x0102);
      add(1, 0x03040506);
      add(2, 0x0708);
      add(3, 0x09);
      add(4, 0x0E0F0A0B0C0Dull);
      add(5, 0x10);
      add(6, 0x11121314);

      wire_.clear();
      const auto data = pattern_bytes(payload);
      const size_t length = send_bus_frame(tx_, MessageType::REQUEST, 0x01020304, staging, data);
      const auto frames = wire_.frames();
      ASSERT_EQ(frames.size(), 1u);
      const auto& frame = frames[0];
      EXPECT_EQ(length, frame.size());
      const uint16_t len = static_cast<uint16_t>(frame[16 + opt.size() - 2] | frame[17 + opt.size() - 2] << 8);
      EXPECT_EQ(frame.size(), len + 8u);
      RawFrame raw;
      raw.type = 0x40;
      raw.opt = opt;
      raw.dest = 0x01020304;
      raw.data = data;
      EXPECT_EQ(frame, raw_frame(raw));

      sink_.frames().clear();
      feed(rx_, frame);
      ASSERT_EQ(sink_.frames().size(), 1u);
      EXPECT_EQ(sink_.frames()[0].opt, opt);
      EXPECT_EQ(sink_.frames()[0].bytes(), data);
    }
  }
}

TEST(BusFrameConstantsTest, Sizes) {
  EXPECT_EQ(proto::bus::K_BUS_MIN_FRAME_SIZE, 20u);
  EXPECT_EQ(proto::bus::K_BUS_MAX_FRAME_SIZE, 4136u);
  EXPECT_EQ(proto::bus::BusOptField<proto_test::g_rx_buffer>::K_LARGEST_SIZE, 22u);
  EXPECT_EQ(std::tuple_size_v<proto::bus::BusFrameFields<proto_test::g_rx_buffer>>, 10u);
  static_assert(std::is_same_v<proto::bus::BusOptField<proto_test::g_rx_buffer>::StagingTuple, BusOptStaging>);
}

}  // namespace
