#include "platform/executable_path.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ExecutablePath, NamesThisTestProgram) {
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_STREQ(platform::executable_path(), resolved);
  EXPECT_EQ(platform::executable_path()[0], '/');
}

TEST(ExecutablePath, UnreadableLinkGivesEmptyText) {
  char buf[64] = "stale";
  EXPECT_EQ(platform::detail::read_executable_link("/proc/self/no-such-link", buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, "");
  char tiny[4] = "abc";
  EXPECT_EQ(platform::detail::read_executable_link("/proc/self/exe", tiny, sizeof(tiny)), 0u);
  EXPECT_STREQ(tiny, "");
}

// A running copy of /bin/sleep whose file is then changed under it.
class RunningCopy : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts a copy of sleep at `path` and waits until the kernel shows it
  // running that file.
  void start_copy(const std::string& path) {
    ASSERT_EQ(std::system(("cp /bin/sleep '" + path + "'").c_str()), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    char buf[4096];
    ASSERT_TRUE(test_support::eventually([&] { return read_link(buf, sizeof(buf)) == path; }))
        << "child never ran " << path;
  }

  std::string read_link(char* buf, std::size_t size) const {
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    platform::detail::read_executable_link(link.c_str(), buf, size);
    return buf;
  }

  test_support::TempDir scratch_;
  const std::string dir_ = scratch_.path();
  pid_t pid_ = -1;
};

TEST_F(RunningCopy, KeepsThePathAfterANewFileWasRenamedOverIt) {
  const std::string path = dir_ + "/app";
  start_copy(path);
  std::ofstream(path + ".new") << "#!/bin/sh\n";
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  char raw[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), raw, sizeof(raw) - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(raw, static_cast<std::size_t>(n)), path + " (deleted)");
  char buf[4096];
  EXPECT_EQ(read_link(buf, sizeof(buf)), path);
}

TEST_F(RunningCopy, KeepsThePathAfterItsFileWasRemoved) {
  const std::string path = dir_ + "/app";
  start_copy(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  char buf[4096];
  EXPECT_EQ(read_link(buf, sizeof(buf)), path);
}

TEST_F(RunningCopy, KeepsASuffixThatIsPartOfTheRealName) {
  const std::string path = dir_ + "/app (deleted)";
  start_copy(path);
  char buf[4096];
  EXPECT_EQ(read_link(buf, sizeof(buf)), path);
}

}  // namespace
