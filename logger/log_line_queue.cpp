#include "logger/log_line_queue.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace {

constexpr std::size_t K_PAGE_BYTES = 4096;

// K_LARGE_BLOCK_BYTES aligned to their own size, so that the system can back
// them with one huge page.
char* map_large_block() {
  constexpr std::size_t K_BYTES = LogLineQueue::K_LARGE_BLOCK_BYTES;
  void* mapped = ::mmap(nullptr, 2 * K_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* const block = start + ((K_BYTES - address % K_BYTES) % K_BYTES);
  if (block > start) ::munmap(start, static_cast<std::size_t>(block - start));
  ::munmap(block + K_BYTES, static_cast<std::size_t>(start + K_BYTES - block));
  ::madvise(block, K_BYTES, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void LogLineQueue::Block::Free::operator()(char* bytes) const {
  if (capacity == K_LARGE_BLOCK_BYTES) {
    ::munmap(bytes, capacity);
  } else {
    delete[] bytes;
  }
}

LogLineQueue::LogLineQueue() { spare_.reserve(K_MAX_SPARE_BLOCKS); }

std::size_t LogLineQueue::block_bytes_for(std::size_t line_size) const {
  const std::size_t bytes = bytes_for(line_size);
  const std::size_t standard = blocks_.size() >= K_BLOCKS_BEFORE_LARGE ? K_LARGE_BLOCK_BYTES : K_BLOCK_BYTES;
  return bytes > standard ? bytes : standard;
}

LogLineQueue::Block LogLineQueue::make_block(std::size_t bytes) {
  Block block;
  char* memory = bytes == K_LARGE_BLOCK_BYTES ? map_large_block() : new char[bytes];
  block.bytes_ = std::unique_ptr<char, Block::Free>(memory, Block::Free{bytes});
  for (std::size_t at = 0; at < bytes; at += K_PAGE_BYTES) memory[at] = 0;
  return block;
}

void LogLineQueue::add_block(Block block) { spare_.push_back(std::move(block)); }

std::size_t LogLineQueue::spare_with_room(std::size_t bytes) const {
  for (std::size_t i = spare_.size(); i > 0; --i) {
    if (spare_[i - 1].capacity() >= bytes) return i - 1;
  }
  return spare_.size();
}

bool LogLineQueue::has_room(std::size_t line_size) const {
  const std::size_t bytes = bytes_for(line_size);
  if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().used_ >= bytes) return true;
  return spare_with_room(bytes) < spare_.size();
}

void LogLineQueue::push(LogLevel level, std::string_view line) {
  const std::size_t bytes = bytes_for(line.size());
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().used_ < bytes) {
    const std::size_t spare = spare_with_room(bytes);
    if (spare < spare_.size()) {
      std::swap(spare_[spare], spare_.back());
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    } else {
      blocks_.push_back(make_block(block_bytes_for(line.size())));
    }
  }
  Block& block = blocks_.back();
  char* at = block.bytes_.get() + block.used_;
  const std::size_t length = line.size() + 1;
  std::memcpy(at, &length, sizeof(length));
  at[sizeof(length)] = static_cast<char>(level);
  at += K_HEADER_BYTES;
  std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\n';
  block.used_ += bytes;
}

std::size_t LogLineQueue::spare_bytes() const {
  std::size_t bytes = 0;
  for (const Block& block : spare_) bytes += block.capacity();
  return bytes;
}

void LogLineQueue::take_lines(LogLineQueue& into) { into.blocks_.swap(blocks_); }

void LogLineQueue::take_back_blocks(LogLineQueue& drained) {
  const auto count = [](const std::vector<Block>& blocks, std::size_t capacity) {
    std::size_t n = 0;
    for (const Block& block : blocks) n += block.capacity() == capacity ? 1 : 0;
    return n;
  };
  const std::size_t large_waiting = count(blocks_, K_LARGE_BLOCK_BYTES);
  std::size_t small = 0;
  std::size_t large = 0;
  const auto keep = [&](const Block& block) {
    if (block.capacity() == K_BLOCK_BYTES) return small++ < K_MAX_SPARE_BLOCKS;
    if (block.capacity() == K_LARGE_BLOCK_BYTES) return large++ < large_waiting;
    return false;
  };
  std::vector<Block>& rest = drained.blocks_;
  const std::size_t returned = rest.size();
  // Spare blocks beyond the limits join the rest.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < spare_.size(); ++i) {
    if (!keep(spare_[i])) {
      rest.push_back(std::move(spare_[i]));
    } else if (kept++ != i) {
      spare_[kept - 1] = std::move(spare_[i]);
    }
  }
  spare_.resize(kept);
  std::size_t left = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i < returned && keep(rest[i])) {
      rest[i].used_ = 0;
      spare_.push_back(std::move(rest[i]));
    } else if (left++ != i) {
      rest[left - 1] = std::move(rest[i]);
    }
  }
  rest.resize(left);
}
