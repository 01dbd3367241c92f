#include "proto/span/custom_span.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

const uint8_t kBytes[] = {1, 2, 3, 4, 5};

TEST(CustomSpanTest, Accessors) {
  const CustomSpan<uint8_t> span(kBytes, 5);
  EXPECT_EQ(span.data(), kBytes);
  EXPECT_EQ(span.size(), 5u);
  EXPECT_FALSE(span.empty());
  EXPECT_EQ(span.begin(), kBytes);
  EXPECT_EQ(span.end(), kBytes + 5);
  int sum = 0;
  for (uint8_t b : span) sum += b;
  EXPECT_EQ(sum, 15);
  EXPECT_TRUE(CustomSpan<uint8_t>(kBytes, 0).empty());
}

TEST(CustomSpanTest, SubspanWithinBounds) {
  const CustomSpan<uint8_t> span(kBytes, 5);
  struct Case {
    size_t offset;
    size_t count;
    const uint8_t* data;
    size_t size;
  };
  const Case cases[] = {
      {0, SIZE_MAX, kBytes, 5},     // the whole span
      {2, SIZE_MAX, kBytes + 2, 3}, // to the end
      {5, SIZE_MAX, kBytes + 5, 0}, // empty at end()
      {1, 3, kBytes + 1, 3},        // reaches exactly the end minus one
      {2, 3, kBytes + 2, 3},        // reaches exactly the end
      {0, 0, kBytes, 0},
      {3, 0, kBytes + 3, 0},
      {5, 0, kBytes + 5, 0},
  };
  for (const auto& c : cases) {
    const CustomSpan<uint8_t> sub = span.subspan(c.offset, c.count);
    EXPECT_EQ(sub.data(), c.data) << c.offset << "," << c.count;
    EXPECT_EQ(sub.size(), c.size) << c.offset << "," << c.count;
  }
  EXPECT_EQ(span.subspan(5).begin(), span.end());
}

TEST(CustomSpanDeathTest, SubspanBeyondTheEndEndsTheProcess) {
  const CustomSpan<uint8_t> span(kBytes, 5);
  EXPECT_DEATH(span.subspan(6), "offset <= size_");
  EXPECT_DEATH(span.subspan(2, 4), "offset \\+ NEW_SIZE <= size_");
  EXPECT_DEATH(span.subspan(0, 6), "offset \\+ NEW_SIZE <= size_");
  EXPECT_DEATH(CustomSpan<uint8_t>(kBytes, 0).subspan(1), "subspan");
}

}  // namespace
