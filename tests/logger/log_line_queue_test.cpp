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

  // A burst written while lines wait in large blocks: its large blocks are
  // kept for them. Those written with nothing waiting: only small blocks up
  // to their limit stay.
  const std::size_t small_limit = LogLineQueue::K_MAX_SPARE_BLOCKS * LogLineQueue::K_BLOCK_BYTES;
  LogLineQueue burst;
  push_lines(burst, 8 * LogLineQueue::K_LARGE_BLOCK_BYTES);
  burst.take_lines(batch);
  const std::vector<Line> waiting = push_lines(burst, 2 * LogLineQueue::K_LARGE_BLOCK_BYTES);
  burst.take_back_blocks(batch);
  EXPECT_GE(burst.spare_bytes(), LogLineQueue::K_LARGE_BLOCK_BYTES);
  EXPECT_FALSE(batch.empty());  // the rest, for its owner to free
  batch.clear();
  EXPECT_EQ(lines_of(burst), waiting);

  burst.take_lines(batch);
  EXPECT_EQ(lines_of(batch), waiting);
  burst.take_back_blocks(batch);
  EXPECT_LE(burst.spare_bytes(), small_limit);
  EXPECT_FALSE(batch.empty());
  batch.clear();
  EXPECT_TRUE(burst.empty());
}

}  // namespace
