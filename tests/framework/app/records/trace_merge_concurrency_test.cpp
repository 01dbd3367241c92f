#include "framework/app/records/trace_merge.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace velmarch {
namespace {

// The fatal-signal path reads both rings in place while other threads go on
// recording: every entry it takes must be whole, and the reading must be free
// of data races.
TEST(TraceMergeConcurrency, ReadsLiveRingsWhileThreadsRecord) {
  auto log_ring = std::make_unique<LogTraceRingBuffer<500>>();
  auto bus_ring = std::make_unique<bus::BusTraceRingBuffer<500>>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint64_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
        if (w == 0) {
          log_ring->record(i, LogLevel::INFO, "entry-" + std::to_string(i));
        } else {
          bus_ring->record(i, 'T', proto::bus::MessageType::EVENT, 7, 9, 0, 3, "topic", "abc");
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  test_support::eventually(
      [&] { return log_ring->raw_write_index() >= 1000 && bus_ring->raw_write_index() >= 1000; },
      std::chrono::seconds(5), std::chrono::milliseconds(1));
  std::uint64_t seen = 0;
  for (int pass = 0; pass < 50 || (seen < 1000 && std::chrono::steady_clock::now() < deadline); ++pass) {
    merge_log_and_bus_trace(
        log_ring->raw_entries(), log_ring->raw_write_index(), bus_ring->raw_entries(), bus_ring->raw_write_index(),
        [&](const LogTraceEntry& e) {
          ++seen;
          if (e.ts_us != 0) {
            EXPECT_EQ(std::string(e.text), "entry-" + std::to_string(e.ts_us));
          }
        },
        [&](const bus::BusTraceEntry& e) {
          ++seen;
          if (e.timestamp_us != 0) {
            EXPECT_EQ(std::string(e.topic), "topic");
            EXPECT_EQ(e.length, 3u);
          }
        });
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace velmarch
