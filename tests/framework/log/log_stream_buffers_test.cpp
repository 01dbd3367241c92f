#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/log/console_stream_buffer.h"
#include "framework/log/resilient_file_buffer.h"
#include "tests/support/log_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::read_file;
using log_test::StreamCapture;

// Opens the protected overrides for the cases the stream interface cannot reach.
class OpenFileBuffer : public ResilientFileBuffer {
 public:
  using ResilientFileBuffer::overflow;
  using ResilientFileBuffer::ResilientFileBuffer;
  using ResilientFileBuffer::xsputn;
};

class OpenConsoleBuffer : public ConsoleStreamBuffer {
 public:
  using ConsoleStreamBuffer::overflow;
};

class ResilientFileBufferTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path(name); }

  test_support::TempDir dir_;
};

TEST_F(ResilientFileBufferTest, MissingDirectoryGoesToConsoleUntilFileCanBeOpened) {
  StreamCapture out(std::cout);
  ResilientFileBuffer buffer(path("later/app.log"));
  EXPECT_FALSE(buffer.is_open());
  EXPECT_FALSE(buffer.is_degraded_to_console());
  std::ostream stream(&buffer);
  stream << "abc" << std::flush;
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(out.text(), "abc");
  EXPECT_TRUE(buffer.is_degraded_to_console());

  ASSERT_EQ(::mkdir(path("later").c_str(), 0755), 0);
  stream << "def\n" << std::flush;
  EXPECT_TRUE(buffer.is_open());
  EXPECT_FALSE(buffer.is_degraded_to_console());
  EXPECT_EQ(read_file(path("later/app.log")), "def\n");
  EXPECT_EQ(out.text(), "abc");
}

TEST_F(ResilientFileBufferTest, FailingWritesAreRetriedThenSentToConsole) {
  ASSERT_EQ(::symlink("/dev/full", path("app.log").c_str()), 0);
  StreamCapture out(std::cout);
  ResilientFileBuffer buffer(path("app.log"));
  ASSERT_TRUE(buffer.is_open());
  std::ostream stream(&buffer);
  stream << "lost disk\n" << std::flush;
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(out.text(), "lost disk\n");
  EXPECT_TRUE(buffer.is_degraded_to_console());
  // A flush with nothing to write does not hide the failure.
  stream.flush();
  EXPECT_TRUE(buffer.is_degraded_to_console());
}

TEST_F(ResilientFileBufferTest, RefusedLinkIsNotOpened) {
  std::ofstream(path("target")) << "keep\n";
  ASSERT_EQ(::symlink(path("target").c_str(), path("app.log").c_str()), 0);
  ResilientFileBuffer refused(path("app.log"), ResilientFileBuffer::Links::kRefuse);
  EXPECT_FALSE(refused.is_open());
  ResilientFileBuffer followed(path("app.log"));
  EXPECT_TRUE(followed.is_open());
  EXPECT_EQ(read_file(path("target")), "keep\n");
}

TEST_F(ResilientFileBufferTest, AppendsAndWritesEachLineWhenItEnds) {
  // A reader on a FIFO sees nothing of a line until its newline arrives, and
  // then the whole line at once.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ResilientFileBuffer buffer(path("fifo"));
  ASSERT_TRUE(buffer.is_open());
  auto drain = [reader] {
    char buf[256];
    const ssize_t n = ::read(reader, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  std::ostream stream(&buffer);
  stream << "first" << 1;
  EXPECT_EQ(drain(), "");
  stream << "\n";
  EXPECT_EQ(drain(), "first1\n");
  stream << "two\nparts";
  EXPECT_EQ(drain(), "");
  stream.put('\n');
  EXPECT_EQ(drain(), "two\nparts\n");
  stream << "unterminated" << std::flush;
  EXPECT_EQ(drain(), "unterminated");
  ::close(reader);

  std::ofstream(path("app.log")) << "earlier run\n";
  ResilientFileBuffer file(path("app.log"));
  std::ostream log(&file);
  log << "appended\n";
  EXPECT_EQ(read_file(path("app.log")), "earlier run\nappended\n");
}

TEST_F(ResilientFileBufferTest, DescriptorIsCloseOnExec) {
  ResilientFileBuffer buffer(path("app.log"));
  ASSERT_TRUE(buffer.is_open());
  const std::vector<int> fds = log_test::descriptors_of(path("app.log"));
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(ResilientFileBufferTest, RotateMovesFileAndOpensNewOne) {
  ResilientFileBuffer buffer(path("app.log"));
  std::ostream stream(&buffer);
  stream << "old line\n" << std::flush;
  EXPECT_TRUE(buffer.rotate(path("app.log.0")));
  EXPECT_TRUE(buffer.is_open());
  EXPECT_EQ(read_file(path("app.log.0")), "old line\n");
  EXPECT_EQ(read_file(path("app.log")), "");
  stream << "new line\n" << std::flush;
  EXPECT_EQ(read_file(path("app.log")), "new line\n");
}

TEST_F(ResilientFileBufferTest, FailedRenameKeepsFileOpenAndSaysSo) {
  ASSERT_EQ(::mkdir(path("app.log.0").c_str(), 0755), 0);
  std::ofstream(path("app.log.0/occupied")) << "x";
  ResilientFileBuffer buffer(path("app.log"));
  std::ostream stream(&buffer);
  stream << "one\n";
  EXPECT_FALSE(buffer.rotate(path("app.log.0")));
  EXPECT_TRUE(buffer.is_open());
  stream << "two\n" << std::flush;
  EXPECT_EQ(read_file(path("app.log")), "one\ntwo\n");
}

TEST_F(ResilientFileBufferTest, TruncateEmptiesFileAndKeepsAppending) {
  ResilientFileBuffer buffer(path("app.log"));
  std::ostream stream(&buffer);
  stream << "a long first line\n" << std::flush;
  EXPECT_TRUE(buffer.truncate());
  EXPECT_EQ(read_file(path("app.log")), "");
  stream << "b\n" << std::flush;
  EXPECT_EQ(read_file(path("app.log")), "b\n");
}

TEST_F(ResilientFileBufferTest, EmptyWriteAndEndOfFileChangeNothing) {
  StreamCapture out(std::cout);
  OpenFileBuffer buffer(path("missing/app.log"));
  EXPECT_EQ(buffer.xsputn("abc", 0), 0);
  const auto eof = std::char_traits<char>::eof();
  EXPECT_NE(buffer.overflow(eof), eof);
  EXPECT_FALSE(buffer.is_degraded_to_console());
  EXPECT_EQ(out.text(), "");
}

TEST(ConsoleStreamBufferTest, ForwardsToStandardOutput) {
  StreamCapture out(std::cout);
  OpenConsoleBuffer buffer;
  std::ostream stream(&buffer);
  stream << "line " << 42 << '\n' << std::flush;
  EXPECT_EQ(out.text(), "line 42\n");
  const auto eof = std::char_traits<char>::eof();
  EXPECT_NE(buffer.overflow(eof), eof);
  EXPECT_EQ(buffer.pubsync(), 0);

  // std::cout keeps an earlier failure in its state for good; what counts is
  // whether this flush gets out.
  std::cout.setstate(std::ios::badbit);
  EXPECT_EQ(buffer.pubsync(), 0);
  std::cout.clear();
  {
    log_test::BrokenStream closed(std::cout);
    EXPECT_EQ(buffer.pubsync(), -1);
  }
  EXPECT_EQ(buffer.pubsync(), 0);
}

// Standard output that failed once and works again takes the lines the file
// cannot: the stream stays good.
TEST_F(ResilientFileBufferTest, ConsoleThatFailedOnceIsUsedAgain) {
  ASSERT_EQ(::symlink("/dev/full", path("app.log").c_str()), 0);
  StreamCapture out(std::cout);
  ResilientFileBuffer buffer(path("app.log"));
  std::ostream stream(&buffer);
  {
    log_test::BrokenStream closed(std::cout);
    stream << "nowhere\n" << std::flush;
    EXPECT_TRUE(stream.bad());
  }
  stream.clear();
  std::cout.setstate(std::ios::badbit);
  stream << "shown\n" << std::flush;
  const bool good = stream.good();
  std::cout.clear();
  EXPECT_TRUE(good);
  EXPECT_EQ(out.text(), "shown\n");
}

}  // namespace
