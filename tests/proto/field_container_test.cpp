#include "proto/field_container.h"

#include <atomic>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "proto/interface/memory_interface.h"
#include "tests/proto/bus_test_support.h"

namespace {

using namespace proto;
using proto_test::BusRx;
using proto_test::BusOptStaging;
using proto_test::BusTx;

uint8_t g_buffer[K_FRAME_BUFFER_SIZE];

// A layout with two fields of one name.
using TwinFields = std::tuple<FieldPrototype<ID_FIELD, const uint8_t*, g_buffer, NO_FLAGS, 4, 4, bus::BUS_PREFIX>,
                              FieldPrototype<NUMBER_FIELD, uint8_t, g_buffer, IN_LEN, 4096, 1>,
                              FieldPrototype<NUMBER_FIELD, uint16_t, g_buffer, IN_LEN, 4096, 2>>;
using TwinContainer = FieldContainer<TwinFields, CrcSoft>;

TEST(FieldContainerTest, NewContainerState) {
  BusRx rx;
  EXPECT_EQ(rx.source_match_value(), 0u);
  EXPECT_EQ(rx.channel_stamp<uint16_t>(), 0);
  EXPECT_EQ(rx.channel_accept_min<uint16_t>(), 0);
  EXPECT_EQ(rx.channel_accept_max<uint16_t>(), 0);
  EXPECT_EQ(rx.field_index(), 0u);
  EXPECT_EQ(rx.debug_print_flags(), PRINT_PARSE_ERRORS);
}

TEST(FieldContainerTest, NodeValues) {
  BusTx tx;
  tx.set_source_match_value(uint32_t{0xFFFFFFFF});
  EXPECT_EQ(tx.source_match_value(), 0xFFFFFFFFu);
  const std::atomic<uint32_t> address{0x12345678};
  tx.set_source_match_value(address);
  EXPECT_EQ(tx.source_match_value(), 0x12345678u);
  tx.set_channel_stamp_value(uint16_t{0xBEEF});
  EXPECT_EQ(tx.channel_stamp<uint16_t>(), 0xBEEF);
  tx.set_channel_accept_range(uint16_t{5}, uint16_t{3});  // stored unchanged, though empty
  EXPECT_EQ(tx.channel_accept_min<uint16_t>(), 5);
  EXPECT_EQ(tx.channel_accept_max<uint16_t>(), 3);
  tx.set_debug(true);

  tx.reset();
  EXPECT_EQ(tx.source_match_value(), 0x12345678u);
  EXPECT_EQ(tx.channel_stamp<uint16_t>(), 0xBEEF);
  EXPECT_EQ(tx.channel_accept_min<uint16_t>(), 5);
  EXPECT_TRUE(tx.is_debug(PRINT_PARSE_ERRORS));
}

TEST(FieldContainerTest, DebugSwitchAndMask) {
  BusRx rx;
  for (bool on : {false, true}) {
    rx.set_debug(on);
    EXPECT_EQ(rx.is_debug(PRINT_PARSE_ERRORS), on);
    EXPECT_FALSE(rx.is_debug(PRINT_RECEIVED_FRAMES));
    EXPECT_FALSE(rx.is_debug(PRINT_SENT_FIELDS));
  }
  EXPECT_TRUE(rx.is_debug(PRINT_RECEIVED_FRAMES | PRINT_PARSE_ERRORS));
}

TEST(FieldContainerTest, LookUpByName) {
  static_assert(TwinContainer::has_field<NUMBER_FIELD>());
  static_assert(TwinContainer::has_field<NUMBER_FIELD, 2>());
  static_assert(!TwinContainer::has_field<NUMBER_FIELD, 3>());
  static_assert(!TwinContainer::has_field<CRC_FIELD>());
  static_assert(BusRx::has_field<OPT_FIELD>());
  static_assert(!BusRx::has_field<JSON_FIELD>());
  TwinContainer twins;
  static_assert(std::is_same_v<std::remove_reference_t<decltype(twins.get<NUMBER_FIELD>())>::value_type, uint8_t>);
  static_assert(std::is_same_v<std::remove_reference_t<decltype(twins.get<NUMBER_FIELD, 2>())>::value_type, uint16_t>);
  EXPECT_EQ(&twins.get<NUMBER_FIELD>(), &twins.field_at<1>());
  EXPECT_EQ((&twins.get<NUMBER_FIELD, 2>()), &twins.field_at<2>());
  int visited = 0;
  twins.for_each_type([&](auto& field) { visited += field.NAME == NUMBER_FIELD; });
  EXPECT_EQ(visited, 2);
}

TEST(FieldContainerTest, ResetKeepsOffsetEntriesAndReturnsFieldsToStart) {
  BusTx tx;
  proto::interface::MemoryInterface wire;
  tx.set_interface(wire);
  BusOptStaging staging;
  std::get<4>(staging) = bus::Origin{1, 2};
  ASSERT_GT(proto_test::send_bus_frame(tx, bus::MessageType::EVENT, 1, staging, {1, 2, 3}), 0u);
  const size_t data_offset = tx.get<DATA_FIELD>().offset;
  EXPECT_EQ(data_offset, 24u);
  tx.reset();
  // The payload field keeps its offset; its next placement overwrites it.
  tx.for_each_type([&](auto& field) { EXPECT_EQ(field.offset, field.NAME == DATA_FIELD ? data_offset : 0u); });
  EXPECT_EQ(tx.get<OPT_FIELD>().size, 2u);
  EXPECT_EQ(tx.get<OPT_FIELD>().mask(), 0);
  EXPECT_EQ(tx.get<DATA_FIELD>().current_id(), -1);
  EXPECT_EQ(tx.get<DATA_FIELD>().size, 0u);
  EXPECT_EQ(tx.field_index(), 0u);
}

TEST(FieldContainerTest, NamedCopiesTypesAndLookUp) {
  using Copies = BusRx::NamedCopies;
  static_assert(std::tuple_size_v<Copies> == 10);
  static_assert(std::is_same_v<std::tuple_element_t<0, Copies>::value_type, std::vector<uint8_t>>);
  static_assert(std::is_same_v<std::tuple_element_t<1, Copies>::value_type, uint8_t>);
  static_assert(std::is_same_v<std::tuple_element_t<3, Copies>::value_type, uint16_t>);
  static_assert(std::is_same_v<std::tuple_element_t<5, Copies>::value_type, std::vector<uint8_t>>);
  static_assert(std::is_same_v<std::tuple_element_t<6, Copies>::value_type, uint32_t>);
  static_assert(std::is_same_v<std::tuple_element_t<8, Copies>::value_type, PayloadCopy>);
  static_assert(std::tuple_element_t<5, Copies>::NAME == OPT_FIELD);
  Copies copies;
  meta::get_named<DEST_FIELD>(copies).value = 77;
  EXPECT_EQ(std::get<6>(copies).value, 77u);
}

}  // namespace
