// The single-instance lock against the real file system, flock and
// /proc/locks (inside the test launcher's private /tmp).
#include "framework/app/context/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/context/process_identity.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::read_text;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CONSOLE_APP_LOCK_SUFFIX");
    ::unlink(path_.c_str());
  }
  void TearDown() override {
    ::unsetenv("CONSOLE_APP_LOCK_SUFFIX");
    ::unlink(path_.c_str());
  }

  const std::string name_ = "locktest";
  const std::string path_ = "/tmp/locktest.lock";
};

TEST_F(InstanceLockTest, LockPathReplacesBlanksAndSlashesAndTakesTheSuffix) {
  EXPECT_EQ(detail::make_lock_file_path("rurarezivud"), "/tmp/rurarezivud.lock");
  EXPECT_EQ(detail::make_lock_file_path("my app/x y"), "/tmp/my_app_x_y.lock");
  ::setenv("CONSOLE_APP_LOCK_SUFFIX", "t1", 1);
  EXPECT_EQ(detail::make_lock_file_path("rurarezivud"), "/tmp/rurarezivud_t1.lock");
  ::setenv("CONSOLE_APP_LOCK_SUFFIX", "", 1);
  EXPECT_EQ(detail::make_lock_file_path("rurarezivud"), "/tmp/rurarezivud.lock");
}

TEST(InstancePolicyScan, ReadsTheRawCommandLineExactly) {
  struct Case {
    std::vector<std::string> args;
    bool wait_or_kill;
    bool kill;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--instance-policy", "wait"}, true, false},
      {{"--instance-policy", "1"}, true, false},
      {{"--instance-policy=kill"}, true, true},
      {{"--instance-policy", "2"}, true, true},
      {{"--instance-policy", "WAIT"}, false, false},  // the parser takes any case, this scan does not
      {{"--instance-policy", "warn"}, false, false},
      {{"--instance-policy"}, false, false},
      {{"--instance-policy=", "kill"}, false, false},  // the value is the empty text after '='
      {{"--instance-policyx=kill"}, true, true},       // any argument beginning with the option counts
      {{"--verbose", "--instance-policy", "warn", "--instance-policy=wait"}, true, false},
      {{"kill"}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage{"app"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(detail::argv_requests_wait_or_kill_policy(argc, argv.data()), c.wait_or_kill);
    EXPECT_EQ(detail::argv_requests_kill_policy(argc, argv.data()), c.kill);
  }
  EXPECT_FALSE(detail::argv_requests_kill_policy(3, nullptr));
}

TEST(ProcLocksParser, FindsOnlyAHeldFlockOfThePidOnThatFile) {
  const std::string text =
      "1: POSIX  ADVISORY  WRITE 100 00:2a:77 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 200 00:2a:78 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 300 00:2a:77 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 400 fd:01:77 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 500 00:2a:77 0 EOF\n";
  struct Case {
    pid_t pid;
    dev_t device;
    ino_t inode;
    bool held;
  };
  const std::vector<Case> cases = {
      {500, makedev(0, 0x2a), 77, true},   // the holder
      {100, makedev(0, 0x2a), 77, false},  // a POSIX lock is not this lock
      {300, makedev(0, 0x2a), 77, false},  // a waiter holds nothing
      {200, makedev(0, 0x2a), 77, false},  // another file
      {400, makedev(0, 0x2a), 77, false},  // same inode on another device
      {400, makedev(0xfd, 1), 77, true},
      {600, makedev(0, 0x2a), 77, false},
  };
  for (const Case& c : cases) {
    std::istringstream locks(text);
    EXPECT_EQ(detail::proc_locks_show_flock(locks, c.pid, c.device, c.inode), c.held) << "pid " << c.pid;
  }
}

TEST(LockHolderPid, ReadsTheNumberAfterPidEquals) {
  EXPECT_EQ(detail::lock_holder_pid("pid=4242\npath=/x\n"), 4242);
  EXPECT_EQ(detail::lock_holder_pid("path=/x\npid=17"), 17);
  EXPECT_EQ(detail::lock_holder_pid("pid=abc"), 0);
  EXPECT_EQ(detail::lock_holder_pid("pid=-5"), -5);
  EXPECT_FALSE(detail::lock_holder_pid("path=/x\nuser=me\n").has_value());
}

TEST(AlreadyRunning, MessageNamesTheHolder) {
  EXPECT_EQ(AlreadyRunningError::build_message("demo", ""), "\"demo\" is already running.");
  EXPECT_EQ(AlreadyRunningError("demo", "pid=1\n").what(), std::string("\"demo\" is already running:\npid=1\n"));
}

TEST_F(InstanceLockTest, AcquireWritesTheHolderLinesOverAStaleFile) {
  { std::ofstream(path_) << "pid=999999\npath=/old/image\nuser=nobody\nleftover text that is longer\n"; }
  InstanceLock lock(name_);
  ASSERT_TRUE(lock.acquire());
  EXPECT_TRUE(lock.acquired());
  EXPECT_TRUE(lock.holder().empty());
  EXPECT_EQ(read_text(path_), "pid=" + std::to_string(::getpid()) + "\npath=" + detail::get_executable_path() +
                                 "\nuser=" + detail::get_username() + "\n");
  EXPECT_GE(::fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST_F(InstanceLockTest, ASecondLockSeesTheHolderAndPeekReportsIt) {
  InstanceLock first(name_);
  ASSERT_TRUE(first.acquire());
  InstanceLock second(name_);
  EXPECT_FALSE(second.acquire());
  EXPECT_EQ(second.descriptor(), -1);
  EXPECT_THAT(second.holder(), StartsWith("pid=" + std::to_string(::getpid()) + "\n"));
  EXPECT_EQ(detail::peek_existing_instance_holder(name_), second.holder());

  first.release();
  EXPECT_FALSE(detail::peek_existing_instance_holder(name_).has_value());
  EXPECT_TRUE(second.acquire());
}

TEST_F(InstanceLockTest, WaitEndsWhenAStopIsRequested) {
  InstanceLock holder(name_);
  ASSERT_TRUE(holder.acquire());
  InstanceLock waiter(name_);
  ASSERT_FALSE(waiter.acquire());
  int polls = 0;
  EXPECT_FALSE(waiter.wait([&] { return ++polls >= 3; }));
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(waiter.acquired());
  EXPECT_EQ(waiter.descriptor(), -1);
}

TEST_F(InstanceLockTest, RefusesALinkAFileOfAnotherUserAndADirectory) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  };
  const std::string target = "/tmp/locktest.target";
  const std::vector<Case> cases = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0); }, "symbolic link"},
      {"dangling link", [&] { ASSERT_EQ(::symlink("/tmp/nothing-here", path_.c_str()), 0); }, "symbolic link"},
      {"other user",
       [&] {
         { std::ofstream(path_) << "pid=1\n"; }
         ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
       },
       "belongs to uid 65534"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }, "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(target) << "victim\n"; }
    c.plant();
    const velmarch::Result<velmarch::UniqueFd> opened = detail::open_lock_file(path_);
    EXPECT_FALSE(opened.ok());
    EXPECT_THAT(opened.status().text(), HasSubstr(c.reason));
    EXPECT_FALSE(detail::peek_existing_instance_holder(name_).has_value());
    InstanceLock lock(name_);
    std::vector<std::string> reports;
    lock.set_reporter([&](LogLevel, const std::string& message) { reports.push_back(message); });
    EXPECT_FALSE(lock.acquire());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], StartsWith("Failed to open lock file " + path_ + ": "));
    EXPECT_EQ(read_text(target), "victim\n");  // a link is never written through
    ::rmdir(path_.c_str());
    ::unlink(path_.c_str());
  }
  ::unlink(target.c_str());
}

TEST_F(InstanceLockTest, HolderCheckAcceptsOnlyTheProcessThatHoldsThisFile) {
  InstanceLock holder(name_);
  ASSERT_TRUE(holder.acquire());
  velmarch::Result<velmarch::UniqueFd> opened = detail::open_lock_file(path_);
  ASSERT_TRUE(opened.ok()) << opened.status();
  const int fd = opened->release();
  EXPECT_EQ(detail::check_lock_holder(fd, ::getpid()), "");

  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_THAT(detail::check_lock_holder(fd, bystander), HasSubstr("holds no lock on this lock file"));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  ::close(fd);
}

// The kill policy against a forged file: the lock is held (by this process)
// but the file names an innocent process, which must not be signalled.
TEST_F(InstanceLockTest, KillRefusesAPidThatDoesNotHoldTheLock) {
  const pid_t innocent = ::fork();
  if (innocent == 0) {
    ::pause();
    ::_exit(0);
  }
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string forged = "pid=" + std::to_string(innocent) + "\npath=/x\nuser=root\n";
  ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));

  InstanceLock lock(name_);
  std::vector<std::string> reports;
  lock.set_reporter([&](LogLevel, const std::string& message) { reports.push_back(message); });
  ASSERT_FALSE(lock.acquire());
  EXPECT_FALSE(lock.apply_policy(InstancePolicy::kill, nullptr));
  ASSERT_FALSE(reports.empty());
  EXPECT_THAT(reports.back(), HasSubstr("not signalling pid " + std::to_string(innocent)));
  EXPECT_EQ(::waitpid(innocent, nullptr, WNOHANG), 0) << "the innocent process was ended";

  // The start-up check refuses it too, and does not start.
  std::string kill_arg = "--instance-policy=kill";
  char* argv[] = {const_cast<char*>("app"), kill_arg.data(), nullptr};
  InstanceLock early(name_);
  EXPECT_THROW(detail::take_instance_lock_before_logging_starts(early, 2, argv), AlreadyRunningError);
  EXPECT_FALSE(early.acquired());
  EXPECT_EQ(::waitpid(innocent, nullptr, WNOHANG), 0);

  ::kill(innocent, SIGKILL);
  ::waitpid(innocent, nullptr, 0);
  ::close(fd);
}

TEST_F(InstanceLockTest, KillEndsAVerifiedHolderAndTakesTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    InstanceLock lock(name_);
    const char ok = lock.acquire() ? 1 : 0;
    [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  InstanceLock lock(name_);
  ASSERT_FALSE(lock.acquire());
  EXPECT_TRUE(lock.apply_policy(InstancePolicy::kill, nullptr));
  EXPECT_TRUE(lock.acquired());
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(InstanceLockTest, TestSuffixedLockFileIsRemoved) {
  ::setenv("CONSOLE_APP_LOCK_SUFFIX", "t1", 1);
  const std::string suffixed = "/tmp/locktest_t1.lock";
  {
    InstanceLock lock(name_);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(lock.path(), suffixed);
  }
  EXPECT_EQ(::access(suffixed.c_str(), F_OK), 0);
  detail::remove_lock_file_if_test_suffixed(name_);
  EXPECT_NE(::access(suffixed.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velmarch
