// The merge of the two trace rings, the last log calls and the last bus
// frames, into one list ordered by time, oldest first, a log entry before a
// bus entry of the same time. It reads the rings in place or from copies,
// allocates nothing and takes no lock, so the fatal-signal path can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "framework/bus/diagnostics/bus_trace.h"
#include "framework/log/log_trace_ring.h"

namespace velmarch {
namespace detail {

// One ring element into an entry: a copy as it is, a live slot through its
// sequence check. False for a slot that is being written.
inline bool load_trace_entry(const LogTraceEntry& entry, LogTraceEntry& out) noexcept {
  out = entry;
  return true;
}
inline bool load_trace_entry(const LogTraceSlot& slot, LogTraceEntry& out) noexcept { return slot.load(&out); }
inline bool load_trace_entry(const bus::BusTraceEntry& entry, bus::BusTraceEntry& out) noexcept {
  out = entry;
  return true;
}
template <class Slot>
auto load_trace_entry(const Slot& slot, bus::BusTraceEntry& out) noexcept -> decltype(slot.read(out)) {
  return slot.read(out);
}

inline std::uint64_t trace_time(const LogTraceEntry& entry) noexcept { return entry.ts_us; }
inline std::uint64_t trace_time(const bus::BusTraceEntry& entry) noexcept { return entry.timestamp_us; }

// Walks the valid entries of a ring oldest first: of a ring of N slots with
// write count w, the last min(w, N) records, starting at slot w mod N once
// the ring has wrapped. Slots that cannot be read are passed over.
template <class Ring, class Entry>
class TraceCursor {
 public:
  TraceCursor(const Ring& ring, std::uint64_t write_count) noexcept
      : ring_(ring),
        size_(std::size(ring)),
        count_(write_count < size_ ? write_count : size_),
        first_(write_count < size_ ? 0 : write_count % size_) {
    advance();
  }

  bool valid() const noexcept { return valid_; }
  const Entry& entry() const noexcept { return entry_; }

  void advance() noexcept {
    valid_ = false;
    while (!valid_ && next_ < count_) {
      valid_ = load_trace_entry(ring_[(first_ + next_) % size_], entry_);
      ++next_;
    }
  }

 private:
  const Ring& ring_;
  const std::uint64_t size_;
  const std::uint64_t count_;
  const std::uint64_t first_;
  std::uint64_t next_ = 0;
  bool valid_ = false;
  Entry entry_{};
};

}  // namespace detail

// Calls on_log(const LogTraceEntry&) and on_bus(const bus::BusTraceEntry&)
// for the entries of both rings in merged order. Each ring is an indexable
// range of entries or live slots with its running write count; each is taken
// to be in time order from its oldest slot.
template <class LogRing, class BusRing, class OnLog, class OnBus>
void merge_log_and_bus_trace(const LogRing& log_ring, std::uint64_t log_write_count, const BusRing& bus_ring,
                             std::uint64_t bus_write_count, OnLog&& on_log, OnBus&& on_bus) {
  detail::TraceCursor<LogRing, LogTraceEntry> log(log_ring, log_write_count);
  detail::TraceCursor<BusRing, bus::BusTraceEntry> bus(bus_ring, bus_write_count);
  while (log.valid() || bus.valid()) {
    if (log.valid() && (!bus.valid() || detail::trace_time(log.entry()) <= detail::trace_time(bus.entry()))) {
      on_log(log.entry());
      log.advance();
    } else {
      on_bus(bus.entry());
      bus.advance();
    }
  }
}

}  // namespace velmarch
