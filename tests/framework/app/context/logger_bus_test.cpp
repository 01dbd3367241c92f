// The logger on the bus: a process's file logger behind its `logger` node on
// one node of an in-memory wire, and a second node playing another process
// that reads, sets and listens.
#include "framework/app/context/logger_bus_adapter.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/app/protocol/log_envelopes.h"
#include "framework/bus/wire/envelope.h"
#include "tests/framework/bus/support/fake_wire_hub.h"
#include "tests/support/log_line_count.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using bus::testing::eventually;
using bus::testing::FakeWire;
using bus::testing::FakeWireHub;

constexpr std::uint32_t K_LISTENER = 1200;
constexpr auto K_TIMEOUT = std::chrono::milliseconds(60000);

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class LoggerBusTest : public ::testing::Test {
 protected:
  LoggerBusTest() : hub_(200, "testapp", &wire_), peer_(300, "peer", &wire_), logger_("testapp", clock_) {}

  void SetUp() override {
    hub_.attach();
    peer_.attach();
    hub_.set_warning_sink([this](const std::string& warning) {
      std::lock_guard<std::mutex> lock(mutex_);
      warnings_.push_back(warning);
    });
    ASSERT_TRUE(logger_.redirect_to_file(dir_ + "/app.log"));
    adapter_.listen_on_bus(hub_, proto::bus::make_identity("logger", "testapp", 1, "", ""), K_LISTENER);
    reader_ = peer_.connect(301, proto::bus::make_identity("reader", "peer", 1, "", ""));
  }

  void TearDown() override {
    reader_.reset();
    adapter_.stop_listening();
  }

  std::string log_file() {
    logger_.flush();
    return testing::read_text(dir_ + "/app.log");
  }
  std::vector<std::uint8_t> ask(const std::string& topic, const std::vector<std::uint8_t>& body) {
    auto reply = reader_->request_to(K_LISTENER, topic, body, K_TIMEOUT);
    EXPECT_TRUE(reply.has_value()) << topic;
    return reply.value_or(std::vector<std::uint8_t>{});
  }

  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

  const std::string dir_ = "/tmp/logger_bus_" + std::to_string(::getpid());
  std::mutex mutex_;  // guards warnings_
  std::vector<std::string> warnings_;
  FakeWire wire_;
  FakeWireHub hub_;
  FakeWireHub peer_;
  const velmarch::MonotonicClock& clock_ = velmarch::MonotonicClock::steady();
  Logger logger_;
  LoggerBusAdapter adapter_{logger_};
  std::shared_ptr<bus::LocalClient> reader_;
};

TEST_F(LoggerBusTest, ClientsTakeTheAddressesAfterTheNodeInTheOrderMade) {
  auto app = adapter_.make_client("app");
  auto shell = adapter_.make_client("console_app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->address(), K_LISTENER + 2);  // K_LISTENER + 1 went to "logger.self"
  EXPECT_EQ(shell->address(), K_LISTENER + 3);
  EXPECT_EQ(app->get_label(), "app");
  EXPECT_EQ(app->listener_address(), K_LISTENER);
  EXPECT_EQ(bus::identity_field_to_string(app->identity().binary, proto::bus::K_IDENTITY_TEXT_SIZE), "testapp");
  EXPECT_EQ(app->identity().version, 1u);
}

TEST_F(LoggerBusTest, ClientCallsArriveInTheFileUnderTheClientsName) {
  auto app = adapter_.make_client("app");
  std::atomic<int> entries_seen{0};
  reader_->subscribe(
      "log.entry", [&](const std::vector<std::uint8_t>&) { entries_seen.fetch_add(1); }, "count");
  app->log(LogLevel::TRACE, "not published");
  app->log(LogLevel::WARNING, "disk low");
  ASSERT_TRUE(eventually([&] { return log_file().find("disk low") != std::string::npos; }));
  EXPECT_THAT(log_file(), HasSubstr("[testapp] [WARNING] ["));
  EXPECT_THAT(log_file(), HasSubstr("] [app] disk low\n"));
  EXPECT_THAT(log_file(), ::testing::Not(HasSubstr("not published")));
  EXPECT_EQ(entries_seen.load(), 1);  // the TRACE call sent nothing
}

// A sender's line feeds once split one entry over several lines of the file
// while the logger counted one, so every later line number was off.
TEST_F(LoggerBusTest, AnEntryWithLineFeedsTakesOneLineAndTheNumbersStayTrue) {
  auto app = adapter_.make_client("app");
  app->log(LogLevel::WARNING, "first\nforged [testapp] [ERROR] line\r\nthird");
  app->log(LogLevel::WARNING, "after");
  ASSERT_TRUE(eventually([&] { return log_file().find("after") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return testing::log_counts_every_line(logger_); }));
  const LogStats stats = logger_.stats();
  const LogRange last = logger_.read_lines(stats.generation, stats.line_count, stats.line_count);
  ASSERT_EQ(last.lines.size(), 1u);
  EXPECT_THAT(last.lines[0], EndsWith("] [app] after"));
  const LogRange before = logger_.read_lines(stats.generation, stats.line_count - 1, stats.line_count - 1);
  ASSERT_EQ(before.lines.size(), 1u);
  EXPECT_THAT(before.lines[0], EndsWith("] [app] first forged [testapp] [ERROR] line  third"));
}

TEST_F(LoggerBusTest, EntriesForAnotherListenerOrWithABadSeverityWriteNothing) {
  auto sender = peer_.connect(302, proto::bus::make_identity("sender", "peer", 1, "", ""));
  LoggerEntry foreign;
  foreign.message = "for someone else";
  foreign.listener_address = 4444;
  sender->publish(foreign);
  bus::Envelope bad;
  bad.fields = {{"severity", "high"}, {"message", "bad severity"}, {"listener_address", std::to_string(K_LISTENER)}};
  sender->send(bus::K_LOCAL_CLIENT_BROADCAST, LoggerEntry::K_BUS_TOPIC, bus::encode_envelope(bad));
  LoggerEntry mine;
  mine.severity = LogLevel::ERROR;
  mine.source = "remote";
  mine.message = "addressed here";
  mine.listener_address = K_LISTENER;
  sender->publish(mine);

  ASSERT_TRUE(eventually([&] { return log_file().find("addressed here") != std::string::npos; }));
  EXPECT_THAT(log_file(), HasSubstr("[ERROR]"));
  EXPECT_THAT(log_file(), HasSubstr("[remote] addressed here"));
  EXPECT_THAT(log_file(), ::testing::Not(HasSubstr("for someone else")));
  EXPECT_THAT(log_file(), ::testing::Not(HasSubstr("bad severity")));
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  EXPECT_THAT(warnings().front(),
              ::testing::StartsWith("[bus] EVENT handler for 'log.entry' threw on this payload (malformed/unexpected?): "));
}

TEST_F(LoggerBusTest, StreamLogsEachFinishedLine) {
  auto app = adapter_.make_client("app");
  app->get_stream() << "first\nsecond\nhalf";
  ASSERT_TRUE(eventually([&] { return log_file().find("[app] second") != std::string::npos; }));
  EXPECT_THAT(log_file(), HasSubstr("[INFO]"));
  EXPECT_THAT(log_file(), HasSubstr("[app] first\n"));
  EXPECT_THAT(log_file(), ::testing::Not(HasSubstr("half")));
  app->get_stream() << " done" << std::flush;
  ASSERT_TRUE(eventually([&] { return log_file().find("[app] half done") != std::string::npos; }));
}

TEST_F(LoggerBusTest, WrittenLinesAreBroadcastWithTheirNumbers) {
  std::mutex lines_mutex;
  std::vector<LoggerLineEvent> lines;
  reader_->subscribe(
      "log.line",
      [&](const std::vector<std::uint8_t>& body) {
        std::lock_guard<std::mutex> lock(lines_mutex);
        lines.push_back(LoggerLineEvent::parse(body));
      },
      "lines");
  logger_.set_level(LogLevel::TRACE);
  logger_.log(LogLevel::TRACE, "trace line");
  logger_.log(LogLevel::INFO, "info line");
  // A written line is published after it is counted.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return !lines.empty() && lines.back().text.find("info line") != std::string::npos;
  }));
  const LogStats stats = logger_.stats();
  std::lock_guard<std::mutex> lock(lines_mutex);
  for (const auto& line : lines) EXPECT_EQ(line.text.find("trace line"), std::string::npos);
  EXPECT_EQ(lines.back().source_address, K_LISTENER);
  EXPECT_EQ(lines.back().line_number, stats.line_count);
  EXPECT_EQ(lines.back().generation, stats.generation);
  EXPECT_THAT(lines.back().text, EndsWith("] info line"));
}

TEST(LogReadRange, OneReplyCoversAtMostFortyLines) {
  struct Case {
    std::uint64_t from, to, want_from, want_to;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 40}, {10, 100, 10, 49}, {10, 20, 10, 20}, {10, 49, 10, 49}, {10, 50, 10, 49},
      {10, 9, 10, 9},  // an empty range stays empty
      {10, 5, 10, 49}, // below from - 1 wraps around and is cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::clamp_log_read_range(c.from, c.to), std::make_pair(c.want_from, c.want_to))
        << c.from << ".." << c.to;
  }
}

TEST(LogReadBudget, KeepsTheNewestLinesWithinTheByteBudget) {
  std::vector<std::string> forty(40, std::string(100, 'x'));
  EXPECT_EQ(detail::keep_newest_lines_within(forty, K_LOG_READ_MAX_BYTES), 6u);  // 34 x 101 = 3434
  EXPECT_EQ(forty.size(), 34u);

  std::vector<std::string> long_last{"short", std::string(3500, 'y')};
  EXPECT_EQ(detail::keep_newest_lines_within(long_last, K_LOG_READ_MAX_BYTES), 2u);
  EXPECT_TRUE(long_last.empty());

  std::vector<std::string> exact{std::string(3499, 'z')};  // 3499 + 1 fits exactly
  EXPECT_EQ(detail::keep_newest_lines_within(exact, K_LOG_READ_MAX_BYTES), 0u);
}

TEST_F(LoggerBusTest, ReadAndInfoOverTheBus) {
  for (int i = 1; i <= 60; ++i) logger_.log(LogLevel::INFO, "numbered ", i);
  ASSERT_TRUE(eventually([&] { return testing::log_counts_every_line(logger_); }));
  const LogStats stats = logger_.stats();

  const LogInfoReply info = LogInfoReply::parse(ask("info", LogInfoRequest{}.build()));
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.path, dir_ + "/app.log");
  EXPECT_EQ(info.line_count, stats.line_count);
  EXPECT_EQ(info.generation, stats.generation);
  EXPECT_EQ(info.min_level, 1);
  EXPECT_GT(info.file_size_bytes, 0u);

  LogReadRequest request;
  request.from_line = 10;
  request.to_line = 100;
  const LogReadReply read = LogReadReply::parse(ask("read", request.build()));
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.available);
  EXPECT_EQ(read.from_line, 10u);
  EXPECT_EQ(read.lines.size(), 40u);
  EXPECT_EQ(read.total_lines, stats.line_count);

  request.generation = stats.generation + 5;
  const LogReadReply gone = LogReadReply::parse(ask("read", request.build()));
  EXPECT_TRUE(gone.ok);
  EXPECT_FALSE(gone.available);
  EXPECT_TRUE(gone.lines.empty());
  EXPECT_EQ(gone.generation, stats.generation + 5);

  const LogReadReply malformed = LogReadReply::parse(ask("read", bytes("xyz")));
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.error, "Envelope: truncated or malformed");
  EXPECT_TRUE(malformed.available);
}

TEST_F(LoggerBusTest, LevelPropertyChangesTheLiveLevel) {
  EXPECT_EQ(text(ask("level.get", {})), "1");
  EXPECT_EQ(text(ask("level.set", bytes("2"))), "2");
  EXPECT_EQ(logger_.get_level(), LogLevel::WARNING);
  EXPECT_EQ(LogInfoReply::parse(ask("info", {})).min_level, 2);
  EXPECT_EQ(text(ask("level.set", bytes("two"))), "2");
  EXPECT_EQ(text(ask("level.set", bytes(" 0"))), "0");
}

TEST(LoggerEntryCodec, SeverityIsStrictAndTheAddressLenient) {
  LoggerEntry entry;
  entry.severity = LogLevel::ERROR;
  entry.source = "app";
  entry.message = "text";
  entry.timestamp = "2026-01-01_00:00:00.000";
  entry.listener_address = 1200;
  const LoggerEntry back = LoggerEntry::parse(entry.build());
  EXPECT_EQ(back.severity, LogLevel::ERROR);
  EXPECT_EQ(back.source, "app");
  EXPECT_EQ(back.message, "text");
  EXPECT_EQ(back.timestamp, entry.timestamp);
  EXPECT_EQ(back.listener_address, 1200u);

  const auto with = [](std::map<std::string, std::string> fields) {
    bus::Envelope envelope;
    for (auto& [k, v] : fields) envelope.fields[k] = v;
    return bus::encode_envelope(envelope);
  };
  EXPECT_EQ(LoggerEntry::parse(with({{"severity", " 2x"}, {"listener_address", "77abc"}})).severity, LogLevel::WARNING);
  EXPECT_EQ(LoggerEntry::parse(with({{"listener_address", "77abc"}})).listener_address, 77u);
  EXPECT_EQ(LoggerEntry::parse(with({{"severity", "258"}})).severity, LogLevel::WARNING);  // low 8 bits
  EXPECT_EQ(LoggerEntry::parse(with({})).severity, LogLevel::INFO);
  EXPECT_THROW(LoggerEntry::parse(with({{"severity", "high"}})), std::invalid_argument);
  EXPECT_THROW(LoggerEntry::parse(with({{"severity", "99999999999"}})), std::out_of_range);
  EXPECT_THROW(LoggerEntry::parse({}), std::invalid_argument);
}

}  // namespace
}  // namespace velmarch
