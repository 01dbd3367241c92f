// How the diagnostics and database routes read their numbers from path
// segments and query parameters.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "RurarEzivudApp/web/diagnostics_routes.h"

namespace {

namespace in = rurarezivud::route_input;

TEST(DiagnosticsRouteInput, SignedSegments) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"abc", 0},
      {"12x", 12},
      {"", 0},
      {"  -42", -42},
      {"+7", 7},
      {"- 7", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(in::read_signed(text), value) << "'" << text << "'";
}

TEST(DiagnosticsRouteInput, UnsignedQueryNumbers) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"-1", std::numeric_limits<std::uint64_t>::max()},
      {"abc", 0},
      {"", 0},
      {"50", 50},
      {" 10", 10},
      {"-2", std::numeric_limits<std::uint64_t>::max() - 1},
      {"18446744073709551616", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(in::read_unsigned(text), value) << "'" << text << "'";
}

TEST(DiagnosticsRouteInput, AbsentQueryParametersTakeTheirDefault) {
  rurarezivud::HttpRequest request;
  request.query = {{"from", "10"}, {"empty", ""}};
  EXPECT_EQ(in::query_number(request, "from", 1), 10u);
  EXPECT_EQ(in::query_number(request, "to", 99), 99u);
  EXPECT_EQ(in::query_number(request, "empty", 99), 0u);
}

}  // namespace
