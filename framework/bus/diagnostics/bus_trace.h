// The bus trace: a fixed ring of the last N messages a node sent or received,
// one fixed-size record each, written without locks or allocation and
// readable from a signal handler.
//
// Record k (counting from 0) goes to slot k mod N. Each slot carries a
// sequence number (odd while a writer fills it) so that a reader never takes
// a half-written record: a slot being written reads as a default entry.
#pragma once

#include "proto/bus/message_type.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmarch::bus {

inline constexpr size_t K_BUS_TRACE_TOPIC_SIZE = 32;
inline constexpr size_t K_BUS_TRACE_DATA_SIZE = 144;
inline constexpr size_t K_BUS_TRACE_CAPACITY = 500;

struct BusTraceEntry {
  uint64_t timestamp_us = 0;  // wall clock, microseconds since the epoch (UTC)
  uint32_t source = 0;
  uint32_t destination = 0;   // 0xFFFFFFFF is broadcast
  uint32_t msg_id = 0;        // 0 when the message has none
  uint16_t length = 0;        // payload size modulo 65536
  proto::bus::MessageType type{};
  char direction = '?';       // 'T' sent, 'R' received, '?' never written
  char topic[K_BUS_TRACE_TOPIC_SIZE] = {};  // NUL-terminated
  char data[K_BUS_TRACE_DATA_SIZE] = {};    // NUL-terminated
};

static_assert(sizeof(BusTraceEntry) == 200);
static_assert(std::is_trivially_copyable_v<BusTraceEntry>);

namespace detail {

// Copies min(length, capacity - 1) bytes of `src` and a NUL; a cut text
// ends in "..." when capacity - 1 is at least 4. Capacity 0 writes nothing.
// The byte at capacity - 1 only ever receives a NUL.
void copy_truncated(char* dst, size_t capacity, const char* src, size_t length);

}  // namespace detail

// The Envelope's fields as "key=value" joined by blanks when `payload`
// decodes as one, else "(raw <size>b)".
std::string format_bus_trace_data(const std::vector<uint8_t>& payload);

// One record as a line without line end, e.g.
// 2023-11-14T22:13:20.123456Z TX EVENT(0x30) 200 -> 4294967295 msg_id=7
//   topic="log.line" data=[text=hello] (42b)
std::string format_bus_trace_entry(const BusTraceEntry& entry);

template <size_t N>
class BusTraceRingBuffer {
 public:
  // One slot of the ring, read in place by the crash path.
  class Slot {
   public:
    // Copies the slot's last complete record into `out` and returns true;
    // while a writer is filling the slot, or when one overtook the copy,
    // `out` becomes a default entry and the result is false. Lock-free and
    // allocation-free, so a signal handler may call it.
    bool read(BusTraceEntry& out) const noexcept {
      // A word of a newer write seen here (acquire) makes that writer's odd
      // sequence number visible to the second load, so a torn copy is caught.
      const uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        uint64_t image[K_WORDS];
        for (size_t i = 0; i < K_WORDS; ++i) image[i] = words_[i].load(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) {
          std::memcpy(&out, image, sizeof out);
          return true;
        }
      }
      out = BusTraceEntry{};
      return false;
    }

    Slot() noexcept { store_image(BusTraceEntry{}); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class BusTraceRingBuffer;
    static constexpr size_t K_WORDS = sizeof(BusTraceEntry) / sizeof(uint64_t);
    static_assert(sizeof(BusTraceEntry) % sizeof(uint64_t) == 0);

    void store_image(const BusTraceEntry& entry) noexcept {
      uint64_t image[K_WORDS];
      std::memcpy(image, &entry, sizeof entry);
      for (size_t i = 0; i < K_WORDS; ++i) words_[i].store(image[i], std::memory_order_release);
    }

    // Fills the slot unless another writer holds it (possible only when N
    // records were made while that writer ran); then the record is dropped.
    void write(const BusTraceEntry& entry) noexcept {
      uint64_t seq = sequence_.load(std::memory_order_relaxed);
      do {
        if (seq & 1) return;
      } while (!sequence_.compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed));
      store_image(entry);  // release stores: each orders the odd number before it
      sequence_.store(seq + 2, std::memory_order_release);
    }

    std::atomic<uint64_t> sequence_{0};
    std::atomic<uint64_t> words_[K_WORDS];
  };

  static_assert(N > 0);
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  BusTraceRingBuffer() = default;
  BusTraceRingBuffer(const BusTraceRingBuffer&) = delete;
  BusTraceRingBuffer& operator=(const BusTraceRingBuffer&) = delete;

  // Claims the next slot and fills it; texts are cut with copy_truncated.
  // Takes no lock, allocates nothing, never fails.
  void record(uint64_t timestamp_us, char direction, proto::bus::MessageType type,
              uint32_t source, uint32_t destination, uint32_t msg_id, uint16_t length,
              const std::string& topic, const std::string& data) noexcept {
    const uint64_t k = write_index_.fetch_add(1, std::memory_order_relaxed);
    BusTraceEntry entry;
    entry.timestamp_us = timestamp_us;
    entry.source = source;
    entry.destination = destination;
    entry.msg_id = msg_id;
    entry.length = length;
    entry.type = type;
    entry.direction = direction;
    detail::copy_truncated(entry.topic, sizeof entry.topic, topic.data(), topic.size());
    detail::copy_truncated(entry.data, sizeof entry.data, data.data(), data.size());
    entries_[k % N].write(entry);
  }

  // A copy of the N entries (a slot being written copies as a default
  // entry) with the write index, which is loaded first.
  std::pair<std::array<BusTraceEntry, N>, uint64_t> snapshot() const {
    std::pair<std::array<BusTraceEntry, N>, uint64_t> result;
    result.second = write_index_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < N; ++i) entries_[i].read(result.first[i]);
    return result;
  }

  // The live slots, for readers that must not copy or allocate.
  const std::array<Slot, N>& raw_entries() const noexcept { return entries_; }

  // Records made since construction; the valid ones are the last min(w, N).
  uint64_t raw_write_index() const noexcept {
    return write_index_.load(std::memory_order_relaxed);
  }

 private:
  std::array<Slot, N> entries_;
  std::atomic<uint64_t> write_index_{0};
};

}  // namespace velmarch::bus
