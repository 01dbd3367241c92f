// The file-system steps of an install that run in-process, and the choice
// of checksum tool.
#include "framework/services/package_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace velmarch {
namespace {

using test_support::TempDir;

TEST(PackageFiles, RemoveTreeRemovesEverythingBelowButNothingALinkPointsAt) {
  TempDir dir;
  const std::string outside = dir.path("outside");
  const std::string tree = dir.path("tree");
  mkdir_recursive(outside + "/kept");
  mkdir_recursive(tree + "/a/b");
  test_support::write_file(tree + "/a/b/file", "x");
  test_support::write_file(outside + "/kept/file", "y");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  remove_tree(tree);
  struct stat st;
  EXPECT_NE(::lstat(tree.c_str(), &st), 0);
  EXPECT_EQ(test_support::read_file(outside + "/kept/file"), "y");
  remove_tree(tree);  // nothing there: no harm
  EXPECT_EQ(::lstat(outside.c_str(), &st), 0);
}

TEST(PackageFiles, MkdirRecursiveMakesEveryLevelAndLeavesWhatIsThere) {
  TempDir dir;
  const std::string deep = dir.path("one/two/three");
  mkdir_recursive(deep);
  test_support::write_file(deep + "/file", "z");
  mkdir_recursive(deep);
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(test_support::read_file(deep + "/file"), "z");
}

// sha256sum is asked first; shasum only where sha256sum is missing. Each
// stand-in records that it ran and prints the real tool's digest.
TEST(PackageFiles, TheChecksumComesFromSha256sumBeforeShasum) {
  TempDir dir;
  const std::string file = dir.path("payload");
  test_support::write_file(file, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string sha256sum = "/usr/bin/sha256sum";
  const auto stand_in = [&](const std::string& name, const std::string& body) {
    const std::string path = dir.path("bin/" + name);
    test_support::write_file(path, "#!/bin/sh\necho ran >> " + dir.path(name + ".ran") + "\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  mkdir_recursive(dir.path("bin"));
  stand_in("shasum", "exec " + sha256sum);
  stand_in("sha256sum", "exec " + sha256sum);
  const std::string saved_path = ::getenv("PATH");
  ::setenv("PATH", (dir.path("bin") + ":" + saved_path).c_str(), 1);
  EXPECT_EQ(sha256_of_file(file), digest);
  EXPECT_EQ(test_support::read_file(dir.path("sha256sum.ran")), "ran\n");
  EXPECT_EQ(test_support::read_file(dir.path("shasum.ran")), "");

  // Without sha256sum, shasum serves.
  stand_in("sha256sum", "exit 127");
  EXPECT_EQ(sha256_of_file(file), digest);
  EXPECT_EQ(test_support::read_file(dir.path("shasum.ran")), "ran\n");
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace velmarch
