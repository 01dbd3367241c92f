#include "framework/config/config_history.h"

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_tools/fs_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using velmarch::ConfigChangeTime;
using velmarch::parse_config_change_line;

ConfigChangeTime at_seconds(long long s) { return ConfigChangeTime(seconds(s)); }

TEST(ConfigHistory, FormatLine) {
  const auto t = ConfigChangeTime(seconds(1700000000) + microseconds(999999));
  EXPECT_EQ(velmarch::format_config_change_line(t, "web_port", "7080", "8080"),
            "ts=1700000000 field=web_port old=7080\x1fnew=8080");
  EXPECT_EQ(velmarch::format_config_change_line(at_seconds(0), "a", "", ""), "ts=0 field=a old=\x1fnew=");
  // Whole seconds are cut toward zero, also before the epoch.
  EXPECT_EQ(velmarch::detail::format_config_change_timestamp(ConfigChangeTime(microseconds(-1500000))), "-1");
}

TEST(ConfigHistory, ParseLines) {
  struct Case {
    const char* what;
    std::string line;
    bool ok;
    long long secs = 0;
    std::string field = {}, old_value = {}, new_value = {};
  };
  const Case cases[] = {
      {"written form", "ts=1700000000 field=web_port old=7080\x1fnew=8080", true, 1700000000, "web_port", "7080",
       "8080"},
      {"empty texts", "ts=5 field=a old=\x1fnew=", true, 5, "a", "", ""},
      {"blanks and equal signs in texts", "ts=5 field=f old=a old=b c\x1fnew=x=y \x1f z", true, 5, "f", "a old=b c",
       "x=y \x1f z"},
      {"tail without new=", "ts=5 field=f old=a\x1fzzz", true, 5, "f", "a", ""},
      {"time stamp not a number", "ts=soon field=f old=a\x1fnew=b", true, 0, "f", "a", "b"},
      {"empty time stamp", "ts= field=f old=a\x1fnew=b", true, 0, "f", "a", "b"},
      {"time stamp beyond the clock", "ts=99999999999999999999 field=f old=\x1fnew=", true,
       LLONG_MAX / 1000000, "f", "", ""},
      {"no unit separator", "ts=5 field=f old=a new=b", false},
      {"not starting with ts=", " ts=5 field=f old=a\x1fnew=b", false},
      {"no field", "ts=5 name=f old=a\x1fnew=b", false},
      {"old before field", "ts=5 old=a field=f\x1fnew=b", false},
      {"old only after the separator", "ts=5 field=f\x1fold=a new=b", false},
      {"empty line", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = parse_config_change_line(c.line);
    ASSERT_EQ(record.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(record->timestamp, at_seconds(c.secs));
    EXPECT_EQ(record->field, c.field);
    EXPECT_EQ(record->old_value, c.old_value);
    EXPECT_EQ(record->new_value, c.new_value);
  }
}

TEST(ConfigHistory, FormattedLinesReadBack) {
  const auto t = ConfigChangeTime(seconds(1234567890) + microseconds(42));
  const auto record = parse_config_change_line(velmarch::format_config_change_line(t, "web_port", "7080", "8080"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->timestamp, at_seconds(1234567890));
  EXPECT_EQ(record->field, "web_port");
  EXPECT_EQ(record->old_value, "7080");
  EXPECT_EQ(record->new_value, "8080");
  const velmarch::ConfigChangeRecord blank;
  EXPECT_EQ(blank.timestamp.time_since_epoch().count(), 0);
}

TEST(ConfigHistory, AppendAndRead) {
  test_support::TempDir dir;
  const std::string path = dir.path("config_history.log");
  EXPECT_TRUE(velmarch::read_config_history(path, 0).empty());
  for (int i = 1; i <= 5; ++i) {
    velmarch::append_config_change_line(path, velmarch::format_config_change_line(
                                                  at_seconds(i), "f", std::to_string(i - 1), std::to_string(i)));
    if (i == 3) velmarch::append_config_change_line(path, "not a record");
  }
  EXPECT_EQ(test_support::read_file(path).substr(0, 29), "ts=1 field=f old=0\x1fnew=1\nts=2");

  struct Case {
    std::size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {"1", "2", "3", "4", "5"}},
      {2, {"4", "5"}},
      {5, {"1", "2", "3", "4", "5"}},
      {9, {"1", "2", "3", "4", "5"}},
      {1, {"5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : velmarch::read_config_history(path, c.max)) got.push_back(r.new_value);
    EXPECT_EQ(got, c.want) << "max " << c.max;
  }
}

TEST(ConfigHistory, AppendFailuresAreSilent) {
  test_support::TempDir dir;
  velmarch::append_config_change_line("/dev/full", "ts=1 field=f old=\x1fnew=");
  velmarch::append_config_change_line(dir.path("missing/config_history.log"), "x");
  velmarch::append_config_change_line(dir.path(), "x");
  EXPECT_FALSE(fs_tools::path_exists(dir.path("missing")));
  EXPECT_TRUE(velmarch::read_config_history(dir.path(), 0).empty());
}

}  // namespace
