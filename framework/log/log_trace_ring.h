// A fixed ring of the last N log calls, written and read without locks. Each
// slot carries a sequence number, so that a reader (a copy, or a signal
// handler reading in place) never takes a slot that is being rewritten.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "logger/log_level.h"

namespace velmarch {

// One recorded call, as readers receive it.
struct LogTraceEntry {
  std::uint64_t ts_us = 0;          // microseconds since the Unix epoch
  LogLevel level = LogLevel::INFO;
  char text[200] = {};              // the message, NUL-terminated within 200 bytes
};

namespace detail {

// Copies min(n, cap - 1) bytes of `src` to `dst` and a NUL after them; a
// text that was cut ends in "..." when cap - 1 > 3. Does nothing when cap is 0.
void copy_truncated(char* dst, std::size_t cap, const char* src, std::size_t n);

}  // namespace detail

// One slot of a ring. A slot with sequence 0 was never written; record k of
// the ring leaves 2k + 2 when complete, and an odd value while being written.
class LogTraceSlot {
 public:
  // Copies the slot into *out; false (*out then holds no valid record) while the slot
  // is being written or was rewritten during the copy. Lock-free, allocates
  // nothing, safe in a signal handler.
  bool load(LogTraceEntry* out) const noexcept;

  // Stores record number `record`; `text` holds 200 bytes ending in a NUL.
  // Gives up (false) when the slot is being written by another recorder or
  // already holds a newer record.
  bool store(std::uint64_t record, std::uint64_t ts_us, LogLevel level, const char* text) noexcept;

 private:
  static constexpr std::size_t K_TEXT_WORDS = sizeof(LogTraceEntry::text) / sizeof(std::uint64_t);
  static_assert(K_TEXT_WORDS * sizeof(std::uint64_t) == sizeof(LogTraceEntry::text));

  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> ts_us_{0};
  std::atomic<std::uint8_t> level_{static_cast<std::uint8_t>(LogLevel::INFO)};
  std::array<std::atomic<std::uint64_t>, K_TEXT_WORDS> text_words_{};
};

template <std::size_t N>
class LogTraceRingBuffer {
 public:
  using Entries = std::array<LogTraceEntry, N>;
  using Slots = std::array<LogTraceSlot, N>;

  // Stores one call in slot (record number mod N); any thread, no lock. A
  // text longer than 199 bytes is cut to 196 bytes and "...".
  void record(std::uint64_t ts_us, LogLevel level, const std::string& text) noexcept {
    const std::uint64_t k = write_count_.fetch_add(1, std::memory_order_relaxed);
    char buf[sizeof(LogTraceEntry::text)];
    detail::copy_truncated(buf, sizeof(buf), text.data(), text.size());
    slots_[k % N].store(k, ts_us, level, buf);
  }

  // A copy of every slot and the write count read before copying. A slot
  // still being written after a few retries is given as a default entry.
  std::pair<Entries, std::uint64_t> snapshot() const {
    std::pair<Entries, std::uint64_t> out;
    out.second = write_count_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < N; ++i) {
      bool ok = false;
      for (int attempt = 0; attempt < 100 && !(ok = slots_[i].load(&out.first[i])); ++attempt) {
        std::this_thread::yield();
      }
      if (!ok) out.first[i] = LogTraceEntry{};
    }
    return out;
  }

  // The slots themselves, for readers that can neither copy nor allocate
  // (read each with LogTraceSlot::load).
  const Slots& raw_entries() const { return slots_; }

  // Number of records made since construction.
  std::uint64_t raw_write_index() const { return write_count_.load(std::memory_order_relaxed); }

 private:
  Slots slots_;
  std::atomic<std::uint64_t> write_count_{0};
};

}  // namespace velmarch
