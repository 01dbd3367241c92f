#include "proto/opt_field_prototype.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "proto/bus/origin.h"
#include "tests/proto/field_feeder.h"

namespace {

using namespace proto;
using bus::Origin;

uint8_t g_tx[K_FRAME_BUFFER_SIZE];
uint8_t g_rx[K_FRAME_BUFFER_SIZE];

// The bus frame's members: topic id, message id, fragment index, flags,
// origin, time to live, uncompressed size.
template <uint8_t* BUFFER>
using BusOptField = OptFieldPrototype<OPT_FIELD, BUFFER, IN_LEN | IN_CRC, 64, uint16_t, uint32_t, uint16_t, uint8_t,
                                      Origin, uint8_t, uint32_t>;
using TxField = BusOptField<g_tx>;
using RxField = BusOptField<g_rx>;
using Staging = TxField::StagingTuple;

// The receive container's default hook for this field, with the field
// itself as the context (as the feeder passes it).
MatchStatus opt_size_hook(void* context) {
  auto& field = *static_cast<RxField*>(context);
  const size_t probe = field.probe_size();
  if (probe == field.received) return COMPLETE;
  field.size = probe;
  return NEED_MORE;
}

std::vector<uint8_t> bytes_of(const uint8_t* buffer, size_t offset, size_t n) {
  return std::vector<uint8_t>(buffer + offset, buffer + offset + n);
}

// A staging tuple whose members are those of the bits of `subset`, with
// values that differ per member.
Staging staging_for(unsigned subset) {
  Staging s;
  if (subset & 0x01) std::get<0>(s) = uint16_t{0x1234};
  if (subset & 0x02) std::get<1>(s) = uint32_t{0xA1B2C3D4};
  if (subset & 0x04) std::get<2>(s) = uint16_t{0x0BCD};
  if (subset & 0x08) std::get<3>(s) = uint8_t{0x07};
  if (subset & 0x10) std::get<4>(s) = Origin{0x01020304, 0x0506};
  if (subset & 0x20) std::get<5>(s) = uint8_t{0x03};
  if (subset & 0x40) std::get<6>(s) = uint32_t{0x00FFEE11};
  return s;
}

constexpr size_t K_WIRE_SIZES[] = {2, 4, 2, 1, 6, 1, 4};

size_t expected_size(unsigned subset) {
  size_t n = 2;
  for (int i = 0; i < 7; ++i) n += (subset >> i & 1) ? K_WIRE_SIZES[i] : 0;
  return n;
}

class OptFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_tx, 0xEE, sizeof(g_tx));
    std::memset(g_rx, 0xEE, sizeof(g_rx));
  }
};

TEST_F(OptFieldTest, NewAndResetFieldHoldOnlyTheMask) {
  TxField field;
  EXPECT_EQ(field.size, 2u);
  EXPECT_EQ(field.get_size(), 2u);
  EXPECT_EQ(field.mask(), 0);
  const Staging s = staging_for(0x13);
  field.set(&s);
  ASSERT_EQ(field.size, 14u);
  field.offset = 9;
  field.received = 4;
  field.reset();
  EXPECT_EQ(field.size, 2u);
  EXPECT_EQ(field.mask(), 0);
  EXPECT_EQ(field.offset, 0u);
  EXPECT_EQ(field.received, 0u);
  EXPECT_EQ(field.values().get<0>(), 0x1234);  // stored values outlast the reset
  static_assert(TxField::K_LARGEST_SIZE == 22);
}

TEST_F(OptFieldTest, WrittenForms) {
  struct Case {
    const char* what;
    Staging staging;
    std::vector<uint8_t> bytes;
  };
  Staging topic_and_id;
  std::get<0>(topic_and_id) = uint16_t{0x1234};
  std::get<1>(topic_and_id) = uint32_t{5};
  Staging origin_only;
  std::get<4>(origin_only) = Origin{3, 0x0102};
  const Case cases[] = {
      {"no member", Staging{}, {0x00, 0x00}},
      {"topic id and message id", topic_and_id, {0x03, 0x00, 0x34, 0x12, 0x05, 0x00, 0x00, 0x00}},
      {"origin", origin_only, {0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x01}},
      {"all seven",
       staging_for(0x7F),
       {0x7F, 0x00, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0xCD, 0x0B, 0x07, 0x04, 0x03,
        0x02, 0x01, 0x06, 0x05, 0x03, 0x11, 0xEE, 0xFF, 0x00}},
  };
  for (const auto& c : cases) {
    TxField field;
    field.set_offset(10);
    field.set(&c.staging);
    EXPECT_EQ(field.size, c.bytes.size()) << c.what;
    EXPECT_EQ(field.get_size(), c.bytes.size()) << c.what;
    EXPECT_EQ(bytes_of(g_tx, 10, c.bytes.size()), c.bytes) << c.what;
    EXPECT_EQ(g_tx[10 + c.bytes.size()], 0xEE) << c.what;  // nothing beyond the field
  }
}

TEST_F(OptFieldTest, EachSetCarriesOnlyItsOwnMembers) {
  TxField field;
  const Staging first = staging_for(0x13);
  field.set(&first);
  Staging flags_only;
  std::get<3>(flags_only) = uint8_t{9};
  field.set(&flags_only);
  EXPECT_EQ(field.mask(), 0x0008);
  EXPECT_EQ(field.size, 3u);
  EXPECT_EQ(bytes_of(g_tx, 0, 3), (std::vector<uint8_t>{0x08, 0x00, 0x09}));  // after reset: offset 0
  EXPECT_EQ(field.values().get<1>(), 0xA1B2C3D4u);  // still stored, but absent
  const uint8_t* copy = g_tx;
  EXPECT_FALSE(TxField::get_field_from<0>(copy).has_value());
  EXPECT_FALSE(TxField::get_field_from<1>(copy).has_value());
  EXPECT_FALSE(TxField::get_field_from<4>(copy).has_value());
  EXPECT_EQ(TxField::get_field_from<3>(copy), uint8_t{9});
}

TEST_F(OptFieldTest, ProbeSize) {
  struct Case {
    size_t received;
    uint16_t mask;
    size_t probe;
  };
  const Case cases[] = {
      {0, 0x0000, 1}, {1, 0x0000, 2}, {2, 0x0000, 2},  {2, 0x0001, 3},   {3, 0x0001, 4},
      {4, 0x0001, 4}, {7, 0x0012, 8}, {12, 0x0012, 12}, {2, 0x8000, 2}, {2, 0xFF80, 2},
      {21, 0x007F, 22}, {22, 0x007F, 22}, {22, 0xFFFF, 22},
  };
  for (const auto& c : cases) {
    RxField field;
    g_rx[0] = static_cast<uint8_t>(c.mask);
    g_rx[1] = static_cast<uint8_t>(c.mask >> 8);
    field.received = c.received;
    EXPECT_EQ(field.probe_size(), c.probe) << "received " << c.received << " mask " << c.mask;
  }
}

TEST_F(OptFieldTest, SlotOffsetsAndReads) {
  const uint8_t field[] = {0x12, 0x00, 0x04, 0x03, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x01};
  struct Case {
    uint16_t mask;
    size_t index;
    size_t offset;
  };
  const Case cases[] = {
      {0x0012, 0, 2}, {0x0012, 1, 2}, {0x0012, 2, 6}, {0x0012, 4, 6},
      {0x0012, 7, 12}, {0x0012, 30, 12}, {0x007F, 7, 22}, {0x0000, 5, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TxField::slot_offset_of(field, c.mask, c.index), c.offset) << c.mask << "/" << c.index;
  }
  EXPECT_EQ(TxField::get_field_from<1>(field), uint32_t{0x01020304});
  EXPECT_EQ(TxField::get_field_from<4>(field), (Origin{10, 0x0102}));
  EXPECT_FALSE(TxField::get_field_from<0>(field).has_value());
  EXPECT_FALSE(TxField::get_field_from<6>(field).has_value());
  // The bounded form refuses copies too short for what the mask says.
  EXPECT_EQ(TxField::get_field_from<4>(field, sizeof(field)), (Origin{10, 0x0102}));
  EXPECT_FALSE(TxField::get_field_from<4>(field, sizeof(field) - 1).has_value());
  EXPECT_FALSE(TxField::get_field_from<1>(field, 1).has_value());
}

TEST_F(OptFieldTest, MaskBitsWithoutMemberAreIgnored) {
  RxField field;
  field.set_offset(30);
  field.match = &opt_size_hook;
  const auto result = proto_test::feed_field(field, {0x00, 0x80, 0xAA, 0xBB}, 1);
  EXPECT_EQ(result.status, COMPLETE);
  EXPECT_EQ(result.bytes_taken, 2u);
  const std::vector<uint8_t> copy = field.get_copy();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(RxField::read_mask_of(copy.data()), 0x8000);
  EXPECT_FALSE(RxField::get_field_from<0>(copy.data()).has_value());
  EXPECT_FALSE(RxField::get_field_from<6>(copy.data()).has_value());
}

// Every member subset written by a transmit field, fed byte by byte (and in
// one piece) to a receiving field through the size hook, completes at exactly
// its size and reads back every staged member.
TEST_F(OptFieldTest, RoundTripThroughEveryMemberSubset) {
  for (unsigned subset = 0; subset < 128; ++subset) {
    SCOPED_TRACE(subset);
    TxField tx;
    tx.set_offset(10);
    const Staging staging = staging_for(subset);
    tx.set(&staging);
    ASSERT_EQ(tx.size, expected_size(subset));
    std::vector<uint8_t> wire = bytes_of(g_tx, 10, tx.get_size());
    wire.push_back(0x5A);  // the next field's first byte must not be taken

    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      RxField rx;
      rx.match = &opt_size_hook;
      rx.set_offset(20);
      const auto result = proto_test::feed_field(rx, wire, chunk);
      ASSERT_EQ(result.status, COMPLETE) << "chunk " << chunk;
      EXPECT_EQ(result.bytes_taken, expected_size(subset)) << "chunk " << chunk;
      EXPECT_EQ(rx.received, rx.size);
      const std::vector<uint8_t> copy = rx.get_copy();
      ASSERT_EQ(copy.size(), expected_size(subset));
      EXPECT_EQ(RxField::read_mask_of(copy.data()), subset);
      EXPECT_EQ(RxField::get_field_from<0>(copy.data(), copy.size()), std::get<0>(staging));
      EXPECT_EQ(RxField::get_field_from<1>(copy.data(), copy.size()), std::get<1>(staging));
      EXPECT_EQ(RxField::get_field_from<2>(copy.data(), copy.size()), std::get<2>(staging));
      EXPECT_EQ(RxField::get_field_from<3>(copy.data(), copy.size()), std::get<3>(staging));
      EXPECT_EQ(RxField::get_field_from<4>(copy.data(), copy.size()), std::get<4>(staging));
      EXPECT_EQ(RxField::get_field_from<5>(copy.data(), copy.size()), std::get<5>(staging));
      EXPECT_EQ(RxField::get_field_from<6>(copy.data(), copy.size()), std::get<6>(staging));
    }
  }
}

}  // namespace
