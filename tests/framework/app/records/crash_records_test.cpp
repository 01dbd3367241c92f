#include "framework/app/records/crash_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/crash_log.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {

using testing::read_text;
using testing::split_lines;
using testing::write_text;

CrashRecord full_record() {
  CrashRecord r;
  r.signum = 11;
  r.pid = 4242;
  r.ts = 1767229200;
  r.ts_ms = 517;
  r.addr = "0x10";
  r.version = "0.0.0-2026.01.01-00:00:00-host";
  r.build_ts = "2026.01.01-00:00:00";
  r.build_machine = "host";
  r.build_user = "builder";
  r.commit = "abc1234";
  r.build_type = "Debug";
  r.compiler = "GNU_12.2.0";
  return r;
}

// One record of exactly `bytes` bytes (line feeds included), header first.
std::string record_of_size(int pid, std::size_t bytes) {
  std::string text = "=== crash === signum=6 pid=" + std::to_string(pid) + " ts=" + std::to_string(pid) + "\n";
  while (text.size() < bytes) {
    const std::size_t room = bytes - text.size();
    const std::size_t line = std::min<std::size_t>(room, 100);
    text += std::string(line - 1, 'f') + "\n";
  }
  return text;
}

std::vector<std::int64_t> pids_of(const std::vector<CrashRecord>& records) {
  std::vector<std::int64_t> pids;
  for (const auto& r : records) pids.push_back(r.pid);
  return pids;
}

TEST(CrashHeader, FormatsAndParsesBack) {
  const CrashRecord r = full_record();
  const std::string line = format_crash_header_line(r);
  EXPECT_EQ(line,
            "=== crash === signum=11 pid=4242 ts=1767229200 ts_ms=517 addr=0x10 "
            "version=0.0.0-2026.01.01-00:00:00-host build_ts=2026.01.01-00:00:00 build_machine=host "
            "build_user=builder commit=abc1234 build_type=Debug compiler=GNU_12.2.0");
  CrashRecord back;
  detail::parse_crash_header_line(line, back);
  EXPECT_EQ(format_crash_header_line(back), line);

  CrashRecord bare;
  EXPECT_EQ(format_crash_header_line(bare), "=== crash === signum=0 pid=0 ts=0 ts_ms=0");
  CrashRecord junk;
  detail::parse_crash_header_line("=== crash === signum=x pid=12ab ts= ts_ms=-1 other=1 noequals", junk);
  EXPECT_EQ(junk.signum, 0);
  EXPECT_EQ(junk.pid, 12);
  EXPECT_EQ(junk.ts, 0);
  EXPECT_EQ(junk.ts_ms, 4294967295u);
  EXPECT_TRUE(detail::is_crash_header_line("=== crash ==="));
  EXPECT_FALSE(detail::is_crash_header_line(" === crash ==="));
}

TEST(CrashHistoryStream, SplitsRecordsIntoStackDetailAndActivity) {
  std::istringstream in(
      "stray line before any header\n"
      "=== crash === signum=11 pid=1 ts=100 ts_ms=5 addr=0x0\n"
      "./app(main+0x1)[0x1]\n"
      "./app(start+0x2)[0x2]\n"
      "--- recent activity ---\n"
      "[LOG INFO] ts=1 hello\n"
      "detail: not a detail inside the activity\n"
      "=== crash === signum=0 pid=2 ts=200 ts_ms=0\n"
      "frame a\n"
      "detail: first\n"
      "frame b\n"
      "detail: boom\n");
  const auto records = detail::parse_crash_history_stream(in, 0, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].signum, 11);
  EXPECT_EQ(records[0].addr, "0x0");
  EXPECT_EQ(records[0].backtrace, (std::vector<std::string>{"./app(main+0x1)[0x1]", "./app(start+0x2)[0x2]"}));
  EXPECT_EQ(records[0].detail, "");
  EXPECT_EQ(records[1].signum, 0);
  EXPECT_EQ(records[1].addr, "");
  EXPECT_EQ(records[1].backtrace, (std::vector<std::string>{"frame a", "frame b"}));
  EXPECT_EQ(records[1].detail, "boom");

  std::istringstream again(
      "=== crash === pid=1\na\nb\nc\n=== crash === pid=2\nd\n=== crash === pid=3\ne\nf\ng\n");
  const auto limited = detail::parse_crash_history_stream(again, 2, 2);
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(pids_of(limited), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(limited[1].backtrace, (std::vector<std::string>{"e", "f"}));
}

class CrashFile : public testing::ScratchDir {
 protected:
  std::string log_path() const { return path("crash.log"); }
};

TEST_F(CrashFile, HistorySkipsFromTheEndThenKeepsTheLast) {
  std::string text;
  for (int pid = 1; pid <= 5; ++pid) text += "=== crash === signum=6 pid=" + std::to_string(pid) + "\nframe\n";
  write_text(log_path(), text);
  struct Case {
    std::size_t max_records, skip;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {2, 2, {2, 3}}, {0, 0, {1, 2, 3, 4, 5}}, {0, 4, {1}}, {3, 0, {3, 4, 5}}, {0, 5, {}}, {2, 9, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pids_of(read_crash_history(log_path(), c.max_records, 0, c.skip)), c.want)
        << c.max_records << " " << c.skip;
  }
  EXPECT_TRUE(read_crash_history(path("missing.log"), 0, 0, 0).empty());
}

TEST_F(CrashFile, TraceOfOneRecord) {
  write_text(log_path(),
             "=== crash === signum=11 pid=7 ts=100\nframe\n--- recent activity ---\n[LOG INFO] ts=1 a\n\n"
             "[BUS EVENT TX] ts=2 1 -> 2 data=[] (0b)\n"
             "=== crash === signum=11 pid=7 ts=101\nframe\n--- recent activity ---\nother\n"
             "=== crash === signum=0 pid=8 ts=100\nframe\ndetail: x\n"
             "=== crash === signum=11 pid=7 ts=100\n--- recent activity ---\nsecond match ignored\n");
  EXPECT_EQ(crash_trace_for_record(log_path(), 7, 100),
            (std::vector<std::string>{"[LOG INFO] ts=1 a", "", "[BUS EVENT TX] ts=2 1 -> 2 data=[] (0b)"}));
  EXPECT_EQ(crash_trace_for_record(log_path(), 7, 101), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(crash_trace_for_record(log_path(), 8, 100).empty());
  EXPECT_TRUE(crash_trace_for_record(log_path(), 7, 102).empty());
  EXPECT_TRUE(crash_trace_for_record(path("missing.log"), 7, 100).empty());
}

TEST(CrashMatch, PicksTheNearestRecordOfTheProcess) {
  std::vector<CrashRecord> records(4);
  records[0].pid = 5, records[0].ts = 100;
  records[1].pid = 5, records[1].ts = 104;
  records[2].pid = 6, records[2].ts = 102;
  records[3].pid = 5, records[3].ts = 90;
  auto when = [](std::int64_t s) { return RecordTime(std::chrono::seconds(s)); };
  auto ts_of = [&](std::int64_t pid, std::int64_t s) {
    const auto r = detail::find_matching_crash_record(records, pid, when(s));
    return r ? r->ts : -1;
  };
  EXPECT_EQ(ts_of(5, 102), 100);  // equal distance: the earlier record stays
  EXPECT_EQ(ts_of(5, 103), 104);
  EXPECT_EQ(ts_of(5, 0), 90);
  EXPECT_EQ(ts_of(5, 1'000'000), 104);
  EXPECT_EQ(ts_of(6, -5), 102);
  EXPECT_EQ(ts_of(7, 102), -1);
  EXPECT_EQ(detail::find_matching_crash_record(records, 5,
                                               when(102) + std::chrono::milliseconds(999))->ts, 100);
}

TEST_F(CrashFile, TrimKeepsTheNewestWholeRecordsThatFit) {
  constexpr std::size_t L = K_CRASH_LOG_MAX_BYTES;
  struct Case {
    const char* name;
    std::string prefix;  // lines before the first header
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> want;  // pids left, oldest first
    bool untouched;
  };
  const Case cases[] = {
      {"at the limit", "", {L / 2, L / 2}, {1, 2}, true},
      {"three of 400,000", "", {400'000, 400'000, 400'000}, {3}, false},
      {"trimmed to the lower mark", "", {300'000, 300'000, 250'000, 250'000}, {3, 4}, false},
      {"single record above the limit", "", {L + 10}, {1}, true},
      {"newest alone above the limit", "", {50, 60, L + 1}, {3}, false},
      {"stray lines before the first header go", std::string(700'000, 'j') + "\n", {200'000, 200'000}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    std::string text = c.prefix;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) text += record_of_size(static_cast<int>(i + 1), c.sizes[i]);
    write_text(log_path(), text);
    trim_crash_log(log_path());
    const std::string after = read_text(log_path());
    EXPECT_EQ(pids_of(read_crash_history(log_path(), 0, 0, 0)), c.want) << c.name;
    if (c.untouched) {
      EXPECT_EQ(after, text) << c.name;
    } else {
      std::string want;
      for (std::int64_t pid : c.want) want += record_of_size(static_cast<int>(pid), c.sizes[pid - 1]);
      EXPECT_EQ(after, want) << c.name;
    }
  }
  // No temporary file stays behind, and the file keeps its mode.
  EXPECT_EQ(fs_tools::list_dir_fs(dir_, "*").size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Bytes this process has handed to write() so far.
std::uint64_t bytes_written_by_this_process() {
  std::istringstream io(read_text("/proc/self/io"));
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// A crash loop at a full file: every start adds one record and trims. The
// rewrites together write no more than the records grew (past the first
// rewrite, which the growth before it paid for), and the file stays within
// its limit at every start.
TEST_F(CrashFile, ACrashLoopRewritesNoMoreThanItsRecordsGrew) {
  constexpr std::size_t K_RECORD = 6'400;  // a fatal-signal record with its activity
  std::string full;
  for (int pid = 1; full.size() + K_RECORD <= K_CRASH_LOG_MAX_BYTES; ++pid) full += record_of_size(pid, K_RECORD);
  write_text(log_path(), full);
  std::uint64_t grown = 0;
  std::uint64_t rewritten = 0;
  for (int start = 0; start < 200; ++start) {
    {
      std::ofstream out(log_path(), std::ios::app | std::ios::binary);
      out << record_of_size(100'000 + start, K_RECORD);
    }
    grown += K_RECORD;
    const std::uint64_t before = bytes_written_by_this_process();
    CrashLog(log_path()).enforce_max_size();
    rewritten += bytes_written_by_this_process() - before;
    std::error_code ec;
    ASSERT_LE(fs_tools::file_size(log_path(), ec), K_CRASH_LOG_MAX_BYTES) << "start " << start;
  }
  EXPECT_GT(rewritten, 0u);
  EXPECT_LE(rewritten, grown + K_CRASH_LOG_TRIMMED_BYTES);
  const auto records = read_crash_history(log_path(), 0, 0, 0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().pid, 100'000 + 199);
}

TEST_F(CrashFile, TrimLeavesAFileWithoutHeadersAndAMissingFile) {
  const std::string text = std::string(K_CRASH_LOG_MAX_BYTES + 100, 'x') + "\n";
  write_text(log_path(), text);
  trim_crash_log(log_path());
  EXPECT_EQ(read_text(log_path()), text);
  trim_crash_log(path("missing.log"));
  EXPECT_FALSE(fs_tools::path_exists(path("missing.log")));
}

TEST_F(CrashFile, TrimCountsATrailingLineWithoutLineFeed) {
  // 2 records: the newest is exactly the limit once its last line gets its
  // line feed back, so it alone remains.
  std::string newest = record_of_size(2, K_CRASH_LOG_MAX_BYTES);
  newest.pop_back();
  write_text(log_path(), record_of_size(1, 50) + newest);
  trim_crash_log(log_path());
  EXPECT_EQ(read_text(log_path()), newest + "\n");
}

TEST_F(CrashFile, WriterOpensCloseOnExecAndWritesDetail) {
  CrashLog log(path("app/crash.log"));
  log.open_signal_safe();
  ASSERT_GE(log.descriptor(), 0);
  EXPECT_NE(::fcntl(log.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  log.write_record_signal_safe(0, nullptr, 1767229200, 5);
  log.write_detail("what\n=== crash === signum=11 pid=666");
  const auto records = log.history(0, 0, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].signum, 0);
  EXPECT_EQ(records[0].pid, ::getpid());
  EXPECT_EQ(records[0].ts, 1767229200);
  EXPECT_EQ(records[0].ts_ms, 5u);
  EXPECT_EQ(records[0].addr, "");
  EXPECT_EQ(records[0].detail, "what === crash === signum=11 pid=666");
  EXPECT_FALSE(records[0].backtrace.empty());
  EXPECT_EQ(records[0].build_type.empty(), false);
  EXPECT_EQ(records[0].compiler.find(' '), std::string::npos);
  EXPECT_EQ(records[0].version.substr(0, 6), "0.0.0-");

  CrashLog unopened(path("other.log"));
  unopened.write_record_signal_safe(11, nullptr, 1, 1);
  unopened.write_detail("x");
  EXPECT_FALSE(fs_tools::path_exists(unopened.path()));
}

}  // namespace
}  // namespace velmarch
