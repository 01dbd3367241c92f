#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/crash_records.h"
#include "framework/app/records/session_records.h"
#include "fs_tools/fs_tools.h"
#include "tests/framework/app/records/crashing_child.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {


class FatalSignal : public testing::ScratchDir {};

TEST_F(FatalSignal, LeavesCrashRecordActivityAndStopLine) {
  struct Case {
    const char* name;
    void (*crash)();
    int signum;
    const char* addr;  // empty: any address
  };
  const Case cases[] = {
      {"SIGSEGV", testing::crash_by_write_to_0x10, SIGSEGV, "0x10"},
      {"SIGABRT", testing::crash_by_abort, SIGABRT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path(c.name);
    ASSERT_TRUE(fs_tools::make_dir_once(dir, 0755));
    const auto [pid, status] = testing::run_crashing_child(dir, c.crash);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signum);

    const auto records = read_crash_history(dir + "/crash.log", 0, 0, 0);
    ASSERT_EQ(records.size(), 1u);
    const CrashRecord& r = records[0];
    EXPECT_EQ(r.signum, c.signum);
    EXPECT_EQ(r.pid, pid);
    EXPECT_NEAR(static_cast<double>(r.ts), static_cast<double>(::time(nullptr)), 10);
    EXPECT_LT(r.ts_ms, 1000u);
    if (*c.addr != '\0') {
      EXPECT_EQ(r.addr, c.addr);
    } else {
      EXPECT_TRUE(r.addr.starts_with("0x")) << r.addr;
    }
    EXPECT_TRUE(r.version.starts_with("0.0.0-")) << r.version;
    EXPECT_FALSE(r.compiler.empty());
    EXPECT_GE(r.backtrace.size(), 2u);
    EXPECT_LE(r.backtrace.size(), 32u);
    EXPECT_TRUE(r.detail.empty());

    EXPECT_EQ(crash_trace_for_record(dir + "/crash.log", pid, r.ts),
              (std::vector<std::string>{
                  "[LOG INFO] ts=1000 log call 0",
                  "[BUS EVENT TX] ts=1005 200 -> 4294967295 topic=\"log.line\" data=[text=0] (4b)",
                  "[LOG INFO] ts=1010 log call 1",
                  "[BUS EVENT TX] ts=1015 200 -> 4294967295 topic=\"log.line\" data=[text=1] (4b)",
                  "[LOG INFO] ts=1020 log call 2",
                  "[BUS EVENT TX] ts=1025 200 -> 4294967295 topic=\"log.line\" data=[text=2] (4b)",
              }));

    const auto sessions = read_session_history(dir + "/sessions.log", 0);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].is_start);
    EXPECT_FALSE(sessions[1].is_start);
    EXPECT_EQ(sessions[1].pid, pid);
    EXPECT_EQ(sessions[1].reason, std::string("crash: signal ") + c.name);
    EXPECT_TRUE(detail::is_crash_session_reason(sessions[1].reason));
    const auto match = detail::find_matching_crash_record(records, pid, sessions[1].timestamp);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->ts, r.ts);
  }
}

TEST_F(FatalSignal, SecondCrashAppendsAfterTheFirst) {
  testing::run_crashing_child(dir_, testing::crash_by_write_to_0x10);
  testing::run_crashing_child(dir_, testing::crash_by_abort);
  const auto records = read_crash_history(dir_ + "/crash.log", 0, 0, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].signum, SIGSEGV);
  EXPECT_EQ(records[1].signum, SIGABRT);
  EXPECT_EQ(read_session_history(dir_ + "/sessions.log", 0).size(), 4u);
}

}  // namespace
}  // namespace velmarch
