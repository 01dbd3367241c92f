// Whole files against the real file system: bounded reads, atomic
// replacement, and making and removing trees.
#include "framework/system/files.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/system/file_layer.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/temp_dir.h"

namespace velmarch {
namespace {

using test_support::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ReadFile, ReadsRegularFilesWithinTheBoundOnly) {
  TempDir dir;
  test_support::write_file(dir.path("ten"), "0123456789");
  ASSERT_EQ(::symlink(dir.path("ten").c_str(), dir.path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.path("dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    std::string text;
    Status failure;  // ok when `text` is read
  };
  const Case cases[] = {
      {dir.path("ten"), 10, "0123456789", Status()},
      {dir.path("ten"), 9, "", Status::invalid("larger than 9 bytes")},  // one byte over the bound
      {dir.path("link"), 10, "0123456789", Status()},
      {dir.path("fifo"), 10, "", Status::invalid("not a regular file")},  // refused, not waited on
      {dir.path("dir"), 10, "", Status::invalid("not a regular file")},
      {dir.path("missing"), 10, "", Status::not_found("No such file or directory")},
      {dir.path("ten/below"), 10, "", Status::not_found("Not a directory")},
  };
  for (const Case& c : cases) {
    const Result<std::string> read = read_file(c.path, c.limit);
    EXPECT_EQ(read.status(), c.failure) << c.path << " " << c.limit;
    EXPECT_EQ(read.status().kind(), c.failure.kind()) << c.path << " " << c.limit;
    if (c.failure.ok()) {
      EXPECT_EQ(read.value_or(""), c.text) << c.path << " " << c.limit;
    }
  }
  // A file of /proc tells no size; it is read to its end all the same.
  const Result<std::string> stat = read_file("/proc/self/stat", 64 * 1024);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->substr(0, stat->find(' ')), std::to_string(::getpid()));
}

TEST(ReadHead, ReadsAtMostTheGivenBytesFromTheStart) {
  TempDir dir;
  const std::string big(200 * 1024, 'x');
  test_support::write_file(dir.path("big"), big + "tail");
  const UniqueFd fd = open_regular_for_reading(dir.path("big"));
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_head(fd.get(), big.size()), big);
  EXPECT_EQ(read_head(fd.get(), SIZE_MAX), big + "tail");
}

// The system's layer does what it is asked, and tells a failure with the
// system's text, or, made for a forked child, with none.
TEST(SystemFileLayer, DoesEachCallAndTellsFailuresWithOrWithoutTheirText) {
  const TempDir dir;
  for (const bool texts : {true, false}) {
    SCOPED_TRACE(texts);
    SystemFileLayer files(texts);
    const std::string path = dir.path("f");
    ASSERT_TRUE(files.write_file(path, "abc", 0600, true).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(files.sync_file(path).ok());
    EXPECT_TRUE(files.rename(path, dir.path("g")).ok());
    EXPECT_TRUE(files.sync_dir(dir.path()).ok());
    EXPECT_EQ(read_file(dir.path("g"), 16).value_or(""), "abc");
    EXPECT_TRUE(files.remove(dir.path("g")).ok());
    const Status missing = files.remove(dir.path("g"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.text(), texts ? "No such file or directory" : "");
    const Status no_dir = files.sync_dir(dir.path("g"));
    EXPECT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.text().empty(), !texts);
  }
}

// A reader that opens the file again and again while it is replaced sees one
// whole version each time, never a mixture or nothing.
TEST(ReplaceFile, ReadersSeeTheOldOrTheNewFileWhole) {
  TempDir dir;
  const std::string path = dir.path("state");
  const std::string old_text(100 * 1024, 'o');
  const std::string new_text(150 * 1024, 'n');
  ASSERT_EQ(replace_file(path, old_text), Status());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      const Result<std::string> seen = read_file(path, SIZE_MAX);
      if (!seen || (*seen != old_text && *seen != new_text)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(replace_file(path, i % 2 == 0 ? new_text : old_text, ReplaceOptions{i % 3 == 0, i % 4 == 0}),
              Status());
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(read_file(path, SIZE_MAX).value_or(""), old_text);
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(ReplaceFile, KeepsTheModeAndLeavesTheOldFileWhenAStepFails) {
  TempDir dir;
  const std::string path = dir.path("state");
  ASSERT_EQ(replace_file(path, "first"), Status());
  EXPECT_EQ(mode_of(path), 0644u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(replace_file(path, "second", ReplaceOptions{true, false}), Status());
  EXPECT_EQ(mode_of(path), 0600u);

  // Something that is no file where the temporary file goes.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  EXPECT_EQ(replace_file(path, "third"), Status::error("Is a directory"));
  EXPECT_EQ(test_support::read_file(path), "second");
  // A temporary file of its own name is not in the way.
  EXPECT_EQ(replace_file(path, "fourth", ReplaceOptions{false, true}), Status());
  EXPECT_EQ(test_support::read_file(path), "fourth");
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);

  EXPECT_EQ(replace_file(dir.path("missing/state"), "x"), Status::error("No such file or directory"));
  EXPECT_FALSE(exists(dir.path("missing")));
}

// The temporary files a unique writer killed before its rename leaves: only
// names of that form go, and none while a writer holds the directory.
TEST(RemoveStaleTemporaries, RemovesOnlyUniqueTemporariesAndNoneWhileAWriterIsBusy) {
  TempDir dir;
  const std::string path = dir.path("config.json");
  const std::vector<std::string> kept = {"config.json", "config.json.tmp", "config.json.tmp.Ab3xY", "config.json.tmp.Ab3x-9",
                                         "config.json.tmp.Ab3xY9z", "other.json.tmp.Ab3xY9"};
  for (const std::string& name : kept) test_support::write_file(dir.path(name), "x");
  const std::string stale = dir.path("config.json.tmp.Ab3xY9");
  test_support::write_file(stale, "{\"port\":");
  {
    const UniqueFd writer = open_cloexec(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(writer.get(), LOCK_SH), 0);
    remove_stale_temporaries(path);
    EXPECT_TRUE(exists(stale));
  }
  remove_stale_temporaries(path);
  EXPECT_FALSE(exists(stale));
  for (const std::string& name : kept) EXPECT_TRUE(exists(dir.path(name))) << name;
  // A writer's own temporary file never stays.
  ASSERT_EQ(replace_file(path, "new", ReplaceOptions{true, true}), Status());
  EXPECT_EQ(test_support::read_file(path), "new");
  EXPECT_EQ(fs_tools::list_dir_fs(dir.path(), "*").size(), kept.size());
}

TEST(RemoveTree, RemovesEverythingBelowButNothingALinkPointsAt) {
  TempDir dir;
  const std::string outside = dir.path("outside");
  const std::string tree = dir.path("tree");
  ASSERT_TRUE(mkdir_recursive(outside + "/kept"));
  ASSERT_TRUE(mkdir_recursive(tree + "/a/b"));
  test_support::write_file(tree + "/a/b/file", "x");
  test_support::write_file(outside + "/kept/file", "y");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  remove_tree(tree);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(test_support::read_file(outside + "/kept/file"), "y");
  remove_tree(tree);  // nothing there: no harm
  EXPECT_TRUE(exists(outside));
}

TEST(MkdirRecursive, MakesEveryLevelAndLeavesWhatIsThere) {
  TempDir dir;
  const std::string deep = dir.path("one/two/three");
  EXPECT_TRUE(mkdir_recursive(deep, 0750));
  test_support::write_file(deep + "/file", "z");
  EXPECT_TRUE(mkdir_recursive(deep));
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(mode_of(dir.path("one")), 0750u & ~umask);
  EXPECT_EQ(test_support::read_file(deep + "/file"), "z");
  EXPECT_FALSE(mkdir_recursive(deep + "/file/below"));
  EXPECT_FALSE(mkdir_recursive(""));
}

TEST(MakePrivateDir, MakesAFreshDirectoryOfThisUserOnly) {
  TempDir dir;
  const std::string path = dir.path("work");
  EXPECT_EQ(make_private_dir(path, "the work directory"), Status());
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_EQ(make_private_dir(path, "the work directory"),
            Status::error("couldn't create the work directory " + path + ": File exists"));
}

}  // namespace
}  // namespace velmarch
