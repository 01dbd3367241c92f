#include "platform/stack_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(StackTrace, CapturesAndDescribesTheCallingStack) {
  void* frames[32];
  const int count = platform::capture_stack(frames, 32);
  ASSERT_GT(count, 1);
  EXPECT_EQ(platform::describe_stack(frames, count).size(), static_cast<std::size_t>(count));
  EXPECT_EQ(platform::capture_stack(frames, 0), 0);
  EXPECT_TRUE(platform::describe_stack(frames, 0).empty());
}

TEST(StackTrace, WritesOneSymbolLinePerFrame) {
  void* frames[32];
  const int count = platform::capture_stack(frames, 32);
  char path[] = "/tmp/stack_trace_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  platform::write_stack_symbols(frames, count, fd);
  std::string text(1 << 16, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  ::unlink(path);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<std::size_t>(count));
}

}  // namespace
