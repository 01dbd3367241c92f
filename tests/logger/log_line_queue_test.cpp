#include "logger/log_line_queue.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Line = std::pair<LogLevel, std::string>;

std::vector<Line> lines_of(const LogLineQueue& queue) {
  std::vector<Line> lines;
  queue.for_each([&](LogLevel level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
  return lines;
}

// Lines of these sizes, over and over, until `bytes` have been pushed; what
// for_each must give back.
std::vector<Line> push_lines(LogLineQueue& queue, std::size_t bytes) {
  const std::size_t sizes[] = {0, 1, 100, LogLineQueue::K_BLOCK_BYTES - 20, 3 * LogLineQueue::K_BLOCK_BYTES, 7};
  std::vector<Line> pushed;
  for (std::size_t total = 0, i = 0; total < bytes; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    const auto level = static_cast<LogLevel>(i % 5);
    const std::string line(size, static_cast<char>('a' + i % 26));
    queue.push(level, line);
    pushed.emplace_back(level, line + "\n");
    total += size;
  }
  return pushed;
}

TEST(LogLineQueue, GivesEveryLineInOrderWithItsLevelAcrossBlocksOfEverySize) {
  LogLineQueue queue;
  EXPECT_TRUE(queue.empty());
  // Beyond the small blocks into large ones, with lines longer than a block.
  const std::vector<Line> pushed = push_lines(queue, 3 * LogLineQueue::K_LARGE_BLOCK_BYTES);
  EXPECT_FALSE(queue.empty());
  LogLineQueue batch;
  queue.take_lines(batch);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(lines_of(queue).empty());
  EXPECT_EQ(lines_of(batch), pushed);
}

TEST(LogLineQueue, BlocksComeBackForLaterLinesAndABurstsMemoryIsGivenBack) {
  LogLineQueue queue;
  LogLineQueue batch;
  queue.push(LogLevel::INFO, "one");
  queue.take_lines(batch);
  EXPECT_FALSE(queue.has_room(100));
  queue.take_back_blocks(batch);
  batch.clear();
  EXPECT_EQ(queue.spare_bytes(), LogLineQueue::K_BLOCK_BYTES);
  EXPECT_TRUE(queue.has_room(100));
  queue.push(LogLevel::INFO, "two");
  EXPECT_EQ(queue.spare_bytes(), 0u);
  EXPECT_EQ(lines_of(queue), (std::vector<Line>{{LogLevel::INFO, "two\n"}}));

  // A burst written while new lines wait in large blocks: its large blocks
  // are kept for them. Written with nothing waiting: only the small blocks
  // up to their limit stay.
  struct Case {
    const char* name;
    std::size_t waiting_bytes;
    std::size_t min_spare;
    std::size_t max_spare;
  };
  const std::size_t small_limit = LogLineQueue::K_MAX_SPARE_BLOCKS * LogLineQueue::K_BLOCK_BYTES;
  const Case cases[] = {
      {"lines wait", 2 * LogLineQueue::K_LARGE_BLOCK_BYTES, LogLineQueue::K_LARGE_BLOCK_BYTES, SIZE_MAX},
      {"nothing waits", 0, 0, small_limit},
  };
  for (const Case& c : cases) {
    LogLineQueue burst_queue;
    LogLineQueue written;
    push_lines(burst_queue, 8 * LogLineQueue::K_LARGE_BLOCK_BYTES);
    burst_queue.take_lines(written);
    const std::vector<Line> waiting = push_lines(burst_queue, c.waiting_bytes);
    const std::size_t spare_before = burst_queue.spare_bytes();
    burst_queue.take_back_blocks(written);
    const std::size_t kept = burst_queue.spare_bytes() - spare_before;
    EXPECT_GE(kept, c.min_spare) << c.name;
    EXPECT_LE(kept, c.max_spare) << c.name;
    EXPECT_FALSE(written.empty()) << c.name;  // the rest, for its owner to free
    written.clear();
    EXPECT_EQ(lines_of(burst_queue), waiting) << c.name;
  }
}

}  // namespace
