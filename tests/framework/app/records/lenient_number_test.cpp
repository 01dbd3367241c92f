#include "framework/app/records/lenient_number.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using velmarch::detail::read_leading_int64;
using velmarch::detail::read_leading_uint64;

TEST(LenientNumber, ReadsLeadingDigitsAndHoldsAtTheLimits) {
  constexpr auto K_I64_MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto K_I64_MIN = std::numeric_limits<std::int64_t>::min();
  constexpr auto K_U64_MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::int64_t as_signed;
    std::uint64_t as_unsigned;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"12abc", 12, 12},
      {"  \t42", 42, 42},
      {"+7", 7, 7},
      {"-1", -1, K_U64_MAX},
      {"-", 0, 0},
      {"- 5", 0, 0},
      {"9223372036854775807", K_I64_MAX, 9223372036854775807ull},
      {"9223372036854775808", K_I64_MAX, 9223372036854775808ull},
      {"-9223372036854775808", K_I64_MIN, 9223372036854775808ull},
      {"-9223372036854775809", K_I64_MIN, 9223372036854775807ull},
      {"18446744073709551615", K_I64_MAX, K_U64_MAX},
      {"18446744073709551616", K_I64_MAX, K_U64_MAX},
      {"99999999999999999999999", K_I64_MAX, K_U64_MAX},
      {"-99999999999999999999999", K_I64_MIN, K_U64_MAX},
      {"007", 7, 7},
      {"1.5", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_leading_int64(c.text), c.as_signed) << '"' << c.text << '"';
    EXPECT_EQ(read_leading_uint64(c.text), c.as_unsigned) << '"' << c.text << '"';
  }
}

}  // namespace
