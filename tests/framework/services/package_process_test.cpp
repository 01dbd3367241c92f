#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "framework/services/package_runtime.h"
#include "tests/framework/services/package_test_support.h"

namespace package_test {
namespace {

using std::chrono::milliseconds;
using velmarch::run_shell;
using velmarch::shell_word;
using std::chrono::seconds;
using std::chrono::steady_clock;

class PackageProcess : public PackageFixture {};

TEST_F(PackageProcess, UnknownNamesGiveTheOperationsText) {
  struct Case {
    const char* op;
    velmarch::PackageManagerReply reply;
    const char* error;
  };
  velmarch::PackageManagerService& s = service();
  const Case cases[] = {
      {"start", s.start("nope"), "start: \"nope\" is not installed"},
      {"stop", s.stop("nope"), "stop: \"nope\" is not installed"},
      {"restart", s.restart("nope"), "stop: \"nope\" is not installed"},
      {"set_launch_args", s.set_launch_args("nope", {"a"}), "set_launch_args: \"nope\" is not installed"},
      {"manifest", s.manifest("nope"), "manifest: \"nope\" is not installed"},
      {"uninstall", s.uninstall("nope"), "uninstall: \"nope\" is not installed"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.reply.ok) << c.op;
    EXPECT_EQ(c.reply.error, c.error) << c.op;
    EXPECT_TRUE(c.reply.data.is_null()) << c.op;
  }
  EXPECT_FALSE(exists(registry_path()));
}

TEST_F(PackageProcess, StartOfRunningPackageStartsNoSecondProcess) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  EXPECT_TRUE(service().start("demo").ok);
  EXPECT_EQ(starts("demo").size(), 1u);
  EXPECT_TRUE(alive(pid));
}

TEST_F(PackageProcess, StopMarksStoppedAndSupervisorLeavesItAlone) {
  use_manual_clock();
  ASSERT_TRUE(install("noteterm", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  ASSERT_TRUE(service().stop("demo").ok);
  // It ended on its SIGTERM, which a kill at once would not have let it note.
  EXPECT_TRUE(exists(record_ + "/demo.term." + std::to_string(pid)));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(status_of("demo"), "stopped");
  EXPECT_NE(registry_bytes().find("\"administratively_stopped\":true"), std::string::npos);
  wait_passes();
  EXPECT_EQ(starts("demo").size(), 1u);
  EXPECT_EQ(status_of("demo"), "stopped");
  ASSERT_TRUE(service().stop("demo").ok);  // not running: still fine
  EXPECT_EQ(service().list_installed().data.as_array().at(0).at("started_at").as_double(-1), 0);

  ASSERT_TRUE(service().start("demo").ok);
  EXPECT_EQ(wait_starts("demo", 2).size(), 2u);
  EXPECT_EQ(status_of("demo"), "running");
  EXPECT_NE(registry_bytes().find("\"administratively_stopped\":false"), std::string::npos);
}

// Out of the daemon's session and process group, a package gets no signal
// meant for the daemon's terminal.
TEST_F(PackageProcess, APackageRunsInASessionOfItsOwn) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
}

// What a package started ends with it: at a restart, a stop and an uninstall.
TEST_F(PackageProcess, StopRestartAndUninstallEndWhatThePackageStarted) {
  ASSERT_TRUE(install("forks", "demo", "1.0").ok);
  ASSERT_EQ(wait_children("demo", 1).size(), 1u);
  const auto none_alive = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (alive(children("demo").at(i))) return false;
    }
    return true;
  };
  for (std::size_t restarts = 1; restarts <= 2; ++restarts) {
    ASSERT_TRUE(service().restart("demo").ok);
    ASSERT_EQ(wait_children("demo", restarts + 1).size(), restarts + 1);
    EXPECT_TRUE(none_alive(restarts)) << "after restart " << restarts;
    EXPECT_TRUE(alive(children("demo").back()));
  }
  ASSERT_TRUE(service().stop("demo").ok);
  EXPECT_TRUE(none_alive(3));
  ASSERT_TRUE(service().start("demo").ok);
  ASSERT_EQ(wait_children("demo", 4).size(), 4u);
  ASSERT_TRUE(service().uninstall("demo").ok);
  EXPECT_TRUE(none_alive(4));
  EXPECT_EQ(live("demo"), 0u);
}

// A package that exited leaving a process in its group, one that ignores
// SIGTERM: that process is killed before the package is started again, and
// a stop kills the next one too.
TEST_F(PackageProcess, WhatAnExitedPackageLeftInItsGroupEndsBeforeItIsStartedAgain) {
  ASSERT_TRUE(install("forksexits", "demo", "1.0").ok);
  ASSERT_EQ(wait_starts("demo", 2).size(), 2u);
  std::vector<pid_t> left = wait_children("demo", 2);
  ASSERT_GE(left.size(), 2u);
  EXPECT_FALSE(alive(left[0]));
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("WARNING packages: package 'demo' (pid " +
                                                std::to_string(starts("demo").at(0).pid) +
                                                ") ended and left processes in its group; they were ended"));
  ASSERT_TRUE(service().stop("demo").ok);
  for (pid_t pid : children("demo")) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(PackageProcess, ListShowsNoPidAndStartTimeOnlyWhileRunning) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const double now = static_cast<double>(std::time(nullptr));
  velmarch::json::Value item = service().list_installed().data.as_array().at(0);
  EXPECT_NEAR(item.at("started_at").as_double(0), now, 5);
  const std::string dump = velmarch::json::Value(item).dump();
  const std::string started = std::to_string(static_cast<long long>(item.at("started_at").as_double(0)));
  EXPECT_EQ(dump, R"({"arch":"x86_64-linux","launch_args":[],"name":"demo","started_at":)" + started +
                      R"(,"status":"running","version":"1.0"})");
}

TEST_F(PackageProcess, LaunchArgsApplyFromTheNextRestart) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t first = wait_starts("demo", 1).at(0).pid;
  ASSERT_TRUE(service().set_launch_args("demo", {"one arg", "it's", ""}).ok);
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(starts("demo").size(), 1u);
  EXPECT_NE(registry_bytes().find(R"("launch_args":["one arg","it's",""])"), std::string::npos);

  ASSERT_TRUE(service().restart("demo").ok);
  std::vector<Start> s = wait_starts("demo", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(args_of("demo", s[1].pid), (std::vector<std::string>{"one arg", "it's", ""}));
  EXPECT_EQ(status_of("demo"), "running");

  ASSERT_TRUE(service().set_launch_args("demo", {}).ok);
  EXPECT_NE(registry_bytes().find(R"("launch_args":[])"), std::string::npos);
}

// The listing's text is made again whenever one of its fields changes,
// whoever changes it (an operation, the supervisor, a second install), and
// only then.
TEST_F(PackageProcess, TheListingTextFollowsEveryChangeAndIsKeptWhileNoneHappens) {
  velmarch::PackageManagerService& s = service();
  // The supervisor may change a field while the listing is read (it starts
  // a package installed without a wait): the text is checked against fields
  // that stayed the same across the read.
  const auto current = [&] {
    const auto made = [&] {
      std::string text;
      velmarch::append_package_list_json(s.list_snapshot(), text);
      return text;
    };
    std::shared_ptr<const std::string> listed;
    std::string before;
    std::string after;
    for (int tries = 0; tries < 100; ++tries) {
      before = made();
      listed = s.list_json();
      after = made();
      if (before == after) break;
    }
    EXPECT_EQ(before, after) << "the fields kept changing";
    EXPECT_EQ(*listed, after);
    return listed;
  };
  EXPECT_EQ(*current(), "[]");
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  ASSERT_EQ(wait_starts("demo", 1).size(), 1u);
  const std::shared_ptr<const std::string> running = current();
  EXPECT_NE(running->find("\"status\":\"running\""), std::string::npos) << *running;
  EXPECT_EQ(s.list_json(), running) << "nothing changed: the same text";

  const std::vector<std::function<void()>> changes = {
      [&] { ASSERT_TRUE(s.set_launch_args("demo", {"--mode", "fast"}).ok); },
      [&] { ASSERT_TRUE(install("good", "other", "1.0", false).ok); },
      [&] { ASSERT_TRUE(s.stop("demo").ok); },
      [&] { ASSERT_TRUE(s.start("demo").ok); },
      [&] {
        const pid_t now = wait_starts("demo", 2).at(1).pid;
        ASSERT_EQ(::kill(now, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return starts("demo").size() >= 3; }));
        ASSERT_TRUE(eventually([&] { return status_of("demo") == "running"; }));
      },
      [&] { ASSERT_TRUE(s.uninstall("other").ok); },
  };
  std::string before = *running;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    changes[i]();
    const std::shared_ptr<const std::string> after = current();
    if (i != 4) {  // a restart within one second may list the same start time
      EXPECT_NE(*after, before);
    }
    before = *after;
  }
  EXPECT_NE(before.find("\"launch_args\":[\"--mode\",\"fast\"]"), std::string::npos) << before;
  EXPECT_EQ(before.find("\"other\""), std::string::npos) << before;
}

TEST_F(PackageProcess, ManifestWithoutExecutableNeverStarts) {
  ASSERT_TRUE(install("noexec", "demo", "1.0", false).ok);
  velmarch::PackageManagerReply r = service().start("demo");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "start: manifest has no \"executable\" field");
  // A restart sets no stop mark: a failed start leaves the state it found.
  EXPECT_EQ(service().restart("demo").error, "start: manifest has no \"executable\" field");
  EXPECT_EQ(status_of("demo"), "down");
  EXPECT_NE(registry_bytes().find("\"administratively_stopped\":false"), std::string::npos);
  ASSERT_TRUE(service().stop("demo").ok);
  EXPECT_EQ(service().restart("demo").error, "start: manifest has no \"executable\" field");
  EXPECT_EQ(status_of("demo"), "stopped");
}

// A package that cannot start, whatever the damage, answers each start
// with the cause, lists it as its reason, and is told once in the log
// however often the supervisor tries again; a start that succeeds once
// the files are mended clears it.
// `text` with its first `from` replaced by `to`.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(PackageProcess, APackageThatCannotStartSaysWhy) {
  // The supervisor passes only when the test lets it: none comes between an
  // install and the stop that follows it.
  use_manual_clock();
  struct Case {
    const char* kind;
    std::function<void(const std::string& dir)> damage;
    std::string cause;  // after "start: ", with the program's path for {}
  };
  const auto truncate = [](const std::string& dir) { write_file(dir + "/bin/run", ""); };
  const auto no_exec_bit = [](const std::string& dir) { ASSERT_EQ(::chmod((dir + "/bin/run").c_str(), 0644), 0); };
  const auto garbage = [](const std::string& dir) { write_file(dir + "/bin/run", std::string("\x7f" "ELF\x01\x02", 6)); };
  const auto no_dir = [](const std::string& dir) { ASSERT_TRUE(run_shell("rm -rf " + shell_word(dir)).ok()); };
  const std::vector<Case> cases = {
      {"good", truncate, "{} is empty - the install is damaged"},
      {"good", no_exec_bit, "{} is not executable"},
      {"good", garbage, "couldn't run {}: Exec format error"},
      {"missingexec", [](const std::string&) {}, "{} is missing"},
      {"good", no_dir, "install directory {dir} is missing"},
  };
  std::vector<std::pair<std::string, std::string>> causes;  // name, cause
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "broken" + std::to_string(n++);
    SCOPED_TRACE(name + " " + c.cause);
    ASSERT_TRUE(install(c.kind, name, "1.0", false).ok);
    ASSERT_TRUE(service().stop(name).ok);
    const std::string dir = install_dir(name, "1.0");
    const std::string program = dir + (std::string(c.kind) == "missingexec" ? "/bin/absent" : "/bin/run");
    c.damage(dir);
    std::string cause = "start: " + c.cause;
    cause = replace_first(cause, "{dir}", dir);
    cause = replace_first(cause, "{}", program);

    EXPECT_EQ(service().start(name).error, cause);
    EXPECT_EQ(service().restart(name).error, cause);
    EXPECT_EQ(service().start(name).error, cause);
    causes.push_back({name, cause});
  }
  // Each is told once by the start that found it, and once by a daemon
  // started again whose supervisor keeps trying.
  std::string registry = registry_bytes();
  for (std::size_t at = registry.find("\"administratively_stopped\":true"); at != std::string::npos;
       at = registry.find("\"administratively_stopped\":true")) {
    registry.replace(at, 31, "\"administratively_stopped\":false");
  }
  for (int daemon = 0; daemon < 2; ++daemon) {
    SCOPED_TRACE(daemon);
    const std::string before = log_.text();
    if (daemon == 1) {
      write_file(registry_path(), registry);
      use_manual_clock();
      // The supervisor starts none whose install is still being checked.
      ASSERT_TRUE(eventually([&] { return service().installs_checked(); }));
      for (int i = 0; i < 3; ++i) {
        wait_passes();
        clock_.advance(std::chrono::seconds(10));
      }
      wait_passes();
    }
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& [name, cause] : causes) {
      velmarch::json::Value listed;
      for (const auto& item : list.data.as_array()) {
        if (item.at("name").as_string("") == name) listed = item;
      }
      EXPECT_EQ(listed.at("reason").as_string(""), cause) << name;
      EXPECT_EQ(listed.at("status").as_string(""), daemon == 0 ? "stopped" : "down") << name;
      const std::string line = "ERROR packages: package '" + name + "' cannot start: " + cause + "\n";
      const std::string logged = daemon == 0 ? log_.text() : log_.text().substr(before.size());
      const std::size_t first = logged.find(line);
      EXPECT_NE(first, std::string::npos) << logged;
      EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << logged;
      EXPECT_TRUE(starts(name).empty()) << name;
    }
  }
  // Mended, it starts and the reason is gone.
  ASSERT_TRUE(install("good", "broken0", "1.0").ok);
  EXPECT_EQ(wait_starts("broken0", 1).size(), 1u);
  const velmarch::PackageManagerReply list = service().list_installed();
  EXPECT_EQ(list.data.as_array().at(0).at("reason").as_string("none"), "none");
}

// The pass that finds a package ended starts it again at once when the
// supervisor has not started it before: its clock stands still here.
TEST_F(PackageProcess, ExitedPackageIsStartedAgainByThePassThatFindsItEnded) {
  use_manual_clock();
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !alive(pid); }));
  wait_passes();
  EXPECT_EQ(status_of("demo"), "running");
  std::vector<Start> s = wait_starts("demo", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].pid, pid);
}

// A package that ends is started again by the supervisor once 3 s have
// passed on its clock since its own last start of it, exactly 3 s
// included, and not before, however many passes find it ended.
TEST_F(PackageProcess, CrashingPackageRespawnsAtTheCooldown) {
  use_manual_clock();
  // The clock's time at the supervisor's last start of the package.
  std::atomic<velmarch::MonotonicClock::duration::rep> respawned{0};
  service().set_pass_start_hook([&](const std::string&) { respawned = clock_.now().time_since_epoch().count(); });
  const auto last_respawn = [&] {
    return velmarch::MonotonicClock::time_point(velmarch::MonotonicClock::duration(respawned.load()));
  };
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  // Kills the package's start number `start` and lets a whole pass find it.
  const auto crash = [&](std::size_t start) {
    const pid_t pid = wait_starts("demo", start).at(start - 1).pid;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !alive(pid); }));
    wait_passes();
  };
  // The install's start is not the supervisor's: the pass that finds it
  // ended starts it again at once.
  crash(1);
  EXPECT_EQ(status_of("demo"), "running");
  const auto first = last_respawn();
  crash(2);
  EXPECT_EQ(status_of("demo"), "down");
  pass_at(first + velmarch::K_PACKAGE_MANAGER_RESPAWN_COOLDOWN - milliseconds(1));
  EXPECT_EQ(status_of("demo"), "down");
  pass_at(first + velmarch::K_PACKAGE_MANAGER_RESPAWN_COOLDOWN);
  EXPECT_EQ(status_of("demo"), "running");
  EXPECT_EQ(last_respawn(), first + velmarch::K_PACKAGE_MANAGER_RESPAWN_COOLDOWN);
  // The cooldown counts from that start.
  crash(3);
  EXPECT_EQ(status_of("demo"), "down");
  EXPECT_EQ(starts("demo").size(), 3u);
  service().set_pass_start_hook(nullptr);
}

TEST_F(PackageProcess, StopKillsAPackageThatIgnoresSigterm) {
  ASSERT_TRUE(install("ignoreterm", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(service().stop("demo").ok);
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(2900));
  // Past the 3 s grace the kill follows; the ceiling only says stop does not
  // wait on for good, and is many times the margin a loaded machine needs.
  EXPECT_LT(took, seconds(30));
  EXPECT_FALSE(exists("/proc/" + std::to_string(pid)));  // killed and collected
}

// A package that exits at once is started again at every cooldown, so each
// new start of it shows a supervisor pass.
class PackageTakeOver : public PackageFixture {
 protected:
  void install_ticker() { ASSERT_TRUE(install("exits", "ticker", "1.0").ok); }

  // Waits until the supervisor has made passes since now: two more starts of
  // the ticker.
  void wait_for_passes() {
    const std::size_t seen = starts("ticker").size();
    ASSERT_GE(wait_starts("ticker", seen + 2, seconds(30)).size(), seen + 2);
  }

  velmarch::json::Value entry_of(const std::string& name) {
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& item : list.data.as_array()) {
      if (item.at("name").as_string("") == name) return item;
    }
    return {};
  }

  enum class End { kKill, kExit };

  // Runs `body` on a service over the store in a child process, as another
  // daemon whose packages are then no children of this process. The child
  // makes no supervisor pass (unless given a period); after `body` it dies by SIGKILL with the
  // service still in place, or (kExit) destroys it and exits as a daemon
  // stopped by SIGTERM does. This process must hold no service meanwhile.
  void in_daemon_process(End end, const std::function<void(velmarch::PackageManagerService&)>& body,
                         std::chrono::milliseconds supervise_poll = std::chrono::hours(1)) {
    ASSERT_EQ(service_, nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      {
        velmarch::PackageManagerService daemon(root_, supervise_poll);
        body(daemon);
        if (end == End::kKill) ::raise(SIGKILL);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (end == End::kKill) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
};

TEST_F(PackageTakeOver, ARestartTakesOverRunningPackagesAndKeepsStopMarks) {
  ASSERT_TRUE(install("good", "runner", "1.0").ok);
  ASSERT_TRUE(install("good", "idle", "1.0").ok);
  ASSERT_EQ(wait_starts("idle", 1).size(), 1u);
  ASSERT_TRUE(service().stop("idle").ok);
  ASSERT_TRUE(service().set_launch_args("runner", {"--kept"}).ok);
  install_ticker();
  const pid_t runner = wait_starts("runner", 1).at(0).pid;
  const double started_at = entry_of("runner").at("started_at").as_double(0);
  EXPECT_EQ(registry_bytes().find("pid"), std::string::npos);

  restart_service();
  EXPECT_EQ(status_of("runner"), "running");
  EXPECT_EQ(entry_of("runner").at("started_at").as_double(0), started_at);
  EXPECT_EQ(status_of("idle"), "stopped");
  wait_for_passes();
  EXPECT_EQ(starts("runner").size(), 1u);
  EXPECT_TRUE(alive(runner));
  EXPECT_EQ(starts("idle").size(), 1u);
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("INFO packages: package 'runner' (pid " + std::to_string(runner) +
                                                ") runs since before this start; taken over"));

  // Still watched: an exit is seen and the package started again, with the
  // arguments set before the restart.
  ::kill(runner, SIGKILL);
  const std::vector<Start> s = wait_starts("runner", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(args_of("runner", s[1].pid), std::vector<std::string>{"--kept"});
  EXPECT_EQ(live("runner"), 1u);
}

// After its daemon was killed, a package is no child of the next one, which
// watches it through /proc: its exit is seen (its status cannot be), it is
// started again, and a stop ends it.
TEST_F(PackageTakeOver, AProcessOfAKilledDaemonIsWatchedAndStopped) {
  in_daemon_process(End::kKill, [&](velmarch::PackageManagerService& daemon) {
    daemon.install(request("good", "demo", "1.0"));
    daemon.install(request("ignoreterm", "stubborn", "1.0"));
    daemon.install(request("exits", "ticker", "1.0"));
    daemon.install(request("forks", "family", "1.0"));
    wait_starts("demo", 1);
    wait_starts("stubborn", 1);
    wait_children("family", 1);
  });
  const pid_t demo = starts("demo").at(0).pid;
  const pid_t stubborn = starts("stubborn").at(0).pid;
  ASSERT_TRUE(alive(demo));
  EXPECT_EQ(status_of("demo"), "running");
  EXPECT_EQ(status_of("stubborn"), "running");
  wait_for_passes();
  EXPECT_EQ(starts("demo").size(), 1u);

  ::kill(demo, SIGKILL);
  const std::vector<Start> s = wait_starts("demo", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].pid, demo);
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("INFO packages: package 'demo' (pid " + std::to_string(demo) +
                                                ", started by an earlier daemon) has ended; its exit status is unknown"));

  const auto t0 = steady_clock::now();
  ASSERT_TRUE(service().stop("stubborn").ok);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(2900));  // SIGTERM ignored, then SIGKILL
  EXPECT_FALSE(alive(stubborn));
  EXPECT_EQ(status_of("stubborn"), "stopped");

  // A package that leads its group takes it along when it ends: killed, its
  // process is started again only once its child has ended; stopped, it
  // leaves nothing running.
  const pid_t family = starts("family").at(0).pid;
  ::kill(family, SIGKILL);
  ASSERT_EQ(wait_starts("family", 2).size(), 2u);
  EXPECT_FALSE(alive(children("family").at(0)));
  ASSERT_EQ(wait_children("family", 2).size(), 2u);
  ASSERT_TRUE(service().stop("family").ok);
  EXPECT_FALSE(alive(children("family").at(1)));
  EXPECT_EQ(live("family"), 0u);
}

// Each start of a supervisor pass is on disk before the next one begins: a
// daemon killed in the middle of a pass that starts many packages leaves
// every one it started to the next daemon, which takes each over and
// starts none a second time, and starts the others; its own passes write
// them all into the file.
TEST_F(PackageTakeOver, EveryStartOfADaemonKilledInAPassIsTakenOver) {
  constexpr int K_PACKAGES = 12;
  constexpr int K_STARTED = 6;
  const auto name = [](int i) { return "pkg" + std::to_string(10 + i); };
  for (int i = 0; i < K_PACKAGES; ++i) artifact("good", name(i), "1.0");
  in_daemon_process(End::kKill, [&](velmarch::PackageManagerService& daemon) {
    for (int i = 0; i < K_PACKAGES; ++i) daemon.install(request("good", name(i), "1.0", false));
  });
  in_daemon_process(
      End::kKill,
      [&](velmarch::PackageManagerService& daemon) {
        int started = 0;
        daemon.set_pass_start_hook([&](const std::string&) {
          if (++started == K_STARTED) ::raise(SIGKILL);
        });
        // Killed by the hook; a pass that came before the hook (it is due a
        // second after the daemon's start) is waited out.
        for (int i = 0; i < K_PACKAGES; ++i) wait_starts(name(i), 1, seconds(60));
      },
      seconds(1));
  install_ticker();
  std::size_t taken_over = 0;
  for (int i = 0; i < K_PACKAGES; ++i) {
    if (log_.text().find("INFO packages: package '" + name(i) + "' (pid") != std::string::npos) ++taken_over;
  }
  EXPECT_GE(taken_over, static_cast<std::size_t>(K_STARTED));
  for (int i = 0; i < K_PACKAGES; ++i) wait_starts(name(i), 1);
  wait_for_passes();
  const velmarch::RuntimeFile file = velmarch::decode_runtime(read_file(runtime_path()));
  for (int i = 0; i < K_PACKAGES; ++i) {
    SCOPED_TRACE(name(i));
    EXPECT_EQ(status_of(name(i)), "running");
    EXPECT_EQ(starts(name(i)).size(), 1u);
    EXPECT_EQ(live(name(i)), 1u);
    ASSERT_EQ(file.processes.count(name(i)), 1u);
    EXPECT_EQ(file.processes.at(name(i)).pid, starts(name(i)).at(0).pid);
  }
}

// A process is known by its pid and start time from the moment it is
// recorded, whatever it runs: a shell given a flag by the script's first
// line, or a program that replaced itself with another. A daemon killed or
// stopped right after restarting such a package leaves one copy of it,
// which the next daemon takes over.
TEST_F(PackageTakeOver, ARecordedProcessIsTakenOverWhateverItRuns) {
  install_ticker();
  service_.reset();
  struct Case {
    const char* kind;
    End end;
    const char* name;
  };
  const Case cases[] = {
      {"shellflag", End::kKill, "flag-killed"},
      {"shellflag", End::kExit, "flag-stopped"},
      {"execs", End::kKill, "exec-killed"},
      {"execs", End::kExit, "exec-stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_artifacts({c.kind}, c.name, "1.0");
    in_daemon_process(c.end, [&](velmarch::PackageManagerService& daemon) {
      daemon.install(request(c.kind, c.name, "1.0"));
      wait_starts(c.name, 1);
      daemon.restart(c.name);
      wait_starts(c.name, 2);
    });
    const std::vector<Start> before = starts(c.name);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(alive(before[1].pid));
    EXPECT_EQ(status_of(c.name), "running");
    wait_for_passes();
    EXPECT_EQ(starts(c.name).size(), 2u);
    EXPECT_EQ(live(c.name), 1u);
    EXPECT_TRUE(alive(before[1].pid));
    EXPECT_THAT(log_.text(), ::testing::HasSubstr("package '" + std::string(c.name) + "' (pid " +
                                                  std::to_string(before[1].pid) + ") runs since before this start"));
    service_.reset();
  }
}

// A daemon killed while a restart waits for the old process to end leaves
// no stop mark: the next one finds the package wanted running and takes the
// old process over.
TEST_F(PackageTakeOver, ARestartCutShortByAKillLeavesThePackageRunning) {
  install_ticker();
  service_.reset();
  build_artifacts({"ignoreterm"}, "demo", "1.0");
  in_daemon_process(End::kKill, [&](velmarch::PackageManagerService& daemon) {
    daemon.install(request("ignoreterm", "demo", "1.0"));
    const pid_t old = wait_starts("demo", 1).at(0).pid;
    std::thread([&] { daemon.restart("demo"); }).detach();
    // It ignores SIGTERM, so the restart waits out its grace period.
    eventually([&] { return exists(record_ + "/demo.term." + std::to_string(old)); }, seconds(30));
  });
  const std::vector<Start> s = starts("demo");
  ASSERT_EQ(s.size(), 1u);
  ASSERT_TRUE(exists(record_ + "/demo.term." + std::to_string(s[0].pid)));
  ASSERT_TRUE(alive(s[0].pid)) << "the restart was not cut short";
  EXPECT_EQ(registry_bytes().find("\"administratively_stopped\":true"), std::string::npos);

  EXPECT_EQ(status_of("demo"), "running");
  wait_for_passes();
  EXPECT_EQ(starts("demo").size(), 1u);
  EXPECT_TRUE(alive(s[0].pid));
  EXPECT_EQ(status_of("demo"), "running");
}

// A runtime record is taken over only while it names the very process it
// recorded; any other process under its pid is neither taken nor signalled.
TEST_F(PackageTakeOver, RecordsThatNoLongerNameTheirProcessAreNotTakenOver) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t real = wait_starts("demo", 1).at(0).pid;
  const velmarch::RuntimeFile recorded = velmarch::read_runtime_file(runtime_path());
  ASSERT_EQ(recorded.processes.count("demo"), 1u);
  service_.reset();
  ::kill(real, SIGKILL);
  ::waitpid(real, nullptr, 0);

  velmarch::ChildLaunch sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"sleep", "600"};
  sleeper.env = velmarch::environment_without({});
  const pid_t stranger = velmarch::spawn_child(sleeper);
  ASSERT_GT(stranger, 0);
  const std::uint64_t stranger_start = velmarch::process_start_time(stranger).value_or(0);

  struct Case {
    const char* what;
    std::function<void(velmarch::RuntimeFile&, velmarch::PackageProcess&)> edit;
  };
  const std::vector<Case> cases = {
      {"ended process", [](velmarch::RuntimeFile&, velmarch::PackageProcess&) {}},
      {"another start time",
       [&](velmarch::RuntimeFile&, velmarch::PackageProcess& p) {
         p.pid = stranger;
         p.start_time = stranger_start + 1;
       }},
      {"another boot",
       [&](velmarch::RuntimeFile& f, velmarch::PackageProcess& p) {
         p.pid = stranger;
         p.start_time = stranger_start;
         f.boot_id = "0-other-boot";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmarch::RuntimeFile file = recorded;
    c.edit(file, file.processes["demo"]);
    ASSERT_EQ(velmarch::write_runtime_file(runtime_path(), file), velmarch::Status());
    const std::size_t before = starts("demo").size();
    restart_service();
    EXPECT_EQ(status_of("demo"), "down");
    EXPECT_EQ(wait_starts("demo", before + 1).size(), before + 1);
    EXPECT_TRUE(alive(stranger));
    // The start that noted itself holds the lock until its record is saved.
    EXPECT_EQ(status_of("demo"), "running");
    const velmarch::PackageProcesses saved = velmarch::read_runtime_file(runtime_path()).processes;
    EXPECT_EQ(saved.count("demo") == 1 ? saved.at("demo").pid : -1, starts("demo").back().pid);
    service_.reset();
    ::kill(starts("demo").back().pid, SIGKILL);
    ::waitpid(starts("demo").back().pid, nullptr, 0);
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(PackageProcess, LoadedRegistryStartsOnlyUnstoppedEntries) {
  ASSERT_EQ(::mkdir((dir_ + "/daemon").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  write_file(registry_path(), "[{\"name\":\"x\",\"administratively_stopped\":true},{\"name\":\"y\"}]");
  EXPECT_EQ(status_of("x"), "stopped");
  EXPECT_EQ(status_of("y"), "down");
  EXPECT_EQ(service().manifest("y").data.is_null(), true);
  EXPECT_TRUE(service().manifest("y").ok);
}

TEST_F(PackageProcess, MissingRegistryListsEmptyAndFirstChangeCreatesIt) {
  EXPECT_EQ(service().list_installed().data.dump(), "[]");
  EXPECT_TRUE(exists(root_ + "/store"));
  EXPECT_FALSE(exists(registry_path()));
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  EXPECT_TRUE(exists(registry_path()));
}

// Operations from several threads while the supervisor runs: each completes,
// and the end state is the last one asked for.
TEST_F(PackageProcess, ConcurrentOperations) {
  ASSERT_TRUE(install("good", "a", "1.0").ok);
  ASSERT_TRUE(install("good", "b", "1.0").ok);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = t % 2 ? "a" : "b";
      for (int i = 0; i < 6; ++i) {
        if (!service().restart(name).ok) ++failures;
        if (!service().set_launch_args(name, {std::to_string(i)}).ok) ++failures;
        if (!service().list_installed().ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(status_of("a"), "running");
  EXPECT_EQ(status_of("b"), "running");
  // Exactly one process of each is alive once the last one has recorded itself.
  for (const char* name : {"a", "b"}) {
    auto live = [&] {
      int n = 0;
      for (const Start& s : starts(name)) n += alive(s.pid) ? 1 : 0;
      return n;
    };
    eventually([&] { return live() >= 1; }, seconds(3));
    EXPECT_EQ(live(), 1) << name;
  }
}

}  // namespace
}  // namespace package_test
