#include "framework/app/records/session_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/session_log.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {

using std::chrono::seconds;
using testing::read_text;
using testing::split_lines;
using testing::write_text;

RecordTime at(std::int64_t s) { return RecordTime(seconds(s)); }

// Every field of a record in one text, so that a table can compare records.
std::string describe(const std::optional<SessionRecord>& r) {
  if (!r) return "(none)";
  std::ostringstream os;
  os << (r->is_start ? "start" : "stop") << " ts=" << r->timestamp.time_since_epoch().count()
     << " pid=" << r->pid << " exe=[" << r->executable_path << "] user=[" << r->user << "] cwd=["
     << r->working_dir << "] args=[" << r->args << "] dur=" << r->duration_seconds.count() << " reason=["
     << r->reason << "] runtime=[" << r->runtime_snapshot << "] log_line=" << r->log_line
     << " gen=" << r->generation;
  return os.str();
}

SessionRecord start_record(std::int64_t ts, std::int64_t pid) {
  SessionRecord r;
  r.is_start = true;
  r.timestamp = at(ts);
  r.pid = pid;
  return r;
}

TEST(SessionLine, FormatsStartAndStopLines) {
  EXPECT_EQ(format_session_start(at(1767225600), 4242, "/opt/demo/bin/demo", "operator",
                                 {"--instance-policy", "wait"}, 118, "/opt/demo", 3, ""),
            "event=start ts=1767225600 pid=4242 exe=/opt/demo/bin/demo user=operator cwd=/opt/demo "
            "log_line=118 generation=3 runtime= args=--instance-policy|wait");
  EXPECT_EQ(format_session_start(at(5), 1, "/x", "u", {}, 0, "", 0, ""),
            "event=start ts=5 pid=1 exe=/x user=u cwd= log_line=0 generation=0 runtime= args=");
  EXPECT_EQ(format_session_stop(at(1767229200), 4242, seconds(3600), "normal", 412, 3, ""),
            "event=stop ts=1767229200 pid=4242 duration_s=3600 log_line=412 generation=3 runtime= "
            "reason=normal");
  EXPECT_EQ(format_session_stop(at(10), 4242, seconds(-5), "signal: Terminated", 0, 0, "r"),
            "event=stop ts=10 pid=4242 duration_s=-5 log_line=0 generation=0 runtime=r "
            "reason=signal: Terminated");
  // Microseconds are cut, not rounded.
  EXPECT_EQ(detail::format_session_timestamp(RecordTime(std::chrono::microseconds(1'999'999))), "1");
}

TEST(SessionLine, WritesControlBytesOfOutsideTextsAsBlanks) {
  const std::string forged = "bus command: x\nevent=start ts=1 pid=666\r\t\x7f";
  const std::string stop = format_session_stop(at(1), 2, seconds(1), forged, 0, 0, "a\nb");
  EXPECT_EQ(stop.find_first_of("\n\r\t\x7f"), std::string::npos);
  EXPECT_EQ(stop,
            "event=stop ts=1 pid=2 duration_s=1 log_line=0 generation=0 runtime=a b "
            "reason=bus command: x event=start ts=1 pid=666   ");
  const std::string start =
      format_session_start(at(1), 2, "/bin/x\n", "u\n", {"a\nevent=stop", "b"}, 0, "/\n", 0, "\n");
  EXPECT_EQ(start.find('\n'), std::string::npos);
  EXPECT_EQ(split_lines(start + "\n").size(), 1u);
}

TEST(SessionLine, ParsesRecordsAndSkipsLinesWithoutEvent) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"event=start ts=1767225600 pid=4242 exe=/opt/demo/bin/demo user=operator cwd=/opt/demo "
       "log_line=118 generation=3 runtime= args=--instance-policy|wait",
       "start ts=1767225600000000 pid=4242 exe=[/opt/demo/bin/demo] user=[operator] cwd=[/opt/demo] "
       "args=[--instance-policy|wait] dur=0 reason=[] runtime=[] log_line=118 gen=3"},
      {"event=stop ts=100 pid=7 duration_s=5 log_line=0 generation=0 runtime= reason=crash: signal SIGBUS",
       "stop ts=100000000 pid=7 exe=[] user=[] cwd=[] args=[] dur=5 reason=[crash: signal SIGBUS] "
       "runtime=[] log_line=0 gen=0"},
      // A start without arguments.
      {"event=start ts=5 pid=1 exe=/x user=u cwd= log_line=0 generation=0 runtime= args=",
       "start ts=5000000 pid=1 exe=[/x] user=[u] cwd=[] args=[] dur=0 reason=[] runtime=[] log_line=0 gen=0"},
      // Any other event value is a stop record.
      {"event=begin ts=1", "stop ts=1000000 pid=0 exe=[] user=[] cwd=[] args=[] dur=0 reason=[] runtime=[] "
                           "log_line=0 gen=0"},
      // A value with blanks keeps only its first part; the rest is no field.
      {"event=start exe=/opt/my app/bin user=a b args=x y",
       "start ts=0 pid=0 exe=[/opt/my] user=[a] cwd=[] args=[x] dur=0 reason=[] runtime=[] log_line=0 gen=0"},
      // A runtime snapshot runs to the next field, and what it holds is no field.
      {"event=stop ts=1 pid=7 duration_s=2 log_line=3 generation=4 runtime=mode=x pid=99 reason=normal",
       "stop ts=1000000 pid=7 exe=[] user=[] cwd=[] args=[] dur=2 reason=[normal] runtime=[mode=x pid=99] "
       "log_line=3 gen=4"},
      {"event=start pid=3 runtime=a b generation=9 args=q",
       "start ts=0 pid=3 exe=[] user=[] cwd=[] args=[q] dur=0 reason=[] runtime=[a b generation=9] "
       "log_line=0 gen=0"},
      {"event=stop runtime=to the end",
       "stop ts=0 pid=0 exe=[] user=[] cwd=[] args=[] dur=0 reason=[] runtime=[to the end] log_line=0 gen=0"},
      // Numbers read their leading digits; a blank-led or signed time too.
      {"event=stop ts=-30 pid=12abc duration_s=x log_line=7z generation=-1",
       "stop ts=-30000000 pid=12 exe=[] user=[] cwd=[] args=[] dur=0 reason=[] runtime=[] log_line=7 "
       "gen=18446744073709551615"},
      // A time beyond the range of the time point is held at its limit.
      {"event=stop ts=99999999999999999999",
       "stop ts=9223372036854000000 pid=0 exe=[] user=[] cwd=[] args=[] dur=0 reason=[] runtime=[] "
       "log_line=0 gen=0"},
      // Tabs and runs of blanks separate tokens; the reason runs to the end.
      {"event=stop\t ts=3   reason=error: a  b=c", "stop ts=3000000 pid=0 exe=[] user=[] cwd=[] args=[] "
                                                   "dur=0 reason=[error: a  b=c] runtime=[] log_line=0 gen=0"},
      {"", "(none)"},
      {"hello world", "(none)"},
      {"ts=5 pid=3 reason=event=start", "(none)"},
      {"eventstart ts=1", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parse_session_line(c.line)), c.want) << c.line;
}

TEST(SessionLine, RecordFormatsBackToItsLine) {
  const std::string lines[] = {
      "event=start ts=1767225600 pid=4242 exe=/opt/demo/bin/demo user=operator cwd=/opt/demo "
      "log_line=118 generation=3 runtime= args=--instance-policy|wait",
      "event=start ts=1 pid=2 exe=/x user=u cwd=/ log_line=0 generation=0 runtime= args=a||b",
      "event=stop ts=100 pid=7 duration_s=5 log_line=0 generation=0 runtime= reason=crash: signal SIGBUS",
  };
  for (const std::string& line : lines) {
    const auto record = parse_session_line(line);
    ASSERT_TRUE(record) << line;
    EXPECT_EQ(format_session_record(*record), line);
  }
  SessionRecord trailing = start_record(1, 2);
  trailing.args = "a|b|";
  EXPECT_TRUE(format_session_record(trailing).ends_with(" args=a|b")) << format_session_record(trailing);
}

TEST(SessionLine, CrashReasons) {
  EXPECT_TRUE(detail::is_crash_session_reason("crash: signal SIGSEGV"));
  EXPECT_TRUE(detail::is_crash_session_reason("crash:"));
  EXPECT_FALSE(detail::is_crash_session_reason("crash"));
  EXPECT_FALSE(detail::is_crash_session_reason(" crash: x"));
  EXPECT_FALSE(detail::is_crash_session_reason("normal"));
}

TEST(SessionLine, ReadsApplicationLogTimeStamps) {
  // The tests run with TZ=UTC, so local time is UTC here.
  const std::int64_t base = 1767323045LL * 1000;
  struct Case {
    const char* line;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"[demo] [INFO] [2026-01-02_03:04:05.123] started", base + 123},
      {"[demo] [ERROR] [2026-01-02_03:04:05] no millis", base},
      {"[demo] [INFO] [2026-01-02_03:04:05.7] one digit", base + 7},
      {"[demo] [INFO] [2026-01-02_03:04:05.x] no digits", base},
      {"[a][b][2026-01-02_03:04:05.001]", base + 1},
      {"[demo] [INFO] only two groups", std::nullopt},
      {"[demo] [INFO] [not a time] message", std::nullopt},
      {"[demo] [INFO] [2026-01-02 03:04:05.123] blank instead of underscore", std::nullopt},
      {"[demo] [INFO] [2026-01-02_03:04:05.123 unclosed", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_app_log_line_timestamp_ms(c.line), c.want) << c.line;
}

TEST(SessionLine, ReadsLocalTimeAcrossDaylightSaving) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 12:00 local in July (UTC+2) and in January (UTC+1).
  const auto summer = detail::parse_app_log_line_timestamp_ms("[a] [INFO] [2026-07-01_12:00:00.000] x");
  const auto winter = detail::parse_app_log_line_timestamp_ms("[a] [INFO] [2026-01-01_12:00:00.000] x");
  ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
  EXPECT_EQ(summer, 1782900000LL * 1000);
  EXPECT_EQ(winter, 1767265200LL * 1000);
}

class SessionHistory : public testing::ScratchDir {};

TEST_F(SessionHistory, KeepsTheLastRecordsInFileOrder) {
  std::string text;
  for (int pid = 1; pid <= 5; ++pid) {
    text += "event=start ts=" + std::to_string(pid) + " pid=" + std::to_string(pid) + "\n";
    if (pid == 2) text += "not a record\n\n";
  }
  write_text(path("sessions.log"), text);
  auto pids = [](const std::vector<SessionRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.pid);
    return out;
  };
  EXPECT_EQ(pids(read_session_history(path("sessions.log"), 2)), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(pids(read_session_history(path("sessions.log"), 0)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pids(read_session_history(path("sessions.log"), 9)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(read_session_history(path("missing.log"), 0).empty());
}

TEST_F(SessionHistory, ReadsALastLineStillBeingWritten) {
  write_text(path("sessions.log"), "event=start ts=1 pid=1\nevent=stop ts=2 pid=1 dura");
  const auto records = read_session_history(path("sessions.log"), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[1].is_start);
  EXPECT_EQ(records[1].pid, 1);
}

TEST_F(SessionHistory, SessionLogWritesStartStopAndSignalStop) {
  SessionLog log(path("app/sessions.log"));
  log.open_signal_safe();
  ASSERT_GE(log.descriptor(), 0);
  EXPECT_NE(::fcntl(log.descriptor(), F_GETFD) & FD_CLOEXEC, 0);

  const RecordTime start = at(1000);
  log.record_start(start, 42, "/bin/app", "me", {"--verbose"}, {7, 2}, "");
  EXPECT_EQ(log.duration_until(at(1010) + std::chrono::milliseconds(900)), seconds(10));
  EXPECT_EQ(log.duration_until(at(990)), seconds(-10));
  log.record_stop(at(1010), 42, "normal", {9, 2}, "");
  log.record_stop_signal_safe("SIGSEGV", nullptr, 0, false);
  const char runtime[] = {'a', '\n', 'b'};
  log.record_stop_signal_safe("SIGABRT", runtime, sizeof(runtime), true);

  const std::vector<std::string> lines = split_lines(read_text(log.path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "event=start ts=1000 pid=42 exe=/bin/app user=me cwd=" + current_working_directory() +
                          " log_line=7 generation=2 runtime= args=--verbose");
  EXPECT_EQ(lines[1],
            "event=stop ts=1010 pid=42 duration_s=10 log_line=9 generation=2 runtime= reason=normal");
  // The signal path stamps the real clock; the session began long before it.
  const auto crash = parse_session_line(lines[2]);
  ASSERT_TRUE(crash);
  const std::int64_t now = ::time(nullptr);
  EXPECT_NEAR(static_cast<double>(crash->timestamp.time_since_epoch().count() / 1'000'000), now, 5);
  EXPECT_EQ(crash->pid, ::getpid());
  EXPECT_NEAR(static_cast<double>(crash->duration_seconds.count()), now - 1000, 5);
  EXPECT_EQ(crash->reason, "crash: signal SIGSEGV");
  EXPECT_TRUE(lines[2].find(" log_line=0 generation=0 runtime= reason=") != std::string::npos) << lines[2];
  const auto manual = parse_session_line(lines[3]);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->runtime_snapshot, "a b");
  EXPECT_EQ(manual->reason, "crash: manual test - signal SIGABRT");
  EXPECT_EQ(log.history(1).size(), 1u);
  EXPECT_EQ(log.history(0).size(), 4u);
}

TEST_F(SessionHistory, SignalStopAfterTheClockSteppedBackHasZeroDuration) {
  SessionLog log(path("sessions.log"));
  log.open_signal_safe();
  log.record_start(RecordTime(seconds(::time(nullptr) + 3600)), 1, "/x", "u", {}, {}, "");
  log.record_stop_signal_safe("SIGFPE", nullptr, 0, false);
  const auto records = log.history(0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].duration_seconds, seconds(0));
}

TEST_F(SessionHistory, WithoutDescriptorTheSignalPathWritesNothing) {
  SessionLog unopened(path("sessions.log"));
  unopened.record_stop_signal_safe("SIGSEGV", "x", 1, false);
  EXPECT_FALSE(fs_tools::path_exists(unopened.path()));

  SessionLog unreachable(path("no/such/dir/sessions.log"));
  unreachable.open_signal_safe();
  EXPECT_EQ(unreachable.descriptor(), -1);
  unreachable.record_stop_signal_safe("SIGSEGV", nullptr, 0, false);
  unreachable.record_start(at(1), 1, "/x", "u", {}, {}, "");  // the line is lost, silently
  EXPECT_TRUE(unreachable.history(0).empty());
}

}  // namespace
}  // namespace velmarch
