// The test scripts' background jobs (tools/tree-lib.sh) end with their whole
// process group when the script fails or is stopped, under dash and bash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "framework/system/files.h"
#include "framework/system/process.h"
#include "tests/support/eventually.h"

namespace {

namespace fs = std::filesystem;

// Live `sleep SECONDS` processes; with `signal` > 0, each is sent it.
int sleeps_of(const std::string& seconds, int signal = 0) {
  const std::string wanted = std::string("sleep") + '\0' + seconds + '\0';
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the reads: it is not counted.
    const velmarch::Result<std::string> cmdline = velmarch::read_file(entry.path() / "cmdline", 4096);
    if (!cmdline.ok() || *cmdline != wanted) continue;
    const velmarch::Result<std::string> stat_text = velmarch::read_file(entry.path() / "stat", 4096);
    if (!stat_text.ok()) continue;
    std::istringstream stat(*stat_text);
    std::string field, state;
    stat >> field >> field >> state;  // pid, (comm), state
    if (state == "Z") continue;
    ++count;
    if (signal > 0) kill(std::stoi(pid), signal);
  }
  return count;
}

struct Case {
  const char* shell;
  bool stop_by_signal;  // else the foreground command fails
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.shell << (c.stop_by_signal ? " stopped" : " failed"); }

class TreeLibTest : public ::testing::TestWithParam<Case> {};

TEST_P(TreeLibTest, AFailureOrAStopEndsEveryBackgroundGroup) {
  const Case c = GetParam();
  const auto shell = velmarch::find_program(c.shell);
  if (!shell) GTEST_SKIP() << c.shell << " is not installed";
  const fs::path dir = fs::temp_directory_path() / ("tree-lib-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A sleep of a length no other process uses marks the jobs' processes; one
  // of them ignores SIGTERM, so only the SIGKILL after the grace ends it.
  const std::string marker = "1000." + std::to_string(getpid());
  const std::string started = (dir / "started").string();
  const std::string foreground = c.stop_by_signal ? "sleep " + marker : "false";
  const std::string script =
      ". ./tools/tree-lib.sh\n"
      "trap stop_backgrounds EXIT\n"
      "trap 'exit 143' TERM\n"
      "start_background " + (dir / "bg.log").string() +
      " 'sleep " + marker + " & sh -c \"trap \\\"\\\" TERM; sleep " + marker + "\" & touch " + started +
      "; wait' 19\n"
      "until [ -e " + started + " ]; do sleep 0.05; done\n"
      "run_in_group '" + foreground + "'\n";
  velmarch::ChildLaunch launch;
  launch.program = *shell;
  launch.args = {c.shell, "-eu", "-c", script};
  launch.env = velmarch::environment_without({});
  launch.working_dir = std::getenv("VM_SOURCE_DIR");
  launch.new_session = true;
  const std::string log = (dir / "script.log").string();
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  launch.stdout_fd = log_fd;
  launch.stderr_fd = log_fd;
  const pid_t pid = velmarch::spawn_child(launch);
  close(log_fd);
  ASSERT_GT(pid, 0);
  // A failing case leaves nothing running either.
  struct Cleanup {
    pid_t pid;
    std::string marker;
    ~Cleanup() {
      kill(-pid, SIGKILL);
      sleeps_of(marker, SIGKILL);
    }
  } cleanup{pid, marker};

  if (c.stop_by_signal) {
    ASSERT_TRUE(test_support::eventually([&] { return sleeps_of(marker) == 3; }))
        << "running: " << sleeps_of(marker);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
  }
  int status = -1;
  ASSERT_TRUE(test_support::eventually([&] {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) return false;
    status = velmarch::decode_wait_status(raw);
    return true;
  }));
  std::ifstream script_log(log);
  const std::string output{std::istreambuf_iterator<char>(script_log), {}};
  SCOPED_TRACE("the script's output: " + output);
  if (c.stop_by_signal) {
    EXPECT_EQ(status, 143);
  } else {
    EXPECT_EQ(status, 1);
  }
  EXPECT_TRUE(fs::exists(started)) << "the background job never ran";
  EXPECT_EQ(sleeps_of(marker), 0);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Shells, TreeLibTest,
                         ::testing::Values(Case{"dash", true}, Case{"dash", false}, Case{"bash", true},
                                           Case{"bash", false}),
                         [](const auto& info) {
                           return std::string(info.param.shell) + (info.param.stop_by_signal ? "Stopped" : "Failed");
                         });

}  // namespace
