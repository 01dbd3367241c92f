#include "logger/ilogger.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_test_support.h"

namespace {

using log_test::FakeClock;

// Records what reaches each hook.
class RecordingLogger : public ILogger {
 public:
  using ILogger::ILogger;

  struct Call {
    LogLevel level;
    std::string time_stamp;  // empty for on_log_call
    std::string message;
  };

  std::ostream& get_stream() override { return stream_; }

  std::vector<Call> hook_calls;
  std::vector<Call> impl_calls;

 protected:
  void log_impl(LogLevel level, std::string time_stamp, std::string message) override {
    impl_calls.push_back({level, std::move(time_stamp), std::move(message)});
  }
  void on_log_call(LogLevel level, const std::string& message) override {
    hook_calls.push_back({level, "", message});
  }

 private:
  std::ostringstream stream_;
};

class ILoggerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  RecordingLogger logger_{"app", clock_};
};

TEST_F(ILoggerTest, FreshLoggerDefaults) {
  EXPECT_EQ(logger_.get_level(), LogLevel::INFO);
  EXPECT_EQ(logger_.get_label(), "app");
  EXPECT_EQ(&logger_.clock(), &clock_);
}

TEST_F(ILoggerTest, MessageConcatenatesArgumentsWithoutSeparators) {
  const std::string reason = "signal";
  const char with_nul[] = "ab\0cd";
  const std::string string_with_nul("ab\0cd", 5);
  const char* null_text = nullptr;
  struct Case {
    const char* name;
    std::function<void(ILogger&)> call;
    std::string want;
  };
  const Case cases[] = {
      {"session stop",
       [&](ILogger& l) {
         l.log(LogLevel::INFO, "session stop: pid=", 812, " duration_s=", 3600LL, " reason=", reason);
       },
       "session stop: pid=812 duration_s=3600 reason=signal"},
      {"negative int", [](ILogger& l) { l.log(LogLevel::INFO, -42); }, "-42"},
      {"unsigned short max", [](ILogger& l) { l.log(LogLevel::INFO, static_cast<unsigned short>(65535)); }, "65535"},
      {"long long no grouping", [](ILogger& l) { l.log(LogLevel::INFO, 1234567LL); }, "1234567"},
      {"unsigned long", [](ILogger& l) { l.log(LogLevel::INFO, 18446744073709551615UL); }, "18446744073709551615"},
      {"array stops at NUL", [&](ILogger& l) { l.log(LogLevel::INFO, with_nul, "|"); }, "ab|"},
      {"string keeps NUL", [&](ILogger& l) { l.log(LogLevel::INFO, string_with_nul, "|"); },
       std::string("ab\0cd|", 6)},
      {"rvalue string", [](ILogger& l) { l.log(LogLevel::INFO, std::string("moved"), "!"); }, "moved!"},
      {"null C string", [&](ILogger& l) { l.log(LogLevel::INFO, "<", null_text, ">"); }, "<>"},
      {"stream operator", [](ILogger& l) { l.log(LogLevel::INFO, "level ", LogLevel::WARNING); }, "level WARNING"},
      {"no arguments", [](ILogger& l) { l.log(LogLevel::INFO); }, ""},
  };
  for (const auto& c : cases) {
    logger_.hook_calls.clear();
    logger_.impl_calls.clear();
    c.call(logger_);
    ASSERT_EQ(logger_.impl_calls.size(), 1u) << c.name;
    EXPECT_EQ(logger_.impl_calls[0].message, c.want) << c.name;
    ASSERT_EQ(logger_.hook_calls.size(), 1u) << c.name;
    EXPECT_EQ(logger_.hook_calls[0].message, c.want) << c.name;
  }
}

TEST_F(ILoggerTest, ToStringOfConstRvalueStringCopies) {
  const std::string kept = "kept";
  EXPECT_EQ(ILogger::to_string(std::move(kept)), "kept");
  EXPECT_EQ(kept, "kept");
}

TEST_F(ILoggerTest, MinimumLevelGatesImplButNotHook) {
  struct Case {
    LogLevel minimum;
    LogLevel call;
    bool reaches_impl;
  };
  const Case cases[] = {
      {LogLevel::WARNING, LogLevel::INFO, false},     {LogLevel::WARNING, LogLevel::WARNING, true},
      {LogLevel::WARNING, LogLevel::ERROR, true},     {LogLevel::TRACE, LogLevel::TRACE, true},
      {LogLevel::INFO, LogLevel::TRACE, false},       {static_cast<LogLevel>(4), LogLevel::ERROR, false},
      {static_cast<LogLevel>(200), static_cast<LogLevel>(201), true},
  };
  for (const auto& c : cases) {
    logger_.hook_calls.clear();
    logger_.impl_calls.clear();
    logger_.set_level(c.minimum);
    EXPECT_EQ(logger_.get_level(), c.minimum);
    const int reads_before = clock_.reads();
    logger_.log(c.call, "msg ", 1);
    const std::string label = std::to_string(static_cast<int>(c.minimum)) + "/" + std::to_string(static_cast<int>(c.call));
    ASSERT_EQ(logger_.hook_calls.size(), 1u) << label;
    EXPECT_EQ(logger_.hook_calls[0].message, "msg 1") << label;
    EXPECT_EQ(logger_.hook_calls[0].level, c.call) << label;
    EXPECT_EQ(logger_.impl_calls.size(), c.reaches_impl ? 1u : 0u) << label;
    // A filtered call takes no time stamp.
    EXPECT_EQ(clock_.reads() - reads_before, c.reaches_impl ? 1 : 0) << label;
  }
}

TEST(LogLevelTest, PrintedNames) {
  struct Case {
    int value;
    const char* want;
  };
  const Case cases[] = {{0, "TRACE"}, {1, "INFO"}, {2, "WARNING"}, {3, "ERROR"}, {4, "UNKNOWN"}, {7, "UNKNOWN"}, {255, "UNKNOWN"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    out << "<" << static_cast<LogLevel>(c.value) << ">";
    EXPECT_EQ(out.str(), std::string("<") + c.want + ">") << c.value;
  }
}

class TimeStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(TimeStampTest, FormatsLocalTimeWithMilliseconds) {
  // 2024-03-05 12:34:56 UTC
  constexpr std::int64_t K_BASE_US = 1709642096LL * 1000000;
  struct Case {
    std::int64_t offset_us;
    const char* want;
  };
  const Case cases[] = {
      {0, "2024-03-05_12:34:56.000"},
      {7000, "2024-03-05_12:34:56.007"},
      {7999, "2024-03-05_12:34:56.007"},
      {999000, "2024-03-05_12:34:56.999"},
      {999999, "2024-03-05_12:34:56.999"},
      {1000000, "2024-03-05_12:34:57.000"},
  };
  for (const auto& c : cases) {
    FakeClock clock(K_BASE_US + c.offset_us);
    const std::string ts = time_stamp(clock);
    EXPECT_EQ(ts, c.want) << c.offset_us;
    EXPECT_EQ(ts.size(), 23u);
  }
}

TEST_F(TimeStampTest, FollowsProcessTimeZone) {
  FakeClock clock(1709642096LL * 1000000 + 250000);
  EXPECT_EQ(time_stamp(clock), "2024-03-05_12:34:56.250");
  // The same second again, after the zone changed.
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  EXPECT_EQ(time_stamp(clock), "2024-03-05_07:34:56.250");
}

// Seconds taken out of order and from several threads each give their own
// text.
TEST_F(TimeStampTest, EachReadingGivesItsOwnSecond) {
  constexpr std::int64_t K_BASE_US = 1709642096LL * 1000000;
  const std::int64_t offsets_s[] = {0, 1, 0, 3600, 1, 86400 * 365};
  const char* const want[] = {"2024-03-05_12:34:56.123", "2024-03-05_12:34:57.123", "2024-03-05_12:34:56.123",
                              "2024-03-05_13:34:56.123", "2024-03-05_12:34:57.123", "2025-03-05_12:34:56.123"};
  const auto check_all = [&] {
    int wrong = 0;
    for (std::size_t i = 0; i < std::size(offsets_s); ++i) {
      const auto t = velmarch::MonotonicClock::wall_time(std::chrono::microseconds(K_BASE_US + offsets_s[i] * 1000000 + 123456));
      if (format_time_stamp(t) != want[i]) ++wrong;
    }
    return wrong;
  };
  EXPECT_EQ(check_all(), 0);
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      int sum = 0;
      for (int round = 0; round < 200; ++round) sum += check_all();
      wrong[t] = sum;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(SteadyClockTest, ReadsWallClockInMicroseconds) {
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady();
  const auto before = std::chrono::system_clock::now();
  const auto reading = clock.wall_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(reading, std::chrono::time_point_cast<std::chrono::microseconds>(before));
  EXPECT_LE(reading, after);
  EXPECT_EQ(time_stamp(clock).size(), 23u);
}

}  // namespace
