#include "proto/span/custom_span.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

const uint8_t K_BYTES[] = {1, 2, 3, 4, 5};

TEST(CustomSpanTest, Accessors) {
  const CustomSpan<uint8_t> span(K_BYTES, 5);
  EXPECT_EQ(span.data(), K_BYTES);
  EXPECT_EQ(span.size(), 5u);
  EXPECT_FALSE(span.empty());
  EXPECT_EQ(span.begin(), K_BYTES);
  EXPECT_EQ(span.end(), K_BYTES + 5);
  int sum = 0;
  for (uint8_t b : span) sum += b;
  EXPECT_EQ(sum, 15);
  EXPECT_TRUE(CustomSpan<uint8_t>(K_BYTES, 0).empty());
}

TEST(CustomSpanTest, SubspanWithinBounds) {
  const CustomSpan<uint8_t> span(K_BYTES, 5);
  struct Case {
    size_t offset;
    size_t count;
    const uint8_t* data;
    size_t size;
  };
  const Case cases[] = {
      {0, SIZE_MAX, K_BYTES, 5},     // the whole span
      {2, SIZE_MAX, K_BYTES + 2, 3}, // to the end
      {5, SIZE_MAX, K_BYTES + 5, 0}, // empty at end()
      {1, 3, K_BYTES + 1, 3},        // reaches exactly the end minus one
      {2, 3, K_BYTES + 2, 3},        // reaches exactly the end
      {0, 0, K_BYTES, 0},
      {3, 0, K_BYTES + 3, 0},
      {5, 0, K_BYTES + 5, 0},
  };
  for (const auto& c : cases) {
    const CustomSpan<uint8_t> sub = span.subspan(c.offset, c.count);
    EXPECT_EQ(sub.data(), c.data) << c.offset << "," << c.count;
    EXPECT_EQ(sub.size(), c.size) << c.offset << "," << c.count;
  }
  EXPECT_EQ(span.subspan(5).begin(), span.end());
}

TEST(CustomSpanDeathTest, SubspanBeyondTheEndEndsTheProcess) {
  const CustomSpan<uint8_t> span(K_BYTES, 5);
  EXPECT_DEATH(span.subspan(6), "offset <= size_");
  EXPECT_DEATH(span.subspan(2, 4), "offset \\+ NEW_SIZE <= size_");
  EXPECT_DEATH(span.subspan(0, 6), "offset \\+ NEW_SIZE <= size_");
  EXPECT_DEATH(CustomSpan<uint8_t>(K_BYTES, 0).subspan(1), "subspan");
}

}  // namespace
