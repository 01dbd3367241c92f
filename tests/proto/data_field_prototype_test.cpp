#include "proto/data_field_prototype.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace proto;

uint8_t g_buffer[K_FRAME_BUFFER_SIZE];

// The bus frame's packet list.
using BusPackets = std::tuple<PacketInfo<0x10, uint8_t*>, PacketInfo<0x11, uint8_t*>, PacketInfo<0x12, uint8_t*>,
                              PacketInfo<0x20, EmptyDataType>, PacketInfo<0x21, uint8_t*>,
                              PacketInfo<0x30, uint8_t*>, PacketInfo<0x40, uint8_t*>, PacketInfo<0x41, uint8_t*>>;
using DataField = DataFieldPrototype<BusPackets, g_buffer, IN_LEN | IN_CRC, 4096>;

const std::set<int> K_BYTE_IDS = {0x10, 0x11, 0x12, 0x21, 0x30, 0x40, 0x41};
constexpr int K_EMPTY_ID = 0x20;

class DataFieldTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(g_buffer, 0xEE, sizeof(g_buffer)); }
  DataField field_;
};

TEST_F(DataFieldTest, NewFieldHasNoKind) {
  EXPECT_EQ(field_.current_id(), -1);
  EXPECT_EQ(field_.get_size(), SIZE_MAX);
  EXPECT_EQ(field_.size, SIZE_MAX);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(field_.get_copy()));
}

TEST_F(DataFieldTest, ResetKeepsReceivedAndOffset) {
  field_.offset = 30;
  field_.received = 5;
  ASSERT_TRUE(field_.set_id(0x30));
  field_.reset();
  EXPECT_EQ(field_.current_id(), -1);
  EXPECT_EQ(field_.size, 0u);
  EXPECT_EQ(field_.get_size(), SIZE_MAX);
  EXPECT_EQ(field_.offset, 30u);
  EXPECT_EQ(field_.received, 5u);
}

// Every id a TYPE byte can carry, and a few it cannot: listed ids are
// selected with their kind, all others refused without any change.
TEST_F(DataFieldTest, PacketIdTable) {
  for (int id = -2; id <= 257; ++id) {
    SCOPED_TRACE(id);
    field_.reset();
    ASSERT_TRUE(field_.set_id(0x30));
    ASSERT_TRUE(field_.set_size<const uint8_t>(7));
    const bool listed = K_BYTE_IDS.count(id) || id == K_EMPTY_ID;
    EXPECT_EQ(field_.set_id(id), listed);
    if (!listed) {
      EXPECT_EQ(field_.current_id(), 0x30);
      EXPECT_EQ(field_.size, 7u);
      EXPECT_EQ(field_.packet_size(id), SIZE_MAX);
    } else if (id == K_EMPTY_ID) {
      EXPECT_EQ(field_.current_id(), id);
      EXPECT_EQ(field_.size, 0u);
      EXPECT_EQ(field_.get_size(), 0u);
      EXPECT_TRUE(std::holds_alternative<EmptyDataType>(field_.get_copy()));
    } else {
      EXPECT_EQ(field_.current_id(), id);
      EXPECT_EQ(field_.size, 7u);
      EXPECT_EQ(field_.get_size(), 7u);
      EXPECT_EQ(field_.packet_size(id), 7u);
      EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(field_.get_copy()));
    }
  }
}

TEST_F(DataFieldTest, PacketSizeDoesNotDependOnTheCurrentId) {
  field_.reset();
  ASSERT_TRUE(field_.set_id(0x41));
  ASSERT_TRUE(field_.set_size<const uint8_t>(7));
  EXPECT_EQ(field_.packet_size(0x30), 7u);
  EXPECT_EQ(field_.packet_size(0x20), 0u);
  EXPECT_EQ(field_.packet_size(0x22), SIZE_MAX);
  EXPECT_EQ(field_.packet_size(-1), SIZE_MAX);
}

TEST_F(DataFieldTest, StoredSizeAcrossIdChanges) {
  field_.reset();
  ASSERT_TRUE(field_.set_id(0x10));
  EXPECT_EQ(field_.get_size(), 0u);
  const auto empty = field_.get_copy();
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(empty));
  EXPECT_TRUE(std::get<std::vector<uint8_t>>(empty).empty());

  ASSERT_TRUE(field_.set_id(0x30));
  ASSERT_TRUE(field_.set_size<const uint8_t>(100));
  EXPECT_TRUE(field_.set_id(0x30));
  EXPECT_EQ(field_.get_size(), 100u);
  EXPECT_TRUE(field_.set_id(0x41));
  EXPECT_EQ(field_.get_size(), 100u);
  EXPECT_TRUE(field_.set_id(0x20));
  EXPECT_EQ(field_.size, 0u);
  EXPECT_TRUE(field_.set_id(0x10));
  EXPECT_EQ(field_.get_size(), 0u);
}

TEST_F(DataFieldTest, CopyTakesExactlyThePayloadSize) {
  field_.reset();
  field_.set_offset(40);
  ASSERT_TRUE(field_.set_id(0x30));
  ASSERT_TRUE(field_.set_size<const uint8_t>(3));
  const uint8_t payload[] = {0x01, 0x02, 0x03, 0x04};
  std::memcpy(g_buffer + 40, payload, 4);
  const auto copy = field_.get_copy();
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(copy));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(copy), (std::vector<uint8_t>{0x01, 0x02, 0x03}));
}

TEST_F(DataFieldTest, SetWritesTheKindsSizeAndNothingWithoutAKind) {
  const uint8_t payload[] = {9, 8, 7, 6, 5};
  field_.reset();
  field_.set_offset(60);
  field_.set(payload);  // no kind: nothing written
  EXPECT_EQ(g_buffer[60], 0xEE);

  ASSERT_TRUE(field_.set_id(0x40));
  ASSERT_TRUE(field_.set_size<const uint8_t>(4));
  field_.set(payload);
  EXPECT_EQ(std::vector<uint8_t>(g_buffer + 60, g_buffer + 65), (std::vector<uint8_t>{9, 8, 7, 6, 0xEE}));

  field_.reset();
  field_.set_offset(60);
  ASSERT_TRUE(field_.set_id(0x20));
  field_.set(payload + 4);  // empty kind: nothing written
  EXPECT_EQ(g_buffer[60], 9);
}

TEST_F(DataFieldTest, SizeLimit) {
  field_.reset();
  ASSERT_TRUE(field_.set_id(0x30));
  EXPECT_TRUE(field_.set_size<uint8_t*>(4096));
  EXPECT_EQ(field_.get_size(), 4096u);
  EXPECT_FALSE(field_.set_size<uint8_t*>(4097));
  EXPECT_EQ(field_.get_size(), 4096u);
  EXPECT_TRUE(field_.set_size<uint8_t*>(SIZE_MAX));
  EXPECT_EQ(field_.get_size(), 4096u);
  EXPECT_FALSE(field_.set_size<const uint8_t>(4097));
  EXPECT_TRUE(field_.set_size<EmptyDataType>(123));
  EXPECT_EQ(field_.size, 0u);
}

}  // namespace
