#include "framework/log/log_line_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/log/log_file_io.h"
#include "framework/system/files.h"
#include "tests/support/log_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using velmarch::LogLineIndex;
using velmarch::LogRange;

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> numbered_lines(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

class LogLineIndexTest : public ::testing::Test {
 protected:

  void write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | mode) << text;
  }
  LogRange read(std::uint64_t from, std::uint64_t to) { return read_with_epoch(index_.epoch(), from, to); }
  LogRange read_with_epoch(std::uint64_t epoch, std::uint64_t from, std::uint64_t to) {
    const velmarch::UniqueFd fd = velmarch::open_cloexec(path_, O_RDONLY);
    EXPECT_TRUE(fd);
    return index_.read(fd.get(), path_, epoch, from, to);
  }
  std::vector<std::uint64_t> checkpoint_lines() const {
    std::vector<std::uint64_t> lines;
    for (const auto& cp : index_.checkpoints()) lines.push_back(cp.line_number);
    return lines;
  }

  test_support::TempDir dir_;
  const std::string path_ = dir_.path("app.log");
  LogLineIndex index_;
};

TEST_F(LogLineIndexTest, RangesOfATenLineFile) {
  write(numbered(1, 10));
  struct Case {
    std::uint64_t from, to;
    std::uint64_t want_from;
    int first, last;  // expected line numbers; first > last for none
  };
  const Case cases[] = {
      {3, 5, 3, 3, 5}, {0, 0, 1, 1, 10}, {8, 20, 8, 8, 10}, {11, 0, 0, 1, 0}, {5, 3, 0, 1, 0}, {10, 10, 10, 10, 10},
  };
  for (const auto& c : cases) {
    const LogRange r = read(c.from, c.to);
    EXPECT_EQ(r.total_lines, 10u) << c.from << ".." << c.to;
    EXPECT_EQ(r.from_line, c.want_from) << c.from << ".." << c.to;
    EXPECT_EQ(r.lines, numbered_lines(c.first, c.last)) << c.from << ".." << c.to;
    EXPECT_TRUE(r.available);
  }
}

TEST_F(LogLineIndexTest, EmptyFileAndLastLineWithoutNewline) {
  write("");
  LogRange r = read(0, 0);
  EXPECT_EQ(r.total_lines, 0u);
  EXPECT_EQ(r.from_line, 0u);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(r.available);

  write("a\n\nlast");
  r = read(0, 0);
  EXPECT_EQ(r.total_lines, 3u);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "", "last"}));
}

TEST_F(LogLineIndexTest, IndexFilledByFirstFullReadAndReusedAfter) {
  write(numbered(1, 1000));
  LogRange r = read(1, 1);
  EXPECT_EQ(r.total_lines, 1000u);
  EXPECT_EQ(checkpoint_lines(), (std::vector<std::uint64_t>{1, 257, 513, 769}));
  EXPECT_EQ(index_.line_count(), 1000u);

  // Blank out the lines before line 513 in place, newlines included, past
  // the first 4096 bytes (which the index compares to notice a rewritten
  // file): a read that starts at the checkpoint still numbers from 513, a
  // scan from the start could not.
  {
    constexpr std::size_t K_COMPARED = 4096;
    const std::size_t before_513 = numbered(1, 512).size();
    ASSERT_GT(before_513, K_COMPARED + 100);
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(K_COMPARED);
    f.write(std::string(before_513 - K_COMPARED, 'x').data(), static_cast<std::streamsize>(before_513 - K_COMPARED));
  }
  r = read(600, 602);
  EXPECT_EQ(r.from_line, 600u);
  EXPECT_EQ(r.lines, numbered_lines(600, 602));
  EXPECT_EQ(r.total_lines, 1000u);

  write(numbered(1001, 1300), std::ios::app);
  r = read(1200, 1201);
  EXPECT_EQ(r.total_lines, 1300u);
  EXPECT_EQ(r.lines, numbered_lines(1200, 1201));
  EXPECT_EQ(checkpoint_lines().back(), 769u);
  EXPECT_EQ(index_.line_count(), 1000u);
}

TEST_F(LogLineIndexTest, SmallerOrOtherFileResetsIndex) {
  write(numbered(1, 600));
  read(0, 0);
  ASSERT_EQ(checkpoint_lines().size(), 3u);
  write(numbered(1, 10));  // same path, smaller file
  LogRange r = read(0, 0);
  EXPECT_EQ(r.total_lines, 10u);
  EXPECT_EQ(checkpoint_lines(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(index_.path(), path_);

  const std::string other = dir_.path("app.log.3");
  std::ofstream(other) << numbered(1, 300);
  const velmarch::UniqueFd fd = velmarch::open_cloexec(other, O_RDONLY);
  r = index_.read(fd.get(), other, index_.epoch(), 0, 0);
  EXPECT_EQ(r.total_lines, 300u);
  EXPECT_EQ(index_.path(), other);
  EXPECT_EQ(checkpoint_lines(), (std::vector<std::uint64_t>{1, 257}));
}

// A new, larger file at the same path with other line positions. On a real
// disk the new file usually gets the old one's freed inode number; /tmp is
// a tmpfs in the test launcher, which never hands one out again.
TEST(LogLineIndexReplacedFile, IsNotTakenForTheOld) {
  struct Case {
    const char* where;
    std::string parent;
  };
  const Case cases[] = {{"on disk", test_support::disk_parent()}, {"on tmpfs", "/tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    test_support::TempDir dir(c.parent);
    const std::string path = dir.path("app.log");
    LogLineIndex index;
    const auto read = [&](std::uint64_t from, std::uint64_t to) {
      const velmarch::UniqueFd fd = velmarch::open_cloexec(path, O_RDONLY);
      return index.read(fd.get(), path, index.epoch(), from, to);
    };
    test_support::write_file(path, numbered(1, 600));
    read(0, 0);
    ASSERT_EQ(index.checkpoints().size(), 3u);
    ::unlink(path.c_str());
    test_support::write_file(path, std::string(5000, 'y') + "\n" + numbered(2, 700));
    EXPECT_EQ(read(520, 520).lines, numbered_lines(520, 520));
    // The same content again, rewritten in place: same inode, same birth.
    test_support::write_file(path, std::string(6000, 'z') + "\n" + numbered(2, 800));
    EXPECT_EQ(read(700, 700).lines, numbered_lines(700, 700));
  }
}

TEST_F(LogLineIndexTest, InvalidateForgetsFileAndRefusesEarlierReads) {
  write(numbered(1, 600));
  const std::uint64_t before = index_.epoch();
  index_.invalidate();
  EXPECT_NE(index_.epoch(), before);
  // A read begun before the invalidation gives its lines but leaves no index.
  const LogRange r = read_with_epoch(before, 0, 0);
  EXPECT_EQ(r.total_lines, 600u);
  EXPECT_TRUE(index_.checkpoints().empty());
  read(0, 0);
  EXPECT_EQ(checkpoint_lines().size(), 3u);
  index_.invalidate();
  EXPECT_TRUE(index_.checkpoints().empty());
  EXPECT_EQ(index_.path(), "");
}

}  // namespace
