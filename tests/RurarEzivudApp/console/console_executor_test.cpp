// The one-shot command runner against real shell commands.
#include "RurarEzivudApp/console/console_executor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/test_process.h"

namespace {

using rurarezivud::ConsoleExecResult;
using rurarezivud::ConsoleExecutor;
using namespace std::chrono_literals;

const std::string K_NOTE = "\n[...output truncated at 1 MiB...]";

using test_support::eventually;
using test_support::process_gone;

struct Timed {
  ConsoleExecResult result;
  std::chrono::steady_clock::duration took;
};

Timed timed_exec(const std::string& command, int timeout_seconds) {
  const auto start = std::chrono::steady_clock::now();
  ConsoleExecResult r = ConsoleExecutor::exec(command, timeout_seconds);
  return {r, std::chrono::steady_clock::now() - start};
}

TEST(ConsoleExecutor, ExitStatusAndInterleavedOutput) {
  struct Case {
    std::string command;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"echo hi; echo err >&2; exit 3", 3, "hi\nerr\n"},
      {"true", 0, ""},
      {"printf 'a'; printf 'b' >&2; printf 'c'", 0, "abc"},
      {"kill -KILL $$", -1, ""},
      {"exit 255", 255, ""},
  };
  for (const Case& c : cases) {
    ConsoleExecResult r = ConsoleExecutor::exec(c.command, 10);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
  }
  ConsoleExecResult missing = ConsoleExecutor::exec("no_such_command_xyz", 10);
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.output.find("not found"), std::string::npos) << missing.output;
}

TEST(ConsoleExecutor, TimeOutKillsTheWholeProcessGroup) {
  Timed t = timed_exec("sleep 100 & echo $!; sleep 100", 1);
  EXPECT_TRUE(t.result.timed_out);
  EXPECT_EQ(t.result.exit_code, -1);
  EXPECT_GE(t.took, 900ms);
  // Ceilings of these time-outs: many times the one second, so that a loaded
  // machine stays below, and far below the 100 s the commands would run.
  EXPECT_LT(t.took, 30s);
  pid_t background = std::atoi(t.result.output.c_str());
  ASSERT_GT(background, 0) << t.result.output;
  EXPECT_TRUE(eventually([&] { return process_gone(background); }, 30s)) << "the background sleep outlived the time-out";
}

TEST(ConsoleExecutor, ClosedOutputStillEndsAtTheDeadline) {
  Timed t = timed_exec("echo before; exec >&- 2>&-; sleep 100", 1);
  EXPECT_TRUE(t.result.timed_out);
  EXPECT_EQ(t.result.exit_code, -1);
  EXPECT_EQ(t.result.output, "before\n");
  EXPECT_LT(t.took, 30s);
}

TEST(ConsoleExecutor, EndlessOutputStillEndsAtTheDeadline) {
  Timed t = timed_exec("yes", 1);
  EXPECT_TRUE(t.result.timed_out);
  EXPECT_LT(t.took, 30s);
  // How much `yes` writes in a second depends on the machine's load; the
  // output never grows past the cap and its note.
  EXPECT_FALSE(t.result.output.empty());
  EXPECT_LE(t.result.output.size(), ConsoleExecutor::K_OUTPUT_CAP + K_NOTE.size());
}

TEST(ConsoleExecutor, OutputCapAndItsNote) {
  struct Case {
    std::string command;
    std::size_t kept;
    bool note;
  };
  const Case cases[] = {
      {"head -c 2097152 /dev/zero | tr '\\0' a", 1048576, true},
      {"head -c 1048576 /dev/zero | tr '\\0' a", 1048576, false},
      {"head -c 1048577 /dev/zero | tr '\\0' a", 1048576, true},
      {"head -c 1048575 /dev/zero | tr '\\0' a", 1048575, false},
  };
  for (const Case& c : cases) {
    ConsoleExecResult r = ConsoleExecutor::exec(c.command, 20);
    EXPECT_EQ(r.exit_code, 0) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
    ASSERT_EQ(r.output.size(), c.kept + (c.note ? K_NOTE.size() : 0)) << c.command;
    EXPECT_EQ(r.output.substr(0, c.kept), std::string(c.kept, 'a')) << c.command;
    EXPECT_EQ(r.output.substr(c.kept), c.note ? K_NOTE : "") << c.command;
  }
}

TEST(ConsoleExecutor, StandardInputIsDevNull) {
  // A cat waiting on an open input would run into the two-minute time-out;
  // the ceiling is far below it and many times the milliseconds expected.
  Timed t = timed_exec("cat; readlink /proc/$$/fd/0", 120);
  EXPECT_EQ(t.result.output, "/dev/null\n");
  EXPECT_EQ(t.result.exit_code, 0);
  EXPECT_LT(t.took, 30s);
}

TEST(ConsoleExecutor, ChildSeesOnlyItsStandardDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(stray, 0);
  ConsoleExecResult r = ConsoleExecutor::exec("ls /proc/$$/fd", 10);
  ::close(stray);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(ConsoleExecutor, ChildGetsDefaultSignalHandling) {
  // The daemon ignores SIGPIPE; the command must not.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ConsoleExecResult pipe_result = ConsoleExecutor::exec("yes | head -n 1", 10);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(pipe_result.output, "y\n");
  EXPECT_EQ(pipe_result.exit_code, 0);

  // Signals blocked on the calling thread are not blocked in the command.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  ConsoleExecResult term_result = ConsoleExecutor::exec("kill -TERM $$; echo survived", 10);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(term_result.output, "");
  EXPECT_EQ(term_result.exit_code, -1);
}

TEST(ConsoleExecutor, CommandSeesTheEnvironment) {
  ::setenv("VM_EXEC_TEST_MARK", "it's here", 1);
  ConsoleExecResult r = ConsoleExecutor::exec("printf '%s' \"$VM_EXEC_TEST_MARK\"", 10);
  ::unsetenv("VM_EXEC_TEST_MARK");
  EXPECT_EQ(r.output, "it's here");
}

// kill_running ends every running command with its whole process group
// (the shell and what it started in the background); later commands run.
TEST(ConsoleExecutor, KillRunningEndsEveryCommandWithItsGroup) {
  char dir_template[] = "/tmp/console_kill.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  constexpr int K_COMMANDS = 3;
  std::vector<ConsoleExecResult> results(K_COMMANDS);
  std::vector<std::thread> runs;
  for (int i = 0; i < K_COMMANDS; ++i) {
    runs.emplace_back([&results, &dir, i] {
      results[i] = ConsoleExecutor::exec("sleep 600 & echo $$ $! > " + dir + "/" + std::to_string(i) + "; wait", 240);
    });
  }
  std::vector<pid_t> pids;
  eventually([&] {
    pids.clear();
    for (int i = 0; i < K_COMMANDS; ++i) {
      std::ifstream in(dir + "/" + std::to_string(i));
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids.size() >= 2 * K_COMMANDS;
  });
  ASSERT_EQ(pids.size(), 2u * K_COMMANDS);
  ConsoleExecutor::kill_running();
  for (auto& t : runs) t.join();
  for (const ConsoleExecResult& r : results) {
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.timed_out);
  }
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 60s)) << "process " << pid;
  EXPECT_EQ(ConsoleExecutor::exec("echo later", 10).output, "later\n") << "later commands run";
  std::system(("rm -rf " + dir).c_str());
}

// A long command started meanwhile never holds another command's output
// open, so a quick command returns as soon as it ends. A quick command held
// by a long one would take its 60 s; one that returns within 10 s (far more
// than an echo takes on a loaded machine) was not held.
TEST(ConsoleExecutor, ConcurrentCommandsDoNotHoldEachOthersOutput) {
  std::vector<std::thread> long_runs;
  for (int i = 0; i < 4; ++i) {
    long_runs.emplace_back([] { ConsoleExecutor::exec("sleep 60", 120); });
  }
  std::vector<std::thread> quick_runs;
  std::atomic<int> slow{0};
  for (int i = 0; i < 4; ++i) {
    quick_runs.emplace_back([&slow] {
      for (int j = 0; j < 10; ++j) {
        Timed t = timed_exec("echo quick", 30);
        if (t.took > 10s || t.result.output != "quick\n") ++slow;
      }
    });
  }
  for (auto& t : quick_runs) t.join();
  ConsoleExecutor::kill_running();
  for (auto& t : long_runs) t.join();
  EXPECT_EQ(slow.load(), 0);
}

}  // namespace
