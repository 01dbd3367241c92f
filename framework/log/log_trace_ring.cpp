#include "framework/log/log_trace_ring.h"

#include <algorithm>
#include <cstring>

namespace velmarch {

namespace detail {

void copy_truncated(char* dst, std::size_t cap, const char* src, std::size_t n) {
  if (cap == 0) return;
  const std::size_t m = cap - 1;
  const std::size_t taken = std::min(n, m);
  std::memcpy(dst, src, taken);
  dst[taken] = '\0';
  if (n > m && m > 3) std::memset(dst + m - 3, '.', 3);
}

}  // namespace detail

bool LogTraceSlot::store(std::uint64_t record, std::uint64_t ts_us, LogLevel level, const char* text) noexcept {
  const std::uint64_t mine = 2 * record + 1;
  std::uint64_t seen = sequence_.load(std::memory_order_relaxed);
  do {
    if ((seen & 1) != 0 || seen > mine) return false;
  } while (!sequence_.compare_exchange_weak(seen, mine, std::memory_order_relaxed));

  // Release stores: a reader that sees any of them also sees the odd
  // sequence stored before, and so rejects the copy.
  ts_us_.store(ts_us, std::memory_order_release);
  level_.store(static_cast<std::uint8_t>(level), std::memory_order_release);
  const std::size_t used = std::strlen(text) + 1;
  const std::size_t words = (used + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  char padded[sizeof(LogTraceEntry::text)];
  std::memcpy(padded, text, used);
  std::memset(padded + used, 0, words * sizeof(std::uint64_t) - used);
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word;
    std::memcpy(&word, padded + i * sizeof(word), sizeof(word));
    text_words_[i].store(word, std::memory_order_release);
  }
  sequence_.store(mine + 1, std::memory_order_release);
  return true;
}

bool LogTraceSlot::load(LogTraceEntry* out) const noexcept {
  const std::uint64_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) != 0) return false;
  out->ts_us = ts_us_.load(std::memory_order_acquire);
  out->level = static_cast<LogLevel>(level_.load(std::memory_order_acquire));
  for (std::size_t i = 0; i < K_TEXT_WORDS; ++i) {
    const std::uint64_t word = text_words_[i].load(std::memory_order_acquire);
    std::memcpy(out->text + i * sizeof(word), &word, sizeof(word));
  }
  return sequence_.load(std::memory_order_relaxed) == before;
}

}  // namespace velmarch
