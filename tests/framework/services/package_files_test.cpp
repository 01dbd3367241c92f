// The tool steps of an install: the choice of checksum tool and tar's
// extraction.
#include "framework/services/package_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/system/files.h"
#include "framework/system/shell_command.h"
#include "tests/support/temp_dir.h"

namespace velmarch {
namespace {

using test_support::TempDir;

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

// One run digests many files by name, a name holding a backslash or
// starting with a dash included; a file it cannot read has no digest and
// leaves the others theirs. Where neither tool runs there is no result, and
// the reason says so.
TEST(PackageFiles, ManyFilesAreDigestedByOneRunByName) {
  TempDir dir;
  mkdir_recursive(dir.path("a\\b"));
  mkdir_recursive(dir.path("-v"));
  test_support::write_file(dir.path("a\\b/payload.tar"), "abc");
  test_support::write_file(dir.path("-v/payload.tar"), "");
  const std::vector<std::string> files = {"./a\\b/payload.tar", "./-v/payload.tar", "./gone/payload.tar"};
  std::string why;
  const std::optional<std::map<std::string, std::string>> digests = sha256_of_files(dir.path(), files, nullptr, &why);
  ASSERT_TRUE(digests) << why;
  const std::map<std::string, std::string> expected = {
      {"./a\\b/payload.tar", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"./-v/payload.tar", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
  EXPECT_EQ(*digests, expected);

  mkdir_recursive(dir.path("bin"));
  const std::string saved_path = ::getenv("PATH");
  ::setenv("PATH", dir.path("bin").c_str(), 1);
  EXPECT_FALSE(sha256_of_files(dir.path(), files, nullptr, &why));
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(why, "shasum: not found");
}

// tar gets the archive as one argument, whatever the name holds, and its own
// words when it fails; a tool that is missing or a directory that is not one
// are told as such.
TEST(PackageFiles, ExtractionTakesAnyArchiveNameAndTellsWhyItFailed) {
  TempDir dir;
  mkdir_recursive(dir.path("content"));
  test_support::write_file(dir.path("content/inside.txt"), "inside");
  const std::string odd_name = "-v 'q' $(touch pwned) x.tar.gz";
  ASSERT_TRUE(run_shell("cd " + shell_word(dir.path("content")) + " && tar -czf " + shell_word(dir.path(odd_name)) +
                        " inside.txt")
                  .ok());
  mkdir_recursive(dir.path("out"));
  char saved_cwd[4096];
  ASSERT_NE(::getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
  ASSERT_EQ(::chdir(dir.path("").c_str()), 0);
  const ToolResult relative = extract_tar(odd_name, dir.path("out"), true);
  ASSERT_EQ(::chdir(saved_cwd), 0);
  EXPECT_TRUE(relative.ok()) << relative.error;
  EXPECT_EQ(test_support::read_file(dir.path("out/inside.txt")), "inside");
  struct stat st;
  EXPECT_NE(::lstat(dir.path("out/pwned").c_str(), &st), 0);
  EXPECT_NE(::lstat(dir.path("pwned").c_str(), &st), 0);

  test_support::write_file(dir.path("broken.tar.gz"), "not an archive");
  const ToolResult broken = extract_tar(dir.path("broken.tar.gz"), dir.path("out"), true);
  EXPECT_FALSE(broken.ok());
  EXPECT_NE(broken.error.find("gzip"), std::string::npos) << broken.error;

  const ToolResult no_dir = extract_tar(dir.path(odd_name), dir.path("missing"), true);
  EXPECT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error, "cannot enter " + dir.path("missing") + ": No such file or directory");

  const std::string saved_path = ::getenv("PATH");
  mkdir_recursive(dir.path("empty-bin"));
  ::setenv("PATH", dir.path("empty-bin").c_str(), 1);
  const ToolResult no_tar = extract_tar(dir.path(odd_name), dir.path("out"), true);
  const std::optional<std::string> no_digest = sha256_of_file(dir.path("broken.tar.gz"));
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(no_tar.status, 127);
  EXPECT_EQ(no_tar.error, "tar: not found");
  EXPECT_EQ(no_digest, std::nullopt);
  EXPECT_EQ(sha256_of_file(dir.path("no such file")), std::nullopt);
}

// Of what tar wrote, its reason is the last line that is not one of its
// closing words, whole when short, cut at a character when long.
TEST(PackageFiles, TarsReasonIsItsLastLineBeforeItsClosingWords) {
  const std::string long_name(600, 'a');
  // "é" is two bytes: a cut inside one leaves it out whole.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string error;
    std::string reason;
  };
  const Case cases[] = {
      {"", ""},
      {"tar: ./a: Cannot write: No space left on device\ntar: Exiting with failure status due to previous errors",
       "tar: ./a: Cannot write: No space left on device"},
      {"gzip: stdin: not in gzip format\ntar: Child returned status 1\ntar: Error is not recoverable: exiting now\n",
       "gzip: stdin: not in gzip format"},
      {"tar: ./a: first\ntar: ./b: second\n\ntar: Exiting with failure status due to previous errors",
       "tar: ./b: second"},
      {"tar: Error is not recoverable: exiting now", "tar: Error is not recoverable: exiting now"},
      {"tar: ./a\tb\x1b: Cannot open", "tar: ./a b : Cannot open"},
      {"tar: ./" + long_name + ": Cannot open", "tar: ./" + long_name.substr(0, K_TAR_REASON_BYTES - 7)},
      {"tar: xxxx" + accents, "tar: xxxx" + accents.substr(0, 2 * 251)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 80));
    const std::string reason = tar_reason(ToolResult{2, c.error});
    EXPECT_EQ(reason, c.reason);
    EXPECT_LE(reason.size(), K_TAR_REASON_BYTES);
  }
}

void expect_last_reason_kept(const std::string& parent) {
  TempDir dir(parent);
  mkdir_recursive(dir.path("content"));
  mkdir_recursive(dir.path("out"));
  // Each member's name is longer than a file name may be.
  std::string members;
  for (int i = 10; i < 50; ++i) {
    test_support::write_file(dir.path("content/f" + std::to_string(i)), "x");
    members += " f" + std::to_string(i);
  }
  const std::string long_name(300, 'n');
  ASSERT_TRUE(run_shell("cd " + shell_word(dir.path("content")) + " && tar -cf ../long.tar --transform 's,^f," +
                        long_name + ",'" + members)
                  .ok());
  const ToolResult ran = extract_tar(dir.path("long.tar"), dir.path("out"), false);
  ASSERT_FALSE(ran.ok());
  const std::string reason = tar_reason(ran);
  EXPECT_NE(reason.find(long_name + "49: Cannot open: File name too long"), std::string::npos) << reason;
}

// A run that fails on many members says so at length: the reason is about
// the last of them, since the end of what tar wrote is kept. On the tmpfs of
// /tmp and on the disk of the build tree.
TEST(PackageFiles, AFailedExtractionKeepsTarsLastReason) {
  for (const std::string& parent : {std::string("/tmp"), test_support::disk_parent()}) {
    SCOPED_TRACE(parent);
    expect_last_reason_kept(parent);
  }
}

}  // namespace
}  // namespace velmarch
