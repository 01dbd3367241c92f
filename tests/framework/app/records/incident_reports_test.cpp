#include "framework/app/records/incident_reports.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/incident_rate_limiter.h"
#include "framework/system/file_layer.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {

using std::chrono::seconds;
using testing::read_text;
using testing::split_lines;
using testing::write_text;

constexpr std::uint64_t K_T0_US = 1767229200517000;  // 1767229200.517 s

IncidentReport report_at(std::uint64_t time_us, LogLevel level = LogLevel::ERROR, std::string message = "db open failed") {
  IncidentReport r;
  r.app_name = "demo";
  r.version = "0.0.0-2026.01.01-00:00:00-host";
  r.pid = 4242;
  r.level = level;
  r.message = std::move(message);
  r.time_us = time_us;
  return r;
}

class IncidentDir : public testing::ScratchDir {
 protected:
  std::string incidents() const { return path("incidents"); }

  std::vector<std::string> report_names() const {
    std::vector<std::string> names;
    for (const auto& p : fs_tools::list_dir_fs(incidents(), "*")) names.push_back(fs_tools::file_name(p));
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The report's name appears only once the report is whole: a reader that
// lists the directory meanwhile finds no report or the whole one.
TEST_F(IncidentDir, TheReportTakesItsNameWhole) {
  struct Watching : SystemFileLayer {
    std::string report;
    std::vector<std::string> seen;  // what the report's name held at each call
    void look() { seen.push_back(fs_tools::path_exists(report) ? read_text(report) : "(none)"); }
    Status write_file(const std::string& path, std::string_view text, mode_t mode, bool exclusive) override {
      look();
      return SystemFileLayer::write_file(path, text, mode, exclusive);
    }
    Status rename(const std::string& from, const std::string& to) override {
      look();
      return SystemFileLayer::rename(from, to);
    }
  } watching;
  watching.report = incidents() + "/incident-1767229200517.txt";
  const ScopedFileLayer scoped(watching);
  const std::string written = write_incident_report(incidents(), report_at(K_T0_US));
  ASSERT_EQ(written, watching.report);
  EXPECT_EQ(watching.seen, (std::vector<std::string>{"(none)", "(none)"}));
  EXPECT_EQ(split_lines(read_text(written)).at(0), "=== incident report ===");
  EXPECT_EQ(report_names(), std::vector<std::string>{"incident-1767229200517.txt"});
}

TEST_F(IncidentDir, WritesTheReport) {
  IncidentReport r = report_at(K_T0_US);
  r.append_activity = [](std::ostream& out) { out << "[LOG INFO] ts=1 hello\n"; };
  const std::string written = write_incident_report(incidents(), r);
  EXPECT_EQ(written, incidents() + "/incident-1767229200517.txt");
  const std::vector<std::string> lines = split_lines(read_text(written));
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "=== incident report ===");
  EXPECT_EQ(lines[1], "app: demo 0.0.0-2026.01.01-00:00:00-host");
  EXPECT_EQ(lines[2], "pid: 4242");
  EXPECT_EQ(lines[3], "ts: 1767229200");
  EXPECT_EQ(lines[4], "triggered by: [ERROR] db open failed");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Backtrace:");
  const auto heading = std::find(lines.begin(), lines.end(),
                                 "=== recent activity (logs + bus traffic, merged by time, regardless of active log level) ===");
  ASSERT_NE(heading, lines.end());
  const auto frames = heading - lines.begin() - 1 - 7;  // stack lines between "Backtrace:" and the empty line
  EXPECT_GT(frames, 0);
  EXPECT_LE(frames, 32);
  EXPECT_EQ(*(heading - 1), "");
  EXPECT_EQ(*(heading + 1), "[LOG INFO] ts=1 hello");
  EXPECT_EQ(heading + 2, lines.end());
  EXPECT_EQ(read_text(written).find("=== runtime state ==="), std::string::npos);
}

TEST_F(IncidentDir, RuntimeStateSectionOnlyForANonEmptyText) {
  IncidentReport empty = report_at(K_T0_US);
  empty.runtime_state = [] { return std::string(); };
  EXPECT_EQ(read_text(write_incident_report(incidents(), empty)).find("runtime state"), std::string::npos);

  IncidentReport full = report_at(K_T0_US + 1000);
  full.runtime_state = [] { return std::string("mode=busy\nqueue=3"); };
  const std::string text = read_text(write_incident_report(incidents(), full));
  EXPECT_TRUE(text.ends_with("\n\n=== runtime state ===\nmode=busy\nqueue=3\n")) << text;
}

TEST_F(IncidentDir, OutsideTextCannotForgeSummaryLines) {
  const std::string written =
      write_incident_report(incidents(), report_at(K_T0_US, LogLevel::ERROR, "bad\npid: 1\rts: 2"));
  const auto record = parse_incident_report_file(written);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->ts, 1767229200);
  EXPECT_EQ(record->message, "bad pid: 1 ts: 2");
}

TEST_F(IncidentDir, RateLimitAndRetentionOnAFakeClock) {
  IncidentRateLimiter limiter;
  const IncidentRateLimiter::Clock::time_point t0{seconds(1000)};
  // What the process does for each log call: the limit, then the writer.
  auto log_call = [&](seconds after, LogLevel level) {
    if (level != LogLevel::ERROR || !limiter.admit(t0 + after)) return;
    write_incident_report(incidents(), report_at(K_T0_US + static_cast<std::uint64_t>(after.count()) * 1'000'000, level));
  };
  log_call(seconds(0), LogLevel::ERROR);
  log_call(seconds(10), LogLevel::ERROR);
  log_call(seconds(15), LogLevel::WARNING);
  EXPECT_EQ(report_names(), (std::vector<std::string>{"incident-1767229200517.txt"}));
  log_call(seconds(31), LogLevel::ERROR);
  EXPECT_EQ(report_names().size(), 2u);
  // A refused call does not move the window: 60 s after the second report.
  log_call(seconds(60), LogLevel::ERROR);
  EXPECT_EQ(report_names().size(), 2u);
  log_call(seconds(61), LogLevel::ERROR);
  EXPECT_EQ(report_names().size(), 3u);

  for (int i = 0; i < 18; ++i) log_call(seconds(100 + 30 * i), LogLevel::ERROR);
  ASSERT_EQ(report_names().size(), 20u);  // 21 written
  EXPECT_EQ(report_names().front(), "incident-1767229231517.txt");  // the first one is gone
  EXPECT_EQ(report_names().back(), "incident-" + std::to_string((K_T0_US + 610'000'000) / 1000) + ".txt");
}

TEST(IncidentRateLimiter, ExactlyTheIntervalIsEnough) {
  IncidentRateLimiter limiter(seconds(30));
  const IncidentRateLimiter::Clock::time_point t0{seconds(5)};
  EXPECT_TRUE(limiter.admit(t0));
  EXPECT_FALSE(limiter.admit(t0 + seconds(30) - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(limiter.admit(t0 + seconds(30)));
  EXPECT_FALSE(limiter.admit(t0));  // a clock behind the last report
}

// A report an earlier image of the process wrote counts against the limit of
// the next one: seen `age` ago, the next report is admitted 30 s after it.
TEST(IncidentRateLimiter, AnEarlierImagesReportCountsAgainstTheLimit) {
  using std::chrono::milliseconds;
  const IncidentRateLimiter::Clock::time_point now{seconds(500)};
  struct Case {
    milliseconds age;
    seconds first_admitted_after;  // from now
  };
  const Case cases[] = {
      {milliseconds(5'000), seconds(25)},
      {milliseconds(30'000), seconds(0)},
      {milliseconds(-3'600'000), seconds(30)},  // a wall clock set back: as if just written
  };
  for (const Case& c : cases) {
    IncidentRateLimiter limiter;
    limiter.note_earlier_report(c.age, now);
    if (c.first_admitted_after > seconds(0)) {
      EXPECT_FALSE(limiter.admit(now + c.first_admitted_after - milliseconds(1))) << c.age.count();
    }
    EXPECT_TRUE(limiter.admit(now + c.first_admitted_after)) << c.age.count();
  }
  // One this image admitted later stays the one counted.
  IncidentRateLimiter limiter;
  ASSERT_TRUE(limiter.admit(now));
  limiter.note_earlier_report(seconds(20), now);
  EXPECT_FALSE(limiter.admit(now + seconds(29)));
  EXPECT_TRUE(limiter.admit(now + seconds(30)));
}

TEST_F(IncidentDir, NewestReportTimeIsTheLargestInTheNames) {
  EXPECT_FALSE(newest_incident_report_ms(incidents()));
  ASSERT_TRUE(fs_tools::make_dir_once(incidents(), 0755));
  for (const char* name : {"incident-999999999999.txt", "incident-1767229200517.txt", "incident-1767229100000.txt",
                           "incident-17672292005170x.txt", "incident-.txt", "incident-9999999999999.txt.tmp", "notes.txt"}) {
    write_text(incidents() + "/" + name, "x");
  }
  EXPECT_EQ(newest_incident_report_ms(incidents()), std::optional<std::uint64_t>(1767229200517));
}

TEST_F(IncidentDir, PruneKeepsTheNewestTwentyReportsOnly) {
  ASSERT_TRUE(fs_tools::make_dir_once(incidents(), 0755));
  for (int i = 0; i < 25; ++i) write_text(incidents() + "/incident-17672292" + std::to_string(10000 + i) + ".txt", "x");
  write_text(incidents() + "/notes.txt", "kept");
  prune_old_incident_reports(incidents());
  const auto names = report_names();
  ASSERT_EQ(names.size(), 21u);
  EXPECT_EQ(names.front(), "incident-1767229210005.txt");
  EXPECT_EQ(names[19], "incident-1767229210024.txt");
  EXPECT_EQ(names.back(), "notes.txt");
  prune_old_incident_reports(path("missing"));  // nothing to do, no failure
}

TEST_F(IncidentDir, ParsesSummariesOfDamagedReports) {
  ASSERT_TRUE(fs_tools::make_dir_once(incidents(), 0755));
  struct Case {
    const char* text;
    std::int64_t pid, ts;
    const char* level;
    const char* message;
  };
  const Case cases[] = {
      {"=== incident report ===\npid: 7\nts: 9\ntriggered by: [ERROR] boom\npid: 8\n", 7, 9, "ERROR", "boom"},
      {"pid: 7\nts: 9\ntriggered by: [ERROR]", 7, 9, "ERROR", ""},
      {"pid: 7\nts: 9\ntriggered by: [ERROR] ", 7, 9, "ERROR", ""},
      {"triggered by: [WARNING] later lines ignored\npid: 5\n", 0, 0, "WARNING", "later lines ignored"},
      {"pid: 12abc\nts: x\ntriggered by: [no bracket", 12, 0, "", ""},
      {"", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    write_text(incidents() + "/incident-1.txt", c.text);
    const auto r = parse_incident_report_file(incidents() + "/incident-1.txt");
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->pid, c.pid) << c.text;
    EXPECT_EQ(r->ts, c.ts) << c.text;
    EXPECT_EQ(r->level, c.level) << c.text;
    EXPECT_EQ(r->message, c.message) << c.text;
  }
  EXPECT_FALSE(parse_incident_report_file(incidents() + "/missing.txt"));
}

TEST_F(IncidentDir, HistoryGivesTheNewestOldestFirst) {
  for (int i = 1; i <= 5; ++i) write_incident_report(incidents(), report_at(K_T0_US + i * 1'000'000, LogLevel::ERROR, "e" + std::to_string(i)));
  auto messages = [](const std::vector<IncidentRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  };
  EXPECT_EQ(messages(read_incident_history(incidents(), 3)), (std::vector<std::string>{"e3", "e4", "e5"}));
  EXPECT_EQ(messages(read_incident_history(incidents(), 0)).size(), 5u);
  EXPECT_TRUE(read_incident_history(path("missing"), 0).empty());
}

TEST_F(IncidentDir, AReportThatCannotBeWrittenIsLost) {
  write_text(path("not-a-dir"), "file");
  EXPECT_EQ(write_incident_report(path("not-a-dir"), report_at(K_T0_US)), "");
  EXPECT_EQ(write_incident_report(path("no/such/parent"), report_at(K_T0_US)), "");
}

}  // namespace
}  // namespace velmarch
