// Formatted log lines with their levels, first in first out, packed one after
// another into blocks of contiguous memory. A reader takes every line at once
// (take_lines) and hands the emptied blocks back (take_back_blocks), and
// later lines are copied into them: under a steady load appending allocates
// nothing. Blocks can be made outside the owner's lock (block_bytes_for,
// make_block, add_block). Not synchronised; its owner guards it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "logger/log_level.h"

class LogLineQueue {
 public:
  // Room of a block while few lines wait.
  static constexpr std::size_t K_BLOCK_BYTES = 16 * 1024;
  // Room of a block once K_BLOCKS_BEFORE_LARGE blocks wait: one huge page,
  // so that the memory of a burst comes a page fault per 2 MiB.
  static constexpr std::size_t K_LARGE_BLOCK_BYTES = 2 * 1024 * 1024;
  static constexpr std::size_t K_BLOCKS_BEFORE_LARGE = 4;
  // Emptied blocks of K_BLOCK_BYTES kept for reuse at most. Large blocks are
  // kept only while as many wait in the queue, so that the memory of a
  // burst is given back once it has been written.
  static constexpr std::size_t K_MAX_SPARE_BLOCKS = 16;

  // Memory for lines, moved into a queue by add_block.
  class Block {
   public:
    Block() = default;

   private:
    friend class LogLineQueue;
    struct Free {
      std::size_t capacity;
      void operator()(char* bytes) const;
    };
    std::unique_ptr<char, Free> bytes_;
    std::size_t used_ = 0;
    std::size_t capacity() const { return bytes_.get_deleter().capacity; }
  };

  LogLineQueue();

  // The room of the block to make when push() of a line of `line_size`
  // bytes finds none (has_room false).
  std::size_t block_bytes_for(std::size_t line_size) const;

  // A block of `bytes` (from block_bytes_for), its pages already touched,
  // so that copying lines into it does not stop at each new page.
  static Block make_block(std::size_t bytes);

  // Adds `block` to the blocks that lines are copied into.
  void add_block(Block block);

  // Whether push() of a line of `line_size` bytes finds room without making
  // a block.
  bool has_room(std::size_t line_size) const;

  // Copies `line` and a newline to the end of the queue, making a block when
  // there is no room.
  void push(LogLevel level, std::string_view line);

  bool empty() const { return blocks_.empty(); }

  // The room of the spare blocks: memory kept for later lines.
  std::size_t spare_bytes() const;

  // Moves every line of this queue into `into`, which must be empty; this
  // queue is empty afterwards and keeps its spare blocks.
  void take_lines(LogLineQueue& into);

  // Keeps `drained`'s blocks, their lines dropped, as spare blocks of this
  // queue as far as the limits above allow; the rest, and spare blocks
  // beyond the limits, go to `drained` for its owner to free (clear),
  // outside any lock.
  void take_back_blocks(LogLineQueue& drained);

  // Drops every line and frees the blocks that held them.
  void clear() { blocks_.clear(); }

  // Calls on_line(level, text) for every line in order, `text` ending in the
  // newline that push added.
  template <typename OnLine>
  void for_each(OnLine&& on_line) const {
    for (const Block& block : blocks_) {
      const char* at = block.bytes_.get();
      const char* const end = at + block.used_;
      while (at < end) {
        std::size_t length;
        std::memcpy(&length, at, sizeof(length));
        const auto level = static_cast<LogLevel>(at[sizeof(length)]);
        at += K_HEADER_BYTES;
        on_line(level, std::string_view(at, length));
        at += length;
      }
    }
  }

 private:
  // Each line: its length with the newline, its level, its bytes.
  static constexpr std::size_t K_HEADER_BYTES = sizeof(std::size_t) + 1;

  static std::size_t bytes_for(std::size_t line_size) { return K_HEADER_BYTES + line_size + 1; }

  // The index in spare_ of a block with room for `bytes`, or spare_.size().
  std::size_t spare_with_room(std::size_t bytes) const;

  std::vector<Block> blocks_;  // in the order of their lines
  std::vector<Block> spare_;   // empty
};
