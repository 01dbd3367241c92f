#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "proto/debug_print_flags.h"
#include "proto/field_flags.h"
#include "proto/field_name.h"
#include "proto/match_status.h"

namespace {

using namespace proto;

TEST(FieldNameTest, DisplayNames) {
  struct Case {
    int value;
    std::string_view name;
  };
  const Case cases[] = {
      {0, "ID_FIELD"},          {2, "TYPE_FIELD"},    {3, "UNKNOWN"},   {6, "LEN_FIELD"},
      {12, "DATA_FIELD"},       {13, "CRC_FIELD"},    {25, "SOURCE_2_FIELD"},
      {26, "CHANNEL_FIELD"},    {27, "UNKNOWN"},      {28, "UNKNOWN"},  {255, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(static_cast<FieldName>(c.value)), c.name) << c.value;
}

TEST(FieldNameTest, TableIsAscendingWithoutTheNamelessValues) {
  ASSERT_EQ(K_FIELD_NAME_STRINGS.size(), 26u);
  size_t longest = 0;
  for (size_t i = 0; i < K_FIELD_NAME_STRINGS.size(); ++i) {
    const auto [value, name] = K_FIELD_NAME_STRINGS[i];
    EXPECT_NE(value, JSON_FIELD);
    EXPECT_NE(value, OPT_FIELD);
    if (i > 0) {
      EXPECT_LT(K_FIELD_NAME_STRINGS[i - 1].first, value);
    }
    EXPECT_EQ(to_string(value), name);
    longest = std::max(longest, name.size());
  }
  EXPECT_EQ(longest, 14u);
  EXPECT_EQ(to_string(REQ_TYPE_FIELD).size(), 14u);
  EXPECT_EQ(to_string(ANS_TYPE_FIELD).size(), 14u);
  EXPECT_EQ(to_string(SOURCE_2_FIELD).size(), 14u);
}

TEST(FieldFlagsTest, HasFlagAndAnd) {
  const auto f = [](int v) { return static_cast<FieldFlags>(v); };
  EXPECT_TRUE(has_flag(f(3), IN_LEN));
  EXPECT_TRUE(has_flag(f(2), IN_CRC));
  EXPECT_FALSE(has_flag(f(2), IN_LEN));
  EXPECT_FALSE(has_flag(f(4), IN_CRC));
  EXPECT_TRUE(has_flag(f(1), f(3)));
  for (int v = 0; v < 8; ++v) EXPECT_FALSE(has_flag(f(v), NO_FLAGS)) << v;
  EXPECT_EQ(f(3) & f(6), f(2));
  EXPECT_EQ(IN_LEN | IN_CRC, f(3));
  static_assert(has_flag(REVERSED, REVERSED));
}

TEST(FieldVocabularyTest, OneByteValues) {
  static_assert(sizeof(FieldName) == 1 && sizeof(FieldFlags) == 1 && sizeof(MatchStatus) == 1);
  static_assert(sizeof(DebugPrintFlags) == 1);
  EXPECT_EQ(MISMATCH, 0);
  EXPECT_EQ(NEED_MORE, 1);
  EXPECT_EQ(COMPLETE, 2);
  EXPECT_EQ(IN_LEN, 1);
  EXPECT_EQ(IN_CRC, 2);
  EXPECT_EQ(REVERSED, 4);
  EXPECT_EQ(PRINT_RECEIVED_FRAMES, 1);
  EXPECT_EQ(PRINT_SENT_FIELDS, 2);
  EXPECT_EQ(PRINT_PARSE_ERRORS, 4);
}

}  // namespace
