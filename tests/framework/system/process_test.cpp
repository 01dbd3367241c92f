// Child processes against real programs: runs under a deadline, an output
// cap and a hang-up, the ending of whole process groups, and the children
// another thread ends.
#include "framework/system/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/system/files.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace velmarch {
namespace {

// True once `pid` has ended: gone, or a zombie that its new parent has not
// collected yet.
bool gone(pid_t pid) {
  const Result<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  const std::size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// A shell leading a group of its own whose background child ignores SIGTERM
// and SIGHUP; the child's pid is the first line of its output, `then` what
// the shell does next.
ChildLaunch group_with_stubborn_child(const std::string& then) {
  ChildLaunch launch = shell_launch("(trap '' TERM HUP; exec sleep 100) & echo $!; " + then);
  launch.new_session = true;
  return launch;
}

pid_t first_line_pid(const std::string& output) { return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n')))); }

// The child has executed its program by the time spawn_child returns, and the
// caller's signal mask is as before; a program that cannot be executed
// shows as a child that ends with the failure status.
TEST(ChildStart, ReturnsOnceTheChildHasExecutedItsProgram) {
  if (!K_SPAWN_SHARES_MEMORY) GTEST_SKIP() << "this build forks a copy, which may return before the exec";
  const std::filesystem::path program = std::filesystem::canonical("/bin/sleep");
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  for (int i = 0; i < 20; ++i) {
    ChildLaunch launch;
    launch.program = "/bin/sleep";
    launch.args = {"sleep", "600"};
    launch.env = environment_without({});
    const pid_t pid = spawn_child(launch);
    ASSERT_GT(pid, 0);
    std::error_code error;
    const std::filesystem::path image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    ::kill(pid, SIGKILL);
    wait_child(pid);
    ASSERT_EQ(image, program) << "start " << i;
  }
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int sig : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1}) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
  }

  ChildLaunch missing;
  missing.program = "/nonexistent/program";
  missing.args = {"program"};
  const pid_t pid = spawn_child(missing);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_child(pid), K_CHILD_FAILURE_STATUS);
}

TEST(Run, CapturesOutputAndErrorAndTellsHowTheChildEnded) {
  struct Case {
    const char* command;
    bool capture_error;
    std::string output;
    int exit_status;
    int signal;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", true, "out\nerr\n", 3, 0},
      {"echo out; echo err >&2", false, "out\n", 0, 0},
      {"kill -9 $$", false, "", -1, SIGKILL},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.capture_output = true;
    options.capture_error = c.capture_error;
    ChildLaunch launch = shell_launch(c.command);
    const UniqueFd null_fd = open_cloexec("/dev/null", O_WRONLY);
    if (!c.capture_error) launch.stderr_fd = null_fd.get();
    const RunResult r = run(launch, options);
    EXPECT_EQ(r.failure, RunResult::Failure::kNone) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.command;
    EXPECT_EQ(r.signal, c.signal) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
  }
  ChildLaunch missing;
  missing.program = "/nonexistent/program";
  missing.args = {missing.program};
  const RunResult r = run(missing);
  EXPECT_EQ(r.failure, RunResult::Failure::kExec);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(r.status(), K_CHILD_FAILURE_STATUS);
}

// A child that never ends is killed at its deadline, with its whole group.
TEST(Run, TheDeadlineKillsAHangingChildAndItsGroup) {
  RunOptions options;
  options.capture_output = true;
  options.time_limit = std::chrono::milliseconds(300);
  const RunResult r = run(group_with_stubborn_child("wait"), options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  const pid_t stubborn = first_line_pid(r.output);
  EXPECT_TRUE(test_support::eventually([&] { return gone(stubborn); })) << stubborn;
}

// What comes beyond the cap is dropped, or with kill_at_cap ends the child:
// `yes` never stops writing, so only the cap ends it.
TEST(Run, TheOutputCapHolds) {
  RunOptions options;
  options.capture_output = true;
  options.output_cap = 1000;
  const RunResult drained = run(shell_launch("head -c 100000 /dev/zero"), options);
  EXPECT_EQ(drained.output, std::string(1000, '\0'));
  EXPECT_TRUE(drained.truncated);
  EXPECT_EQ(drained.exit_status, 0);

  options.kill_at_cap = true;
  ChildLaunch endless = shell_launch("exec yes");
  endless.new_session = true;
  const RunResult killed = run(endless, options);
  EXPECT_EQ(killed.output.size(), 1000u);
  EXPECT_TRUE(killed.truncated);
  EXPECT_EQ(killed.signal, SIGKILL);
}

// With keep_last the end of the output is kept; a copy descriptor gets all
// of it, standard error included, as it came.
TEST(Run, KeepsTheLastOutputAndCopiesAllOfIt) {
  const test_support::TempDir dir;
  const UniqueFd copy = open_cloexec(dir.path("copy"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(copy.get(), 0);
  RunOptions options;
  options.capture_output = true;
  options.capture_error = true;
  options.output_cap = 20;
  options.keep_last = true;
  options.copy_fd = copy.get();
  const RunResult r = run(shell_launch("seq 1 20000; echo the end >&2"), options);
  std::string all;
  for (int i = 1; i <= 20000; ++i) all += std::to_string(i) + "\n";
  all += "the end\n";
  EXPECT_EQ(r.output, all.substr(all.size() - 20));
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(dir.path("copy"), 1 << 20).value_or(""), all);

  // Under the cap nothing is dropped.
  options.output_cap = 100;
  const RunResult whole = run(shell_launch("echo short"), options);
  EXPECT_EQ(whole.output, "short\n");
  EXPECT_FALSE(whole.truncated);
}

// The shell ends while its background child still holds the output open:
// the run ends with the shell, and what it left in its group is killed.
TEST(Run, EndsWithTheChildAndKillsWhatItLeft) {
  RunOptions options;
  options.capture_output = true;
  options.end_with_child = true;
  options.kill_group_at_end = true;
  const RunResult r = run(group_with_stubborn_child("echo done"), options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.timed_out);
  const pid_t stubborn = first_line_pid(r.output);
  EXPECT_EQ(r.output, std::to_string(stubborn) + "\ndone\n");
  EXPECT_TRUE(test_support::eventually([&] { return gone(stubborn); })) << stubborn;
}

// A process killed while it runs a child: the run's child ends with it, in
// the process's session or one of its own; a child only started outlives it,
// and so does one that the run's child waits for in turn, unless the run's
// child kills its group on the parent-death signal it asked for.
TEST(Run, TheChildOfARunEndsWithTheProcessAndAStartedOneOutlivesIt) {
  struct Case {
    const char* what;
    bool through_run;
    bool new_session;
    bool grandchild;  // the pid noted is that of a program the run's child waits for
    bool guarded;     // the run's child kills its group on SIGTERM, its parent-death signal
    bool ends;
  };
  const Case cases[] = {
      {"run", true, false, false, false, true},
      {"run in a session of its own", true, true, false, false, true},
      {"spawn_child in a session of its own", false, true, false, false, false},
      {"a child of the child of a run", true, true, true, false, false},
      {"a child of the child of a run that guards its group", true, true, true, true, true},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string noted = dir.path(std::string(c.what) + ".pid");
    // A grandchild's command stands in double quotes: its pid is its own.
    const std::string pid = c.grandchild ? "\\$\\$" : "$$";
    const std::string note_and_sleep =
        "echo " + pid + " > '" + noted + ".part' && mv '" + noted + ".part' '" + noted + "' && exec sleep 100";
    std::string command = note_and_sleep;
    if (c.grandchild) command = "sh -c \"" + note_and_sleep + "\"; echo ended";
    if (c.guarded) command = group_guard_command("sh -c \"" + note_and_sleep + "\"");
    ChildLaunch launch = shell_launch(command);
    launch.new_session = c.new_session;
    RunOptions options;
    if (c.guarded) options.parent_death_signal = SIGTERM;
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      if (c.through_run) run(launch, options);
      if (!c.through_run && spawn_child(launch) > 0) ::pause();
      ::_exit(0);
    }
    const bool started = test_support::eventually([&] { return read_file(noted, 64).ok(); });
    ::kill(runner, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(started);
    const pid_t child = static_cast<pid_t>(std::stol(*read_file(noted, 64)));
    if (c.ends) {
      EXPECT_TRUE(test_support::eventually([&] { return gone(child); })) << child;
    } else {
      EXPECT_FALSE(gone(child));
      ::kill(child, SIGKILL);
    }
  }
}

TEST(Run, APeerThatHungUpEndsTheRun) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const UniqueFd ours(sockets[0]);
  ::close(sockets[1]);
  RunOptions options;
  options.capture_output = true;
  options.hangup_fd = ours.get();
  ChildLaunch launch = shell_launch("exec sleep 100");
  launch.new_session = true;
  const RunResult r = run(launch, options);
  EXPECT_TRUE(r.hung_up);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ChildGroups, EndRunningChildrenAndAfterAnAbortStartNoMore) {
  test_support::TempDir dir;
  const std::string started = dir.path("started");
  ChildGroups groups;
  RunOptions options;
  options.groups = &groups;
  ChildLaunch launch = shell_launch("touch '" + started + "'; exec sleep 100");
  launch.new_session = true;
  RunResult running;
  std::thread runner([&] { running = run(launch, options); });
  ASSERT_TRUE(test_support::eventually([&] { return ::access(started.c_str(), F_OK) == 0; }));
  groups.kill_running();
  runner.join();
  EXPECT_EQ(running.signal, SIGKILL);
  EXPECT_FALSE(groups.aborted());

  groups.abort_all();
  EXPECT_TRUE(groups.aborted());
  ASSERT_EQ(::unlink(started.c_str()), 0);
  const RunResult late = run(launch, options);
  EXPECT_EQ(late.failure, RunResult::Failure::kFork);
  EXPECT_EQ(late.error, ECANCELED);
  EXPECT_NE(::access(started.c_str(), F_OK), 0) << "a child ran after the abort";
}

TEST(EndChild, EndsAGroupWhoseChildIgnoresTheFirstSignal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_fds[0]);
  ChildLaunch launch = group_with_stubborn_child("wait");
  launch.stdout_fd = pipe_fds[1];
  const pid_t leader = spawn_child(launch);
  ::close(pipe_fds[1]);
  ASSERT_GT(leader, 0);
  std::string line;
  char c = 0;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t stubborn = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(end_child(leader, SIGTERM, std::chrono::milliseconds(200), true), 128 + SIGTERM);
  EXPECT_TRUE(test_support::eventually([&] { return gone(stubborn); })) << stubborn;

  // Alone, a process that ignores the first signal gets SIGKILL after the grace.
  ChildLaunch alone = shell_launch("trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UniqueFd ready(pipe_fds[0]);
  alone.stdout_fd = pipe_fds[1];
  const pid_t pid = spawn_child(alone);
  ::close(pipe_fds[1]);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::read(ready.get(), &c, 1), 1);
  EXPECT_EQ(end_child(pid, SIGTERM, std::chrono::milliseconds(200), false), 128 + SIGKILL);
}

}  // namespace
}  // namespace velmarch
