#include "fs_tools/fs_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

class FsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[1024];
    ASSERT_NE(::getcwd(buf, sizeof(buf)), nullptr);
    cwd_ = buf;
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
  }

  test_support::TempDir scratch_;
  const std::string root_ = scratch_.path();
  std::string cwd_;
};

TEST(FsTools, JoinPath) {
  struct Case { const char* a; const char* b; const char* want; };
  const Case cases[] = {
      {"", "x", "x"},     {"/a/", "x", "/a/x"}, {"/a", "/x", "/a//x"},
      {"/a", "", "/a/"},  {"a", "b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_tools::join_path(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(FsTools, FileName) {
  EXPECT_EQ(fs_tools::file_name("/a/b"), "b");
  EXPECT_EQ(fs_tools::file_name("b"), "b");
  EXPECT_EQ(fs_tools::file_name("/a/b/"), "");
}

TEST_F(FsToolsTest, DirName) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"/", "/"},          {"/x", "/"},       {"//", "/"},
      {"/a/b/", "/a/b"},   {"/a//b", "/a/"},  {"/var/log/", "/var/log"},
      {"", cwd_},          {"file.txt", cwd_ + "/."},
      {"a/b/c", cwd_ + "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_tools::dir_name(c.in), c.want) << "'" << c.in << "'";
}

TEST_F(FsToolsTest, MakeDirOnce) {
  EXPECT_TRUE(fs_tools::make_dir_once(path("d"), 0755));
  EXPECT_TRUE(fs_tools::is_dir(path("d")));
  EXPECT_TRUE(fs_tools::make_dir_once(path("d"), 0755)) << "existing directory";
  write_file("f", "x");
  EXPECT_FALSE(fs_tools::make_dir_once(path("f"), 0755)) << "regular file";
  ASSERT_EQ(::symlink(path("d").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(fs_tools::make_dir_once(path("link"), 0755)) << "link to a directory";
  EXPECT_FALSE(fs_tools::make_dir_once(path("missing/child"), 0755)) << "missing parent";
  EXPECT_FALSE(fs_tools::path_exists(path("missing")));
}

TEST_F(FsToolsTest, TypeAndSizeTests) {
  write_file("f", "hello");
  ASSERT_EQ(::symlink(path("f").c_str(), path("to_file").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("d").c_str(), path("to_dir").c_str()), 0);

  EXPECT_TRUE(fs_tools::is_reg(path("f")));
  EXPECT_FALSE(fs_tools::is_dir(path("f")));
  EXPECT_TRUE(fs_tools::is_dir(path("d")));
  EXPECT_FALSE(fs_tools::is_reg(path("to_file")));
  EXPECT_FALSE(fs_tools::is_dir(path("to_dir")));
  EXPECT_TRUE(fs_tools::path_exists(path("dangling")));
  EXPECT_FALSE(fs_tools::path_exists(path("nowhere")));

  std::error_code ec;
  EXPECT_EQ(fs_tools::file_size(path("to_file"), ec), 5u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs_tools::file_size(path("nowhere"), ec), 0u);
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
}

TEST_F(FsToolsTest, ListDirFs) {
  write_file("app.log", "");
  write_file("app.log.1", "");
  write_file("app.log.12", "");
  write_file(".hidden", "");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);

  auto all = fs_tools::list_dir_fs(root_, "*");
  std::sort(all.begin(), all.end());
  const std::vector<std::string> want_all = {path(".hidden"), path("app.log"), path("app.log.1"),
                                             path("app.log.12"), path("sub")};
  EXPECT_EQ(all, want_all);

  auto backups = fs_tools::list_dir_fs(root_ + "/", "app.log.*");
  std::sort(backups.begin(), backups.end());
  const std::vector<std::string> want_backups = {path("app.log.1"), path("app.log.12")};
  EXPECT_EQ(backups, want_backups) << "a trailing slash of the directory is not doubled";

  EXPECT_TRUE(fs_tools::list_dir_fs(path("sub"), "*").empty());
  EXPECT_TRUE(fs_tools::list_dir_fs(path("missing"), "*").empty());
}

TEST_F(FsToolsTest, ListDirsTakesEveryKind) {
  write_file("file", "");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  auto all = fs_tools::list_dirs(root_);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{path("dir"), path("file")}));
  EXPECT_TRUE(fs_tools::list_dirs(path("missing")).empty());
}

}  // namespace
