#include "proto/field_prototype.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "proto/bus/bus_prefix.h"
#include "tests/proto/field_feeder.h"

namespace {

using namespace proto;

uint8_t g_buffer[K_FRAME_BUFFER_SIZE];

constexpr FieldFlags K_LEN_CRC = IN_LEN | IN_CRC;
using IdField = FieldPrototype<ID_FIELD, const uint8_t*, g_buffer, NO_FLAGS, 4, 4, bus::BUS_PREFIX>;
using VersionField = FieldPrototype<VERSION_FIELD, uint8_t, g_buffer, K_LEN_CRC, 4096, 1>;
using DestField = FieldPrototype<DEST_FIELD, uint32_t, g_buffer, K_LEN_CRC, 4096, 4>;
using LenField = FieldPrototype<LEN_FIELD, uint16_t, g_buffer, IN_CRC, 4096, 2>;
using CrcField = FieldPrototype<CRC_FIELD, uint16_t, g_buffer, REVERSED, 4096, 2>;
using BytesField = FieldPrototype<BIN_FIELD, uint8_t*, g_buffer, K_LEN_CRC, 64, SIZE_MAX>;

MatchStatus complete_hook(void*) { return COMPLETE; }

class FieldPrototypeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(g_buffer, 0xEE, sizeof(g_buffer)); }
  std::vector<uint8_t> bytes_at(size_t offset, size_t n) const {
    return std::vector<uint8_t>(g_buffer + offset, g_buffer + offset + n);
  }
};

TEST_F(FieldPrototypeTest, NewAndResetState) {
  BytesField bytes;
  EXPECT_EQ(bytes.offset, 0u);
  EXPECT_EQ(bytes.received, 0u);
  EXPECT_EQ(bytes.size, SIZE_MAX);
  EXPECT_EQ(bytes.get_size(), 64u);  // MAX while the size is unsettled
  EXPECT_EQ(bytes.match, nullptr);
  EXPECT_EQ(BytesField::BASE, g_buffer);

  bytes.scratch[0] = 9;
  bytes.match = &complete_hook;
  bytes.offset = 7;
  bytes.received = 3;
  bytes.size = 5;
  g_buffer[7] = 0x42;
  bytes.reset();
  EXPECT_EQ(bytes.offset, 0u);
  EXPECT_EQ(bytes.received, 0u);
  EXPECT_EQ(bytes.size, SIZE_MAX);
  EXPECT_EQ(bytes.scratch[0], 9);  // reset leaves the hook's state,
  EXPECT_EQ(bytes.match, &complete_hook);  // the hook
  EXPECT_EQ(g_buffer[7], 0x42);            // and the buffer alone

  DestField dest;
  dest.size = 1;
  dest.reset();
  EXPECT_EQ(dest.size, 4u);
  EXPECT_EQ(dest.get_size(), 4u);
}

TEST_F(FieldPrototypeTest, SetSizeRules) {
  struct Case {
    const char* what;
    size_t start;
    bool (*call)(BytesField&);
    bool result;
    size_t size;
  };
  const Case cases[] = {
      {"pointer, SIZE_MAX keeps", 10, [](BytesField& f) { return f.set_size<uint8_t*>(SIZE_MAX); }, true, 10},
      {"pointer, MAX accepted", 10, [](BytesField& f) { return f.set_size<uint8_t*>(64); }, true, 64},
      {"pointer, MAX+1 refused", 10, [](BytesField& f) { return f.set_size<uint8_t*>(65); }, false, 10},
      {"pointer, 0 accepted", 10, [](BytesField& f) { return f.set_size<uint8_t*>(0); }, true, 0},
      {"value, SIZE_MAX is its size", 10, [](BytesField& f) { return f.set_size<const uint8_t>(SIZE_MAX); }, true, 1},
      {"value, SIZE_MAX of u32", 10, [](BytesField& f) { return f.set_size<uint32_t>(SIZE_MAX); }, true, 4},
      {"value, count stored", 10, [](BytesField& f) { return f.set_size<const uint8_t>(33); }, true, 33},
      {"value, MAX+1 refused", 10, [](BytesField& f) { return f.set_size<const uint8_t>(65); }, false, 10},
      {"empty, any count", 10, [](BytesField& f) { return f.set_size<EmptyDataType>(50); }, true, 0},
      {"empty, SIZE_MAX", 10, [](BytesField& f) { return f.set_size<EmptyDataType>(SIZE_MAX); }, true, 0},
  };
  for (const auto& c : cases) {
    BytesField field;
    field.size = c.start;
    EXPECT_EQ(c.call(field), c.result) << c.what;
    EXPECT_EQ(field.size, c.size) << c.what;
  }
  // A fixed-size field ignores every count.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4097}, SIZE_MAX}) {
    DestField dest;
    EXPECT_TRUE(dest.set_size<uint32_t>(n));
    EXPECT_TRUE(dest.set_size<uint8_t*>(n));
    EXPECT_TRUE(dest.set_size<EmptyDataType>(n));
    EXPECT_EQ(dest.size, 4u);
  }
}

TEST_F(FieldPrototypeTest, ScalarByteOrder) {
  CrcField crc;
  crc.set_offset(11);
  crc.set(uint16_t{0x1234});
  EXPECT_EQ(bytes_at(11, 2), (std::vector<uint8_t>{0x12, 0x34}));

  LenField len;
  len.set_offset(13);
  len.set(uint16_t{0x1234});
  EXPECT_EQ(bytes_at(13, 2), (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(len.get_copy(), 0x1234);

  // Unaligned placement: the copy reads bytes, not a cast pointer.
  DestField dest;
  dest.set_offset(5);
  dest.set(uint32_t{0xA1B2C3D4});
  EXPECT_EQ(bytes_at(5, 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(dest.get_copy(), 0xA1B2C3D4u);
  EXPECT_EQ(g_buffer[4], 0xEE);
  EXPECT_EQ(g_buffer[9], 0xEE);
  EXPECT_EQ(dest.received, 0u);  // set changes no counters
  EXPECT_EQ(dest.offset, 5u);
}

TEST_F(FieldPrototypeTest, ReceivedReversedFieldReadsBackAsSent) {
  CrcField sent;
  sent.set_offset(0);
  sent.set(uint16_t{0xBEEF});
  const std::vector<uint8_t> wire = bytes_at(0, 2);
  ASSERT_EQ(wire, (std::vector<uint8_t>{0xBE, 0xEF}));

  CrcField received;
  received.set_offset(40);
  for (size_t chunk : {size_t{1}, size_t{2}}) {
    received.reset();
    received.set_offset(40);
    const auto result = proto_test::feed_field(received, wire, chunk);
    EXPECT_EQ(result.status, COMPLETE);
    EXPECT_EQ(received.get_copy(), 0xBEEF) << "chunk " << chunk;
    EXPECT_EQ(bytes_at(40, 2), (std::vector<uint8_t>{0xEF, 0xBE}));
  }
}

TEST_F(FieldPrototypeTest, ByteStringCopyHoldsTheReceivedBytes) {
  BytesField bytes;
  bytes.set_offset(20);
  ASSERT_TRUE(bytes.set_size<uint8_t*>(5));
  const uint8_t value[] = {1, 2, 3, 4, 5};
  bytes.set(value);
  EXPECT_EQ(bytes_at(20, 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(bytes.get_copy().empty());
  bytes.received = 3;
  EXPECT_EQ(bytes.get_copy(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FieldPrototypeTest, PrefixConstant) {
  IdField id;
  id.set_offset(3);
  id.apply_const();
  EXPECT_EQ(bytes_at(3, 4), (std::vector<uint8_t>{0xB0, 0x55, 0xB0, 0x55}));
  EXPECT_EQ(g_buffer[7], 0xEE);
  // A completed prefix has no hook, so its received count is back at 0 and
  // its copy is empty.
  IdField received;
  received.set_offset(100);
  const auto result = proto_test::feed_field(received, {0xB0, 0x55, 0xB0, 0x55});
  EXPECT_EQ(result.status, COMPLETE);
  EXPECT_EQ(result.bytes_taken, 4u);
  EXPECT_EQ(received.received, 0u);
  EXPECT_TRUE(received.get_copy().empty());
}

TEST_F(FieldPrototypeTest, HookDecidesCompletionAndKeepsReceived) {
  VersionField version;
  version.match = &complete_hook;
  version.set_offset(50);
  const auto result = proto_test::feed_field(version, {0x02, 0x99});
  EXPECT_EQ(result.status, COMPLETE);
  EXPECT_EQ(result.bytes_taken, 1u);
  EXPECT_EQ(version.received, 1u);
  EXPECT_EQ(version.get_copy(), 2);
}

}  // namespace
