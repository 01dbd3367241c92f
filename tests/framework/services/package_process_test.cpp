#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/framework/services/package_test_support.h"

namespace package_test {
namespace {

using std::chrono::milliseconds;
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
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(service().stop("demo").ok);
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(status_of("demo"), "stopped");
  EXPECT_NE(registry_bytes().find("\"administratively_stopped\":true"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(2500));  // two supervisor passes
  EXPECT_EQ(starts("demo").size(), 1u);
  ASSERT_TRUE(service().stop("demo").ok);  // not running: still fine
  EXPECT_EQ(service().list_installed().data.as_array().at(0).at("started_at").as_double(-1), 0);

  ASSERT_TRUE(service().start("demo").ok);
  EXPECT_EQ(wait_starts("demo", 2).size(), 2u);
  EXPECT_EQ(status_of("demo"), "running");
  EXPECT_NE(registry_bytes().find("\"administratively_stopped\":false"), std::string::npos);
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

TEST_F(PackageProcess, ManifestWithoutExecutableNeverStarts) {
  ASSERT_TRUE(install("noexec", "demo", "1.0", false).ok);
  velmarch::PackageManagerReply r = service().start("demo");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "start: manifest has no \"executable\" field");
  EXPECT_EQ(service().restart("demo").error, "start: manifest has no \"executable\" field");
  EXPECT_EQ(status_of("demo"), "stopped");  // the restart's stop kept its mark
}

TEST_F(PackageProcess, MissingExecutableStartsAndShowsRunning) {
  ASSERT_TRUE(install("missingexec", "demo", "1.0").ok);
  EXPECT_EQ(status_of("demo"), "running");
  EXPECT_TRUE(wait_until([&] { return status_of("demo") == "down"; }, seconds(3)) ||
              status_of("demo") == "running");
}

TEST_F(PackageProcess, ExitedPackageIsStartedAgainWithinAboutASecond) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::vector<Start> s = wait_starts("demo", 2, seconds(3));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].pid, pid);
  EXPECT_LT(s[1].time_s - s[0].time_s, 3.0);
}

// A package that exits at once is started again about every 3 s, not every pass.
TEST_F(PackageProcess, CrashingPackageRespawnsAtTheCooldown) {
  ASSERT_TRUE(install("exits", "demo", "1.0").ok);
  std::vector<Start> s = wait_starts("demo", 4, seconds(20));
  ASSERT_GE(s.size(), 4u);
  // The install's own start is not counted: the first pass restarts at once.
  EXPECT_LT(s[1].time_s - s[0].time_s, 2.8);
  for (std::size_t i = 2; i < 4; ++i) {
    const double gap = s[i].time_s - s[i - 1].time_s;
    EXPECT_GE(gap, 2.5) << i;
    EXPECT_LE(gap, 6.0) << i;
  }
}

TEST_F(PackageProcess, StopKillsAPackageThatIgnoresSigterm) {
  ASSERT_TRUE(install("ignoreterm", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(service().stop("demo").ok);
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, seconds(6));
  EXPECT_FALSE(exists("/proc/" + std::to_string(pid)));  // killed and collected
}

TEST_F(PackageProcess, DaemonRestartKeepsStopMarksAndStartsTheRestOnce) {
  ASSERT_TRUE(install("good", "runner", "1.0").ok);
  ASSERT_TRUE(install("good", "idle", "1.0").ok);
  ASSERT_EQ(wait_starts("idle", 1).size(), 1u);
  ASSERT_TRUE(service().stop("idle").ok);
  ASSERT_TRUE(service().set_launch_args("runner", {"--kept"}).ok);
  const pid_t old_runner = wait_starts("runner", 1).at(0).pid;

  restart_service();
  EXPECT_EQ(status_of("runner"), "down");  // its old process is not known
  EXPECT_EQ(status_of("idle"), "stopped");
  std::vector<Start> s = wait_starts("runner", 2, seconds(3));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].pid, old_runner);
  EXPECT_TRUE(alive(old_runner));
  EXPECT_EQ(args_of("runner", s[1].pid), std::vector<std::string>{"--kept"});
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(starts("runner").size(), 2u);
  EXPECT_EQ(starts("idle").size(), 1u);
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
    wait_until([&] { return live() >= 1; }, seconds(3));
    EXPECT_EQ(live(), 1) << name;
  }
}

}  // namespace
}  // namespace package_test
