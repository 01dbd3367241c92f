// The single-instance lock as the context takes it: held from before the bus
// and every component exist until the context ends, so that no second start
// builds anything while another holds it.
#include "framework/app/context/app_context.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/config/json_config_codec.h"
#include "tests/support/context_test_fields.h"

namespace velmarch {
namespace {

using ::testing::StartsWith;

const char* const K_LOCK_PATH = "/tmp/ctl.lock";

// True when some other open file description holds the lock file's flock.
bool held_elsewhere() {
  const int fd = ::open(K_LOCK_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A child process holding the lock until it is killed or `hold` has passed.
pid_t start_holder(std::chrono::milliseconds hold) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(K_LOCK_PATH, O_RDWR | O_CREAT, 0644);
    const std::string text = "pid=" + std::to_string(::getpid()) + "\n";
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, text.data(), text.size()) > 0;
    const char byte = locked ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    std::this_thread::sleep_for(hold);
    ::_exit(0);
  }
  char byte = 0;
  const bool ok = ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  return ok ? pid : -1;
}

class AppContextLockTest : public ::testing::Test {
 protected:
  AppContextLockTest() : store_(testing::K_CONTEXT_FIELDS, codec_, "/tmp/ctl/config.json") {}
  ~AppContextLockTest() override { ::unlink(K_LOCK_PATH); }

  config::JsonConfigCodec codec_;
  config::ConfigStore<8192> store_;
};

TEST_F(AppContextLockTest, TheContextHoldsTheLockUntilItEnds) {
  char program[] = "ctl";
  char* argv[] = {program, nullptr};
  {
    AppContext context(store_, 1, argv);
    EXPECT_TRUE(context.instance_lock.acquired());
    EXPECT_TRUE(held_elsewhere());
  }
  EXPECT_FALSE(held_elsewhere());
}

TEST_F(AppContextLockTest, AHolderEndsTheStartWithoutAPolicy) {
  const pid_t holder = start_holder(std::chrono::seconds(60));
  ASSERT_GT(holder, 0);
  char program[] = "ctl";
  char* argv[] = {program, nullptr};
  try {
    AppContext context(store_, 1, argv);
    ADD_FAILURE() << "the context was built while another process held the lock";
  } catch (const AlreadyRunningError& e) {
    EXPECT_THAT(e.what(), StartsWith("\"ctl\" is already running:\npid=" + std::to_string(holder)));
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The wait policy once waited for the lock to be free and then let go of it,
// so that a third start could take it between the check and the shell.
TEST_F(AppContextLockTest, UnderTheWaitPolicyTheFreedLockIsKept) {
  const pid_t holder = start_holder(std::chrono::milliseconds(300));
  ASSERT_GT(holder, 0);
  char program[] = "ctl";
  char option[] = "--instance-policy=wait";
  char* argv[] = {program, option, nullptr};
  AppContext context(store_, 2, argv);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(context.instance_lock.acquired());
  EXPECT_TRUE(held_elsewhere());
}

}  // namespace
}  // namespace velmarch
