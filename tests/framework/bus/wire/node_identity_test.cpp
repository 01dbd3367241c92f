#include "framework/bus/wire/node_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace proto::bus {
namespace {

TEST(NodeIdentity, DefaultIsAllZero) {
  const NodeIdentity identity;
  unsigned char image[sizeof(NodeIdentity)];
  std::memcpy(image, &identity, sizeof image);
  for (unsigned char b : image) ASSERT_EQ(b, 0);
}

TEST(NodeIdentity, MakeIdentityLaysOutTheImage) {
  const NodeIdentity id = make_identity("hub", "rurarezivud", 0x00010203, "grp", "");
  unsigned char image[sizeof(NodeIdentity)];
  std::memcpy(image, &id, sizeof image);
  EXPECT_EQ(std::memcmp(image + 0, "hub", 4), 0);
  EXPECT_EQ(std::memcmp(image + 50, "rurarezivud", 12), 0);
  EXPECT_EQ(std::memcmp(image + 100, "grp", 4), 0);
  EXPECT_EQ(image[150], 0);
  EXPECT_EQ(image[200], 0x03);  // little-endian version word
  EXPECT_EQ(image[201], 0x02);
  EXPECT_EQ(image[202], 0x01);
  EXPECT_EQ(image[203], 0x00);
}

TEST(NodeIdentity, EmptyTextsGiveTwoHundredZeroBytesAndTheVersion) {
  const NodeIdentity id = make_identity("", "", 7, "", "");
  unsigned char image[sizeof(NodeIdentity)];
  std::memcpy(image, &id, sizeof image);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(image[i], 0) << i;
  EXPECT_EQ(id.version, 7u);
}

TEST(NodeIdentity, LongTextsAreCutAtFortyNineBytes) {
  const std::string long_text(80, 'x');
  const NodeIdentity id = make_identity(long_text, long_text, 1, long_text, long_text);
  for (const char* field : {id.name, id.binary, id.group, id.fourth}) {
    EXPECT_EQ(std::string(field, 49), std::string(49, 'x'));
    EXPECT_EQ(field[49], '\0');
  }
  EXPECT_EQ(velmarch::bus::identity_field_to_string(id.name, K_IDENTITY_TEXT_SIZE),
            std::string(49, 'x'));
}

TEST(NodeIdentity, FieldToStringStopsAtNulOrAtMax) {
  NodeIdentity id;
  std::memset(id.binary, 'b', sizeof id.binary);  // no NUL anywhere
  EXPECT_EQ(velmarch::bus::identity_field_to_string(id.binary, 50), std::string(50, 'b'));
  std::memcpy(id.name, "ab\0cd", 5);
  EXPECT_EQ(velmarch::bus::identity_field_to_string(id.name, 50), "ab");
  EXPECT_EQ(velmarch::bus::identity_field_to_string(id.group, 50), "");
}

}  // namespace
}  // namespace proto::bus
