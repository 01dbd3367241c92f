// The control service's session log lookup and status report, on a real
// process context (its bus node on the launcher's loopback multicast) with
// hand-written record files.
#include "framework/app/control/app_control.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/context/app_context.h"
#include "framework/config/json_config_codec.h"
#include "tests/support/context_test_fields.h"
#include "tests/support/eventually.h"
#include "tests/support/log_line_count.h"

namespace velmarch {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

using testing::K_CONTEXT_FIELDS;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wall clock's reading in milliseconds, once it is later than `ms`.
std::int64_t wall_ms_after(std::int64_t ms) {
  std::int64_t now;
  while ((now = wall_ms()) <= ms) std::this_thread::yield();
  return now;
}

struct Session {
  bool start;
  std::int64_t pid;
  std::uint64_t log_line;
  std::string reason = "normal";
  std::int64_t ts = 1000;
};

class AppControlTest : public ::testing::Test {
 protected:
  AppControlTest()
      : store_(K_CONTEXT_FIELDS, codec_, "/tmp/ctl/config.json"),
        context_(store_, 1, argv_),
        control_(context_, [this] { ++stops_; }) {}

  void write_sessions(const std::vector<Session>& sessions) {
    std::ofstream out(control_.session_history_path(), std::ios::trunc);
    for (const Session& s : sessions) {
      if (s.start) {
        out << "event=start ts=" << s.ts << " pid=" << s.pid << " exe=/x user=u cwd=/ log_line=" << s.log_line
            << " generation=0 runtime= args=\n";
      } else {
        out << "event=stop ts=" << s.ts << " pid=" << s.pid << " duration_s=1 log_line=" << s.log_line
            << " generation=0 runtime= reason=" << s.reason << "\n";
      }
    }
  }

  // Logs until the file has at least `lines` lines, then waits until the
  // logger has counted them all.
  void fill_log(std::uint64_t lines) {
    for (std::uint64_t n = context_.logger.stats().line_count; n < lines; ++n) {
      context_.logger.log(LogLevel::INFO, "filler ", n + 1);
    }
    ASSERT_TRUE(test_support::eventually([this] { return testing::log_counts_every_line(context_.logger); }));
  }

  std::string log_line(std::uint64_t number) {
    const LogRange range = context_.logger.read_lines(context_.logger.stats().generation, number, number);
    return range.lines.empty() ? std::string() : range.lines.front();
  }

  char program_[8] = "ctltest";
  char* argv_[2] = {program_, nullptr};
  config::JsonConfigCodec codec_;
  config::ConfigStore<8192> store_;
  AppContext context_;
  int stops_ = 0;
  AppControl control_;
};

TEST_F(AppControlTest, SessionRangeBoundaries) {
  struct Case {
    const char* what;
    std::vector<Session> sessions;
    std::int64_t pid;
    std::uint64_t hint;
    std::uint64_t from;
    std::uint64_t to;  // 0: the logger's current line count
  };
  const std::vector<Case> cases = {
      {"lines after the previous run's stop belong to the next session",
       {{true, 10, 50}, {false, 10, 100}, {true, 11, 120}, {false, 11, 200}}, 11, 0, 101, 200},
      {"a killed session ends at the next start", {{true, 20, 100}, {true, 21, 300}}, 20, 0, 101, 300},
      {"the running session ends at the current line", {{true, 30, 100}}, 30, 0, 101, 0},
      {"without a hint the last start wins",
       {{true, 40, 100}, {false, 40, 150}, {true, 40, 200}, {false, 40, 250}}, 40, 0, 151, 250},
      {"a hint selects its start",
       {{true, 40, 100}, {false, 40, 150}, {true, 40, 200}, {false, 40, 250}}, 40, 100, 101, 150},
      {"a hint without a following stop runs to the next start",
       {{true, 41, 100}, {true, 42, 180}, {true, 41, 200}}, 41, 100, 101, 180},
  };
  const std::uint64_t current = context_.logger.stats().line_count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_sessions(c.sessions);
    const AppControl::ResolvedSessionLogRange range = control_.resolve_session_log_range(c.pid, c.hint, 0);
    EXPECT_TRUE(range.found);
    EXPECT_TRUE(range.has_range);
    EXPECT_EQ(range.from_line, c.from);
    EXPECT_EQ(range.to_line, c.to == 0 ? current : c.to);
  }
}

TEST_F(AppControlTest, SessionLogErrors) {
  write_sessions({{true, 70, 0}});
  SessionLogReply reply = control_.build_session_log_reply(71, 0, 0, 0);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "session not found (pid 71)");
  reply = control_.build_session_log_reply(70, 0, 0, 0);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "no log range recorded for this session");
}

TEST_F(AppControlTest, SessionLogPagesFromTheEnd) {
  fill_log(1100);
  write_sessions({{true, 50, 100}, {false, 50, 1100}});
  struct Case {
    std::uint64_t skip;
    std::size_t lines;
    std::uint64_t from_line;
  };
  for (const Case& c : {Case{0, 400, 701}, Case{900, 100, 101}, Case{5000, 0, 101}}) {
    SCOPED_TRACE(c.skip);
    const SessionLogReply reply = control_.build_session_log_reply(50, c.skip, 0, 0);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.total_lines, 1000u);
    EXPECT_EQ(reply.session_from_line, 101u);
    EXPECT_EQ(reply.session_to_line, 1100u);
    EXPECT_EQ(reply.lines.size(), c.lines);
    EXPECT_EQ(reply.from_line, c.from_line);
    if (!reply.lines.empty()) {
      EXPECT_EQ(reply.lines.front(), log_line(c.from_line));
    }
  }
}

TEST_F(AppControlTest, ACrashedSessionEndsAtTheLastLineBeforeTheCrash) {
  fill_log(20);
  const std::uint64_t before = context_.logger.stats().line_count;
  // Log lines are stamped to the millisecond when logged: the crash falls in
  // a millisecond after every line so far and before every line to come.
  const std::int64_t crash_ms = wall_ms_after(wall_ms());
  wall_ms_after(crash_ms);
  fill_log(40);
  {
    std::ofstream crash(control_.crash_log_path(), std::ios::trunc);
    crash << "=== crash === signum=11 pid=60 ts=" << crash_ms / 1000 << " ts_ms=" << crash_ms % 1000 << "\n";
  }
  write_sessions({{true, 60, 5}, {false, 60, 0, "crash: signal SIGSEGV", crash_ms / 1000}});
  const auto range = control_.resolve_session_log_range(60, 0, 0);
  ASSERT_TRUE(range.has_range);
  EXPECT_EQ(range.from_line, 6u);
  EXPECT_EQ(range.to_line, before);

  const auto boundary = control_.find_log_line_at_or_before(0, crash_ms);
  ASSERT_TRUE(boundary.has_value());
  EXPECT_EQ(boundary->line, before);
  EXPECT_FALSE(control_.find_log_line_at_or_before(0, 1000).has_value());
}

TEST_F(AppControlTest, StatusReportWithoutHistoryAndReboot) {
  write_sessions({});
  EXPECT_EQ(control_.build_info_report(), "ctl version " + context_.version +
                                              "\nmarlinvale version 1.0.0-dev.160-localtest\n(no session history yet)\n");
  write_sessions({{true, 7, 1}, {false, 7, 2, "signal: Terminated"}});
  EXPECT_THAT(control_.build_info_report(), HasSubstr("Last 2 session record(s):\n"));
  EXPECT_THAT(control_.build_info_report(), EndsWith("] STOP  pid=7 duration=1s reason=signal: Terminated\n"));

  EXPECT_FALSE(control_.reboot_requested());
  control_.request_reboot("because");
  EXPECT_TRUE(control_.reboot_requested());
  EXPECT_EQ(control_.reboot_reason(), "because");
  EXPECT_EQ(stops_, 1);
}

TEST_F(AppControlTest, ControlNodeAddressWrapsAroundInThirtyTwoBits) {
  // shared_bus_address 4294967295 + 11 is 10; the node answers there.
  auto asker = context_.bus.connect(7000, proto::bus::make_identity("asker", "ctl", 1, "", ""));
  const auto reply = asker->request_to(10, "status", {}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(std::string(reply->begin(), reply->end()), ::testing::StartsWith("ctl version "));
}

// A crash test asked for before the run has a main thread to signal used to
// answer ok, do nothing and leave the next real crash labelled a test.
TEST_F(AppControlTest, ACrashTestBeforeTheRunIsRefusedAndLeavesNoLabel) {
  auto asker = context_.bus.connect(7000, proto::bus::make_identity("asker", "ctl", 1, "", ""));
  bus::Envelope request;
  request.fields["reason"] = "too early";
  const auto reply = asker->request_to(10, "crash_test", bus::encode_envelope(request), std::chrono::milliseconds(2000));
  ASSERT_TRUE(reply.has_value());
  const bus::Envelope envelope = bus::decode_envelope(*reply);
  EXPECT_EQ(envelope.fields.at("status"), "error");
  EXPECT_EQ(envelope.fields.at("error"), "crash_test: the run has not started");
  EXPECT_FALSE(control_.crash_test_requested());
}

}  // namespace
}  // namespace velmarch
