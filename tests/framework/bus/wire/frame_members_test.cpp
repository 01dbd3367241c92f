#include "framework/bus/wire/frame_members.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmarch::bus {
namespace {

using Bytes = std::vector<uint8_t>;
using proto::bus::MessageType;
using proto::bus::Origin;

// The value of every member when all seven are present.
FrameMembers all_members() {
  return FrameMembers{
      0x1234, 7, 3, K_FLAG_FRAGMENT | K_FLAG_COMPRESSED, Origin{0x01020304, 0x0506}, 5, 9000};
}

TEST(FrameMembers, WorkedEventMembers) {
  FrameMembers values;
  values.topic_id = 0x1234;
  values.msg_id = 7;
  EXPECT_EQ(encode_members(select_members(MessageType::EVENT, values)),
            (Bytes{0x03, 0x00, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00}));
}

TEST(FrameMembers, AllSevenTake22Bytes) {
  const Bytes field = encode_members(select_members(MessageType::REQUEST, all_members()));
  EXPECT_EQ(field.size(), K_MAX_OPTIONAL_MEMBERS_SIZE);
  EXPECT_EQ(field, (Bytes{0x7F, 0x00, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05,
                          0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x05, 0x28, 0x23, 0x00, 0x00}));
  EXPECT_EQ(decode_members(field), all_members());
}

TEST(FrameMembers, PresenceRules) {
  struct Case {
    const char* what;
    MessageType type;
    FrameMembers values;
    uint16_t mask;
  };
  FrameMembers plain;
  FrameMembers with_ttl;
  with_ttl.ttl = 7;
  FrameMembers fragment;
  fragment.flags = K_FLAG_FRAGMENT;
  FrameMembers compressed;
  compressed.flags = K_FLAG_COMPRESSED;
  compressed.uncompressed_size = 1025;
  FrameMembers from_client;
  from_client.origin = Origin{0, 211};
  const std::vector<Case> cases = {
      {"subscription types carry no msg_id", MessageType::SUBSCRIBE_REQUEST, plain, 0x00},
      {"discovery carries no msg_id", MessageType::DISCOVERY_RESPONSE, plain, 0x00},
      {"event carries msg_id even when 0", MessageType::EVENT, plain, 0x02},
      {"response carries msg_id", MessageType::RESPONSE, plain, 0x02},
      {"ttl 8 is never sent", MessageType::EVENT, FrameMembers{}, 0x02},
      {"ttl 7 is sent", MessageType::EVENT, with_ttl, 0x22},
      {"flags bring fragment_index", MessageType::EVENT, fragment, 0x0E},
      {"compressed brings the size", MessageType::EVENT, compressed, 0x4E},
      {"origin", MessageType::REQUEST, from_client, 0x12},
  };
  for (const Case& c : cases) {
    const Bytes field = encode_members(select_members(c.type, c.values));
    ASSERT_GE(field.size(), 2u) << c.what;
    EXPECT_EQ(field[0] | (field[1] << 8), c.mask) << c.what;
  }
}

TEST(FrameMembers, EverySubsetRoundTrips) {
  const FrameMembers all = all_members();
  for (unsigned mask = 0; mask < 128; ++mask) {
    OutgoingMembers members;
    FrameMembers expected;
    if (mask & 0x01) std::get<0>(members) = all.topic_id, expected.topic_id = all.topic_id;
    if (mask & 0x02) std::get<1>(members) = all.msg_id, expected.msg_id = all.msg_id;
    if (mask & 0x04)
      std::get<2>(members) = all.fragment_index, expected.fragment_index = all.fragment_index;
    if (mask & 0x08) std::get<3>(members) = all.flags, expected.flags = all.flags;
    if (mask & 0x10) std::get<4>(members) = all.origin, expected.origin = all.origin;
    if (mask & 0x20) std::get<5>(members) = all.ttl, expected.ttl = all.ttl;
    if (mask & 0x40)
      std::get<6>(members) = all.uncompressed_size,
      expected.uncompressed_size = all.uncompressed_size;
    const Bytes field = encode_members(members);
    EXPECT_EQ(field[0], mask) << mask;
    EXPECT_EQ(decode_members(field), expected) << mask;
  }
}

TEST(FrameMembers, ShortOrOddFieldsReadSafely) {
  EXPECT_EQ(decode_members(Bytes{}), FrameMembers{});
  EXPECT_EQ(decode_members(Bytes{0x03}), FrameMembers{});
  // Bits above 6 name no member and take no bytes.
  FrameMembers topic_only;
  topic_only.topic_id = 0x1234;
  EXPECT_EQ(decode_members(Bytes{0x01, 0xFF, 0x34, 0x12}), topic_only);
  // A member cut off by the end of the field, and those after it, are absent.
  EXPECT_EQ(decode_members(Bytes{0x03, 0x00, 0x34, 0x12, 0x07, 0x00}), topic_only);
  FrameMembers no_origin;
  no_origin.msg_id = 1;
  EXPECT_EQ(decode_members(Bytes{0x32, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), no_origin);
}

TEST(FrameMembers, LargestMessageNeeds262Fragments) {
  EXPECT_EQ(K_MAX_DATA_FIELD_CHUNK_SIZE, 4014u);
  EXPECT_EQ(K_MAX_FRAGMENT_INDEX, 261);
}

}  // namespace
}  // namespace velmarch::bus
