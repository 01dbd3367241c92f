// The application shell as a whole: command line, stop signals, crashes with
// automatic restart, reboot and every `control` topic, against the fixture
// application run as a real process in the test launcher's namespace.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/app_process_support.h"

namespace app_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string K_APP = "fixture_app";
constexpr std::uint32_t K_CONTROL_NODE = 211;  // shared_bus_address 200 + 11

std::string sessions_path() { return fixture_records_dir(K_APP) + "/sessions.log"; }
std::string crash_path() { return fixture_records_dir(K_APP) + "/crash.log"; }
std::string run_line(pid_t pid) { return "fixture: run pid=" + std::to_string(pid); }

std::string last_stop_reason() {
  std::string reason;
  for (const std::string& line : split_lines(read_text(sessions_path()))) {
    const std::size_t at = line.find(" reason=");
    if (line.rfind("event=stop", 0) == 0 && at != std::string::npos) reason = line.substr(at + 8);
  }
  return reason;
}

// The targets of the process's open descriptors.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return targets;
  while (dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0) targets.emplace_back(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);
  return targets;
}

TEST(ShellCommandLine, ExitCodesOfTheParserAndNoSessionRecords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: fixture_app [OPTIONS]", ""},
      {{"-h"}, 0, "--instance-policy ENUM", ""},
      {{"--version"}, 0, "fixture_app 0.0.0-", ""},
      {{"-v"}, 0, "fixture_app 0.0.0-", ""},
      {{"--bogus"}, 109, "", "The following argument was not expected: --bogus"},
      {{"--instance-policy", "stop"}, 105, "", "--instance-policy"},
      {{"--instance-policy"}, 114, "", "--instance-policy"},
      {{"--list-config"}, 0, "shared_bus_address", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FixtureProcess app(K_APP, c.args, {{"NO_COLOR", "1"}});
    EXPECT_EQ(app.wait_exit(), c.code);
    EXPECT_THAT(app.out(), HasSubstr(c.out));
    EXPECT_THAT(app.err(), HasSubstr(c.err));
  }
  EXPECT_EQ(read_text(sessions_path()), "");
}

TEST(ShellCommandLine, VersionAnswersBesideARunningInstanceAndTouchesNothing) {
  FixtureProcess holder(K_APP, {});
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(holder.pid())));
  const std::string log_before = read_text(fixture_log_path(K_APP));
  const std::string sessions_before = read_text(sessions_path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--list-config", "-v"}, {"--instance-policy", "kill", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FixtureProcess app(K_APP, args);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_THAT(app.out(), StartsWith("fixture_app 0.0.0-"));
    EXPECT_EQ(count_of(app.out(), "\n"), 1u);
    EXPECT_EQ(app.out().back(), '\n');
    EXPECT_EQ(app.err(), "");
  }
  EXPECT_EQ(read_text(fixture_log_path(K_APP)), log_before);
  EXPECT_EQ(read_text(sessions_path()), sessions_before);
  EXPECT_TRUE(holder.running());
}

TEST(ShellCommandLine, HelpHoldsTheGroupsInOrderAndTheBuildFooter) {
  FixtureProcess app(K_APP, {"--help"});
  ASSERT_EQ(app.wait_exit(), 0);
  const std::string help = app.out();
  EXPECT_THAT(help, Not(HasSubstr("\033[")));  // a pipe gets no colours
  EXPECT_THAT(help, HasSubstr("Description:\n    Fixture application of the framework's process tests"));
  const std::vector<std::string> in_order = {"General:", "-h,--help", "-v,--version", "--instance-policy",
                                             "Diagnostics:", "--list-config", "--bus-report", "--verbose",
                                             "Built: ", "\n    Date: ", "\n    Machine: ", "\n    User: ",
                                             "\n    Commit: ", "\n    Type: ", "\n    Compiler: "};
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    const std::size_t found = help.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " missing or out of order";
    at = found + part.size();
  }
  EXPECT_THAT(help, HasSubstr("Show version"));
  EXPECT_THAT(help, HasSubstr("Print every config field (name/type/description/default) and exit"));
}

TEST(ShellCommandLine, ListConfigShowsEveryFieldAndItsDefaults) {
  FixtureProcess app(K_APP, {"--list-config"});
  ASSERT_EQ(app.wait_exit(), 0);
  const std::string table = app.out();
  for (const char* field : {"app_name", "app_description", "app_dir", "bus_multicast_group", "bus_multicast_port",
                            "shared_bus_address", "log_dir", "log_min_level"}) {
    EXPECT_THAT(table, HasSubstr(std::string("│ ") + field)) << field;
  }
  EXPECT_THAT(table, HasSubstr("200 [default]"));
  EXPECT_THAT(table, HasSubstr("│ NAME"));
  EXPECT_EQ(read_text(sessions_path()), "");
}

TEST(ShellCommandLine, PolicyValuesInAnyCaseOrAsNumbers) {
  for (const char* value : {"KILL", "2", "Warn", "0", "wait"}) {
    SCOPED_TRACE(value);
    FixtureProcess app(K_APP, {"--instance-policy", value, "--bus-report", "--exit-after-ms", "1"});
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
  }
}

TEST(ShellRun, RunImplResultIsTheExitCodeAndTheSessionIsNormal) {
  FixtureProcess app(K_APP, {"--exit-after-ms", "1", "--exit-code", "7"});
  EXPECT_EQ(app.wait_exit(), 7);
  const std::vector<std::string> records = split_lines(read_text(sessions_path()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], StartsWith("event=start ts="));
  EXPECT_THAT(records[0], HasSubstr(" pid=" + std::to_string(app.pid()) + " exe=" + fixture_path(K_APP)));
  EXPECT_THAT(records[0], HasSubstr(" args=--exit-after-ms|1|--exit-code|7"));
  EXPECT_THAT(records[1], StartsWith("event=stop ts="));
  EXPECT_EQ(last_stop_reason(), "normal");
}

TEST(ShellRun, StopSignalsEndTheRunThroughTheDispatchThread) {
  struct Case {
    int sig;
    const char* description;
  };
  for (const Case& c : {Case{SIGTERM, "Terminated"}, Case{SIGINT, "Interrupt"}, Case{SIGHUP, "Hangup"}}) {
    SCOPED_TRACE(c.description);
    FixtureProcess app(K_APP, {});
    ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(app.pid())));
    app.signal(c.sig);
    EXPECT_EQ(app.wait_exit(), 128 + c.sig);
    EXPECT_EQ(last_stop_reason(), std::string("signal: ") + c.description);
    const std::string log = read_text(fixture_log_path(K_APP));
    const std::size_t handler = log.rfind("fixture: user_signal_handler(" + std::to_string(c.sig) + ")");
    const std::size_t stop = log.rfind("session stop: pid=" + std::to_string(app.pid()));
    ASSERT_NE(handler, std::string::npos);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_LT(handler, stop);
    EXPECT_EQ(count_of(log, "fixture: user_signal_handler("), count_of(log, "session stop:"));
  }
}

TEST(ShellRun, SigtermDuringTheEarlyInstanceWaitEndsTheProcess) {
  FixtureProcess holder(K_APP, {});
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(holder.pid())));
  FixtureProcess waiter(K_APP, {"--instance-policy", "wait"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(waiter.running());
  waiter.signal(SIGTERM);
  EXPECT_EQ(waiter.wait_exit(), 128 + SIGTERM);
  EXPECT_EQ(waiter.out() + waiter.err(), "");  // it never got as far as logging
  EXPECT_TRUE(holder.running());
}

TEST(ShellRun, SigtermWhileTheApplicationIsBuiltEndsTheRunAtOnce) {
  FixtureProcess app(K_APP, {}, {{"FIXTURE_CONSTRUCT_MS", "1500"}});
  ASSERT_TRUE(app.err_gets("fixture: constructing\n"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 128 + SIGTERM);
  EXPECT_THAT(read_text(sessions_path()), HasSubstr(" reason=signal"));
}

// The sanitizers take a null dereference as their own error and end the
// process before the crash handler sees the signal.
#ifdef VM_SANITIZED_BUILD
#define SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL() GTEST_SKIP() << "the sanitizer intercepts SIGSEGV"
#else
#define SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL()
#endif

TEST(ShellCrash, ARealNullDereferenceRestartsWithTheCounters) {
  SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL();
  FixtureProcess app(K_APP, {"--crash-segv"});
  ASSERT_TRUE(app.err_gets("[app] crash - auto-restarting (attempt 1 of 5)\n"));
  EXPECT_THAT(app.err(), HasSubstr("[app] crash: signal SIGSEGV\n"));
  const std::string restarted = "fixture: run pid=" + std::to_string(app.pid()) + " restart_count=1 window_start=";
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), restarted));
  EXPECT_THAT(read_text(fixture_log_path(K_APP)), HasSubstr(" crashed=1"));
  EXPECT_THAT(read_text(crash_path()), HasSubstr("=== crash === signum=11 pid=" + std::to_string(app.pid())));
  EXPECT_THAT(read_text(crash_path()), HasSubstr("--- recent activity ---"));
  EXPECT_THAT(read_text(sessions_path()), HasSubstr(" reason=crash: signal SIGSEGV\n"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

// A handler other code puts in place of the shell's is replaced again while
// the run lasts: the crash after it is the shell's (the default action would
// end the process with 139 and no restart), and the restarted run sees its
// handler come back as well. The first run's own log line may be lost with
// its crash.
TEST(ShellCrash, AReplacedCrashHandlerIsInstalledAgain) {
  SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL();
  FixtureProcess app(K_APP, {"--replace-crash-handler", "--crash-segv"});
  ASSERT_TRUE(app.err_gets("[app] crash - auto-restarting (attempt 1 of 5)\n"));
  EXPECT_THAT(read_text(crash_path()), HasSubstr("=== crash === signum=11 pid=" + std::to_string(app.pid())));
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "restart_count=1"));
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: crash handler restored"));
  EXPECT_THAT(read_text(fixture_log_path(K_APP)), Not(HasSubstr("still replaced")));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

TEST(ShellCrash, TheSixthCrashInTheWindowIsRefused) {
  SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL();
  const std::string now = std::to_string(std::time(nullptr));
  FixtureProcess app(K_APP, {"--crash-segv"},
                     {{"CONSOLE_APP_CRASH_RESTART_COUNT", "5"}, {"CONSOLE_APP_CRASH_RESTART_WINDOW_START", now}});
  EXPECT_EQ(app.wait_exit(), 139);
  EXPECT_THAT(app.err(), HasSubstr("[app] crash-loop detected - giving up (crash #6)\n"));
  EXPECT_THAT(app.err(), Not(HasSubstr("auto-restarting")));
}

TEST(ShellCrash, AWindowOlderThanSixtySecondsStartsAgain) {
  SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL();
  const std::string old = std::to_string(std::time(nullptr) - 61);
  FixtureProcess app(K_APP, {"--crash-segv"},
                     {{"CONSOLE_APP_CRASH_RESTART_COUNT", "5"}, {"CONSOLE_APP_CRASH_RESTART_WINDOW_START", old}});
  ASSERT_TRUE(app.err_gets("[app] crash - auto-restarting (attempt 1 of 5)\n"));
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "restart_count=1 window_start="));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

TEST(ShellCrash, AnUncaughtExceptionOnAWorkerRecordsACrashAndRestarts) {
  FixtureProcess app(K_APP, {"--throw-on-worker"});
  ASSERT_TRUE(app.err_gets("[console_app] crash: uncaught exception - fixture worker failure\n"));
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "restart_count=1"));
  EXPECT_THAT(app.err(), HasSubstr("auto-restarting (attempt 1 of 5 within 60s)"));
  const std::string crashes = read_text(crash_path());
  EXPECT_THAT(crashes, HasSubstr("=== crash === signum=0 pid=" + std::to_string(app.pid())));
  EXPECT_THAT(crashes, HasSubstr("\ndetail: fixture worker failure\n"));
  EXPECT_THAT(read_text(sessions_path()), HasSubstr(" reason=crash: uncaught exception - fixture worker failure\n"));
  EXPECT_THAT(read_text(fixture_log_path(K_APP)), HasSubstr("[ERROR]"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

std::string incidents_dir() { return fixture_records_dir(K_APP) + "/incidents"; }
std::vector<std::string> incident_reports() {
  std::vector<std::string> names;
  for (const std::string& path : fs_tools::list_dir_fs(incidents_dir(), "incident-*.txt")) {
    names.push_back(fs_tools::file_name(path));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both images of a crash and its restart log an error within seconds: the
// limit of one report per 30 s holds across the re-execution.
TEST(ShellCrash, OneIncidentReportForAnErrorBeforeAndAfterTheRestart) {
  SKIP_WHERE_THE_SANITIZER_TAKES_THE_SIGNAL();
  FixtureProcess app(K_APP, {"--log-error", "disk on fire", "--crash-segv"});
  ASSERT_TRUE(app.err_gets("[app] crash - auto-restarting (attempt 1 of 5)\n"));
  // The restarted run logs its error before it waits, also when the stop
  // signal has come first; its log line is flushed when it ends.
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(app.pid()) + " restart_count=1"));
  app.signal(SIGTERM);
  ASSERT_EQ(app.wait_exit(), 143);
  EXPECT_THAT(read_text(fixture_log_path(K_APP)), ContainsRegex("restart_count=1 .*fixture: disk on fire"));
  const std::vector<std::string> reports = incident_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(read_text(incidents_dir() + "/" + reports[0]), HasSubstr("\npid: " + std::to_string(app.pid()) + "\n"));
}

// A report already in the directory, as an earlier run left it, counts
// against the limit of the next run by the time in its name: one just
// written holds off the run's report (whose error comes well within 30 s of
// it), one 31 s old does not.
TEST(ShellRun, TheNewestReportOnDiskCountsAgainstTheIncidentLimit) {
  struct Case {
    std::chrono::milliseconds age;
    std::size_t reports_after;
  };
  const Case cases[] = {{std::chrono::seconds(0), 1}, {std::chrono::seconds(31), 2}};
  for (const Case& c : cases) {
    velmarch::remove_tree(incidents_dir());
    ASSERT_TRUE(velmarch::mkdir_recursive(incidents_dir(), 0755));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    write_text(incidents_dir() + "/incident-" + std::to_string((now - c.age).count()) + ".txt",
               "=== incident report ===\npid: 1\nts: 1\ntriggered by: [ERROR] earlier\n");
    FixtureProcess app(K_APP, {"--log-error", "disk on fire"});
    ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(app.pid())));
    ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: disk on fire"));
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(), 143);
    EXPECT_EQ(incident_reports().size(), c.reports_after) << c.age.count() << " ms";
    ::unlink(fixture_log_path(K_APP).c_str());
  }
}

TEST(ShellReboot, ReExecutesWithTheSameArgumentsPidAndOnlyItsOwnDescriptors) {
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  FixtureProcess app(K_APP, {"--request-reboot", "--listen-port", port});
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(app.pid()) + " restart_count=unset window_start=unset rebooted=1"));
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: listen port " + port, 2));
  const std::string log = read_text(fixture_log_path(K_APP));
  EXPECT_EQ(count_of(log, "fixture: listen port " + port + " bound"), 2u) << "the old socket was inherited";
  EXPECT_THAT(read_text(sessions_path()), HasSubstr(" reason=reboot: fixture switch\n"));
  const std::vector<std::string> records = split_lines(read_text(sessions_path()));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[2], HasSubstr(" pid=" + std::to_string(app.pid()) + " "));
  EXPECT_THAT(records[2], HasSubstr(" args=--request-reboot|--listen-port|" + port));

  std::map<std::string, int> opened;
  for (const std::string& target : descriptor_targets(app.pid())) ++opened[target];
  for (const std::string& file : {fixture_log_path(K_APP), sessions_path(), crash_path(), std::string("/tmp/fixture_app.lock")}) {
    EXPECT_EQ(opened[file], 1) << file;
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

class ControlTopicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(probe_.open());
    app_ = std::make_unique<FixtureProcess>(K_APP, std::vector<std::string>{"--log-error", "disk on fire"});
    ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(app_->pid())));
    ASSERT_TRUE(probe_.request_when_up(K_CONTROL_NODE, "status", {}).has_value());
  }
  std::vector<std::uint8_t> ask(const std::string& topic, const std::vector<std::uint8_t>& body) {
    const auto reply = probe_.request(K_CONTROL_NODE, topic, body);
    EXPECT_TRUE(reply.has_value()) << topic;
    return reply.value_or(std::vector<std::uint8_t>{});
  }
  std::vector<std::uint8_t> envelope(const std::map<std::string, std::string>& fields) {
    velmarch::bus::Envelope e;
    for (const auto& [k, v] : fields) e.fields[k] = v;
    return velmarch::bus::encode_envelope(e);
  }

  BusProbe probe_;
  std::unique_ptr<FixtureProcess> app_;
};

TEST_F(ControlTopicsTest, HistoriesStatusAndReasons) {
  const std::string status = text_of(ask("status", {}));
  EXPECT_THAT(status, StartsWith("fixture_app version 0.0.0-"));
  EXPECT_THAT(status, HasSubstr("\nmarlinvale version 1.0.0-dev.160-localtest\nLast 1 session record(s):\n  ["));
  EXPECT_THAT(status, HasSubstr("] START pid=" + std::to_string(app_->pid()) + " exe=" + fixture_path(K_APP) +
                                " user=root args=--log-error|disk\n"));  // read back, a blank ends a value

  const auto sessions = velmarch::SessionHistoryReply::parse(ask("session_history", velmarch::SessionHistoryRequest{}.build()));
  EXPECT_TRUE(sessions.ok);
  ASSERT_EQ(sessions.records.size(), 1u);
  EXPECT_TRUE(sessions.records[0].is_start);
  EXPECT_EQ(sessions.records[0].pid, app_->pid());

  const auto empty_body = velmarch::SessionHistoryReply::parse(ask("session_history", {}));
  EXPECT_FALSE(empty_body.ok);
  EXPECT_EQ(empty_body.error, "Envelope: truncated or malformed");

  const auto crashes = velmarch::CrashHistoryReply::parse(ask("crash_history", velmarch::CrashHistoryRequest{101, 0}.build()));
  EXPECT_TRUE(crashes.ok);
  EXPECT_TRUE(crashes.records.empty());

  const auto incident = velmarch::CrashIncidentReply::parse(ask("crash_incident", velmarch::CrashIncidentRequest{1, 2}.build()));
  EXPECT_TRUE(incident.ok);
  EXPECT_TRUE(incident.lines.empty());

  // The report is written by the logging thread while the run goes on; the
  // history may show it half written first.
  const std::string report = "pid=" + std::to_string(app_->pid()) + " ts=[0-9]+ level=ERROR message=\\[console_app\\] "
                             "fixture: disk on fire";
  std::string incidents;
  EXPECT_TRUE(eventually([&] {
    const auto body = velmarch::bus::decode_envelope(ask("incident_history", envelope({{"max_records", "0"}})));
    incidents = text_of(body.payload);
    const auto status = body.fields.find("status");
    return status != body.fields.end() && status->second == "ok" && ::testing::Value(incidents, ContainsRegex(report));
  })) << incidents;
  EXPECT_THAT(text_of(velmarch::bus::decode_envelope(ask("incident_history", envelope({}))).payload),
              ContainsRegex(report));

  const auto reasons = velmarch::bus::decode_envelope(ask("termination_reasons", {}));
  EXPECT_EQ(reasons.fields.at("status"), "ok");
  EXPECT_EQ(count_of(text_of(reasons.payload), "\x1F"), 5u);
  EXPECT_THAT(text_of(reasons.payload), StartsWith("normal\x1F" "Clean, expected shutdown - RunImpl() returned normally\n"));
}

TEST_F(ControlTopicsTest, SessionLogOfTheRunningSession) {
  const auto reply = velmarch::bus::decode_envelope(
      ask("session_log", envelope({{"pid", std::to_string(app_->pid())}})));
  EXPECT_EQ(reply.fields.at("status"), "ok");
  EXPECT_THAT(text_of(reply.payload), HasSubstr(run_line(app_->pid())));
  EXPECT_EQ(reply.fields.count("error"), 0u);

  const auto unknown = velmarch::bus::decode_envelope(ask("session_log", envelope({{"pid", "1"}})));
  EXPECT_EQ(unknown.fields.at("status"), "error");
  EXPECT_EQ(unknown.fields.at("error"), "session not found (pid 1)");
}

TEST_F(ControlTopicsTest, RebootAnswersBeforeTheProcessReExecutes) {
  const auto reply = velmarch::bus::decode_envelope(ask("reboot", envelope({{"reason", "tests"}})));
  EXPECT_EQ(reply.fields.at("status"), "ok");
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), run_line(app_->pid()), 2));
  EXPECT_THAT(read_text(fixture_log_path(K_APP)), HasSubstr("AppControl: reboot requested (bus command: tests)"));
  EXPECT_THAT(read_text(sessions_path()), HasSubstr(" reason=reboot: bus command: tests\n"));
  EXPECT_TRUE(app_->running());
}

TEST_F(ControlTopicsTest, CrashTestAbortsTheMainThreadAfterReplying) {
  const auto reply = velmarch::bus::decode_envelope(ask("crash_test", envelope({})));
  EXPECT_EQ(reply.fields.at("status"), "ok");
  ASSERT_TRUE(app_->err_gets("[app] crash: signal SIGABRT\n"));
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "restart_count=1"));
  EXPECT_THAT(read_text(sessions_path()), HasSubstr(" reason=crash: manual test - signal SIGABRT\n"));
  EXPECT_THAT(read_text(fixture_log_path(K_APP)),
              HasSubstr("AppControl: crash test requested (manual crash test (bus command)) - crashing via SIGABRT in 200ms"));

  const auto crashes = velmarch::CrashHistoryReply::parse(ask("crash_history", velmarch::CrashHistoryRequest{}.build()));
  ASSERT_TRUE(crashes.ok);
  ASSERT_EQ(crashes.records.size(), 1u);
  EXPECT_EQ(crashes.records[0].signum, SIGABRT);
  const auto activity = velmarch::CrashIncidentReply::parse(
      ask("crash_incident", velmarch::CrashIncidentRequest{crashes.records[0].pid, crashes.records[0].ts}.build()));
  EXPECT_TRUE(activity.ok);
  EXPECT_FALSE(activity.lines.empty());
}

}  // namespace
}  // namespace app_test
