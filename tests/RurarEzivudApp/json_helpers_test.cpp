// JSON forms of records and replies.
#include "RurarEzivudApp/json_helpers.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace jh = rurarezivud::json_helpers;
using TimeUs = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TEST(JsonHelpers, EpochSecondsTruncateTowardZero) {
  const std::pair<long long, std::int64_t> cases[] = {
      {0, 0}, {1'999'999, 1}, {2'000'000, 2}, {-1'500'000, -1}, {-999'999, 0}, {1'700'000'000'123'456, 1'700'000'000},
  };
  for (const auto& [us, seconds] : cases) {
    EXPECT_EQ(jh::to_epoch_seconds(TimeUs(std::chrono::microseconds(us))), seconds) << us;
  }
}

TEST(JsonHelpers, ConfigFields) {
  velmarch::config::ConfigFieldInfo port{"web_port", "int", "Bind port", "7081", "7080", false};
  velmarch::config::ConfigFieldInfo empty{};
  EXPECT_EQ(jh::config_field(port).dump(),
            R"({"current_value":"7081","default_value":"7080","description":"Bind port","is_default":false,)"
            R"("name":"web_port","type_name":"int"})");
  EXPECT_EQ(jh::config_field(empty).dump(),
            R"({"current_value":"","default_value":"","description":"","is_default":false,"name":"","type_name":""})");
  auto list = jh::config_fields({port, empty});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(""), "web_port");
  EXPECT_EQ(list[1].at("name").as_string("x"), "");
  EXPECT_TRUE(jh::config_fields({}).empty());
}

}  // namespace
