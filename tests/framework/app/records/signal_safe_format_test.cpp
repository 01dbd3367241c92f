#include "framework/app/records/signal_safe_format.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmarch::detail {
namespace {

// What a writer puts on a descriptor, read back through a pipe.
template <class Fn>
std::string written_by(Fn fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  fn(fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(SignalSafeFormat, FormatsNumbers) {
  constexpr auto K_MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t value;
    const char* decimal;
    const char* hex;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {9, "9", "9"},
      {10, "10", "a"},
      {255, "255", "ff"},
      {4096, "4096", "1000"},
      {K_MAX, "18446744073709551615", "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    char buf[K_UNSIGNED_DIGITS_MAX];
    EXPECT_EQ(std::string(buf, format_unsigned_signal_safe(c.value, buf)), c.decimal);
    char hex[K_HEX_DIGITS_MAX];
    EXPECT_EQ(std::string(hex, format_hex_signal_safe(c.value, hex)), c.hex);
    EXPECT_EQ(written_by([&](int fd) { write_unsigned_signal_safe(fd, c.value); }), c.decimal);
    EXPECT_EQ(written_by([&](int fd) { write_hex_signal_safe(fd, c.value); }), c.hex);
  }
}

TEST(SignalSafeFormat, ParsesLeadingDigitsOnly) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  const Case cases[] = {{"", 0}, {nullptr, 0}, {"abc", 0}, {" 5", 0}, {"-5", 0},
                        {"5", 5}, {"123abc", 123}, {"1767229200", 1767229200}};
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned_signal_safe(c.text), c.want) << (c.text ? c.text : "null");
}

TEST(SignalSafeFormat, WritesTexts) {
  EXPECT_EQ(written_by([](int fd) { write_literal_signal_safe(fd, "a b\n"); }), "a b\n");
  EXPECT_EQ(written_by([](int fd) { write_literal_signal_safe(fd, nullptr); }), "");
  EXPECT_EQ(written_by([](int fd) { write_literal_no_spaces_signal_safe(fd, "GNU 12.2.0"); }), "GNU_12.2.0");
  const std::string long_text(70, ' ');
  EXPECT_EQ(written_by([&](int fd) { write_literal_no_spaces_signal_safe(fd, long_text.c_str()); }),
            std::string(64, '_'));
  // Longer than the writer's chunk, with every kind of control byte.
  std::string raw(600, 'x');
  raw[0] = '\n';
  raw[300] = '\0';
  raw[599] = '\x7f';
  raw[10] = '\r';
  std::string want = raw;
  want[0] = want[300] = want[599] = want[10] = ' ';
  EXPECT_EQ(written_by([&](int fd) { write_sanitized_signal_safe(fd, raw.data(), raw.size()); }), want);
  const char field[4] = {'a', 'b', 'c', 'd'};  // no terminator within its width
  EXPECT_EQ(bounded_length(field, sizeof(field)), 4u);
  EXPECT_EQ(bounded_length("ab\0cd", 5), 2u);
}

TEST(SignalSafeFormat, NamesSignalsLevelsAndMessageTypes) {
  EXPECT_STREQ(crash_signal_name_signal_safe(SIGSEGV), "SIGSEGV");
  EXPECT_STREQ(crash_signal_name_signal_safe(SIGABRT), "SIGABRT");
  EXPECT_STREQ(crash_signal_name_signal_safe(SIGFPE), "SIGFPE");
  EXPECT_STREQ(crash_signal_name_signal_safe(SIGILL), "SIGILL");
  EXPECT_STREQ(crash_signal_name_signal_safe(SIGBUS), "SIGBUS");
  EXPECT_STREQ(crash_signal_name_signal_safe(7), "SIGBUS");  // Linux numbers
  EXPECT_STREQ(crash_signal_name_signal_safe(10), "unknown signal");
  EXPECT_STREQ(crash_signal_name_signal_safe(SIGTERM), "unknown signal");

  const char* levels[] = {"TRACE", "INFO", "WARNING", "ERROR", "UNKNOWN"};
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_STREQ(log_level_name_signal_safe(static_cast<LogLevel>(i)), levels[i]);
  EXPECT_STREQ(log_level_name_signal_safe(static_cast<LogLevel>(255)), "UNKNOWN");

  struct Type {
    std::uint8_t value;
    const char* name;
  };
  const Type types[] = {{0x10, "SUBSCRIBE_REQUEST"},   {0x11, "SUBSCRIBE_RESPONSE"}, {0x12, "UNSUBSCRIBE_REQUEST"},
                        {0x20, "DISCOVERY_REQUEST"},   {0x21, "DISCOVERY_RESPONSE"}, {0x30, "EVENT"},
                        {0x40, "REQUEST"},             {0x41, "RESPONSE"},           {0x05, "UNKNOWN"},
                        {0x42, "UNKNOWN"}};
  for (const Type& t : types) {
    EXPECT_STREQ(bus_message_type_name_signal_safe(static_cast<proto::bus::MessageType>(t.value)), t.name);
  }
}

}  // namespace
}  // namespace velmarch::detail
