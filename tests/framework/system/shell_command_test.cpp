#include "framework/system/shell_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/system/process.h"
#include "tests/support/temp_dir.h"

namespace {

using velmarch::run_shell;
using velmarch::shell_quote;
using velmarch::shell_word;

TEST(ShellQuote, WritesEachSingleQuoteAsFourCharacters) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"it's", "it'\\''s"},
      {"'", "'\\''"},
      {"''", "'\\'''\\''"},
      {"a\"b\\c$d", "a\"b\\c$d"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
}

// Every value reaches the command as one unchanged word and runs nothing.
TEST(ShellWord, HostileValuesStayOneWord) {
  test_support::TempDir dir;
  const std::string marker = dir.path("ran");
  const std::string values[] = {
      "",
      "two words",
      "it's",
      "'",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "; touch " + marker,
      "a\\b",
      "line\nbreak",
      "*",
      "\"quoted\"",
      "'$(touch " + marker + ")'",
  };
  for (const std::string& v : values) {
    velmarch::ShellResult r = run_shell("printf '%s|' " + shell_word(v), true);
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.output, v + "|") << v;
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a value was executed";
}

TEST(RunShell, ReportsStatus) {
  struct Case { const char* cmd; int want; };
  const Case cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"false || exit 42", 42},
      {"/nonexistent/program 2>/dev/null", 127},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    velmarch::ShellResult r = run_shell(c.cmd);
    EXPECT_EQ(r.status, c.want) << c.cmd;
    EXPECT_EQ(r.ok(), c.want == 0) << c.cmd;
  }
}

TEST(RunShell, CapturesLargeOutputWhole) {
  velmarch::ShellResult r = run_shell("head -c 3000000 /dev/zero | tr '\\0' x", true);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.output.size(), 3000000u);
  EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
}

TEST(RunShell, WithoutCaptureOutputIsNotCollected) {
  velmarch::ShellResult r = run_shell("echo hidden >/dev/null; echo shown 1>&2 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output.empty());
}

TEST(RunShell, InheritsEnvironment) {
  ::setenv("VM_SHELL_TEST_VALUE", "seen here", 1);
  velmarch::ShellResult r = run_shell("printf %s \"$VM_SHELL_TEST_VALUE\"", true);
  ::unsetenv("VM_SHELL_TEST_VALUE");
  EXPECT_EQ(r.output, "seen here");
}

// The daemon ignores SIGPIPE and its threads may block signals; the child
// must start with defaults so that e.g. `yes | head` ends.
TEST(RunShell, ChildHasDefaultSignalsAndEmptyMask) {
  struct sigaction old_pipe;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // The child reads its own status: the shell's own (/proc/$$) is read while
  // it may block every signal around the fork of grep.
  velmarch::ShellResult r = run_shell("exec grep -E '^Sig(Ign|Blk):' /proc/self/status", true);
  velmarch::ShellResult pipe = run_shell("yes | head -n 1 >/dev/null; echo done", true);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // Signals 32 and 33 belong to the C library's threads, which the child
  // cannot set; a sanitizer runtime may leave them ignored.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.output;
  const unsigned long long libc_reserved = 3ULL << 31;
  EXPECT_EQ(blocked & ~libc_reserved, 0u) << r.output;
  EXPECT_EQ(ignored & ~libc_reserved, 0u) << r.output;
  EXPECT_EQ(pipe.output, "done\n");
}

TEST(RunShell, ChildInheritsNoDescriptorAboveStandardError) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  const int high = ::dup2(fd, 57);
  ASSERT_EQ(high, 57);
  ASSERT_EQ(::access("/proc/self/fd/57", F_OK), 0);

  velmarch::ShellResult r = run_shell(
      "for f in 3 4 5 " + std::to_string(fd) + " 57; do [ -e /proc/$$/fd/$f ] && echo open $f; done; "
      "echo end", true);
  ::close(high);
  ::close(fd);
  EXPECT_EQ(r.output, "end\n");
}

TEST(RunShell, ConcurrentCallersEachGetTheirOwnResult) {
  constexpr int K_THREADS = 6;
  constexpr int K_RUNS = 15;
  std::vector<std::thread> threads;
  std::vector<int> wrong(K_THREADS, 0);
  for (int t = 0; t < K_THREADS; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < K_RUNS; ++i) {
        const int code = t * K_RUNS + i;
        velmarch::ShellResult r =
            run_shell("echo " + std::to_string(code) + "; exit " + std::to_string(code % 200), true);
        if (r.status != code % 200 || r.output != std::to_string(code) + "\n") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < K_THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

class SpawnChild : public ::testing::Test {
 protected:
  std::string run_and_read(velmarch::ChildLaunch launch, int* status) {
    const std::string out = dir_ + "/out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    launch.stdout_fd = fd;
    pid_t pid = velmarch::spawn_child(launch);
    ::close(fd);
    EXPECT_GT(pid, 0);
    *status = velmarch::wait_child(pid);
    return test_support::read_file(out);
  }

  test_support::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(SpawnChild, RunsInWorkingDirWithPreparedEnvironment) {
  ::setenv("CONSOLE_APP_GATEWAY_TCP_PORT", "9999", 1);
  ::setenv("VM_SPAWN_KEPT", "kept", 1);
  velmarch::ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"sh", "-c", "pwd; echo \"${CONSOLE_APP_GATEWAY_TCP_PORT-unset} $VM_SPAWN_KEPT $0 $1\"", "a0", "a1"};
  launch.env = velmarch::environment_without({"CONSOLE_APP_GATEWAY_TCP_PORT"});
  launch.working_dir = dir_;
  ::unsetenv("CONSOLE_APP_GATEWAY_TCP_PORT");
  ::unsetenv("VM_SPAWN_KEPT");

  int status = -2;
  EXPECT_EQ(run_and_read(launch, &status), dir_ + "\nunset kept a0 a1\n");
  EXPECT_EQ(status, 0);
}

TEST_F(SpawnChild, FailuresInTheChildExitWith127) {
  struct Case { const char* program; std::string working_dir; };
  const Case cases[] = {
      {"/nonexistent/program", ""},
      {"/bin/true", dir_ + "/missing"},
      {"true", ""},  // no PATH search
  };
  for (const auto& c : cases) {
    velmarch::ChildLaunch launch;
    launch.program = c.program;
    launch.args = {c.program};
    launch.working_dir = c.working_dir;
    pid_t pid = velmarch::spawn_child(launch);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(velmarch::wait_child(pid), velmarch::K_CHILD_FAILURE_STATUS) << c.program;
  }
}

TEST_F(SpawnChild, TheErrorReportCarriesTheErrnoOfAFailedStartOnly) {
  test_support::write_file(dir_ + "/not-a-program", std::string("\x7f" "ELF") + std::string(65, '\0'));
  ASSERT_EQ(::chmod((dir_ + "/not-a-program").c_str(), 0755), 0);
  struct Case {
    std::string program;
    std::string working_dir;
    int reported;  // 0: nothing written
  };
  const Case cases[] = {
      {"/nonexistent/program", "", ENOENT},
      {"/bin/true", dir_ + "/missing", ENOENT},
      {dir_ + "/not-a-program", "", ENOEXEC},
      {"/bin/true", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.working_dir);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    velmarch::ChildLaunch launch;
    launch.program = c.program;
    launch.args = {c.program};
    launch.working_dir = c.working_dir;
    launch.error_report_fd = report[1];
    const pid_t pid = velmarch::spawn_child(launch);
    ::close(report[1]);
    ASSERT_GT(pid, 0);
    int err = 0;
    const ssize_t got = ::read(report[0], &err, sizeof(err));
    ::close(report[0]);
    if (c.reported == 0) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(velmarch::wait_child(pid), 0);
    } else {
      EXPECT_EQ(got, static_cast<ssize_t>(sizeof(err)));
      EXPECT_EQ(err, c.reported);
      EXPECT_EQ(velmarch::wait_child(pid), velmarch::K_CHILD_FAILURE_STATUS);
    }
  }
}

TEST(WaitChild, NotAChildIsMinusOne) { EXPECT_EQ(velmarch::wait_child(::getpid()), -1); }

}  // namespace
