#include "framework/bus/diagnostics/bus_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmarch::bus {
namespace {

using proto::bus::MessageType;

// Every field of a record is derived from its msg_id, so a torn record,
// one mixing two writes, shows up as a mismatch.
bool consistent(const BusTraceEntry& e) {
  if (e.direction == '?') return e.timestamp_us == 0 && e.msg_id == 0;
  const std::string tag = std::to_string(e.msg_id);
  return e.timestamp_us == e.msg_id && e.source == e.msg_id && e.destination == ~e.msg_id &&
         e.length == static_cast<uint16_t>(e.msg_id) && std::string(e.topic) == "t" + tag &&
         std::string(e.data) == std::string(100, 'd') + tag;
}

TEST(BusTraceConcurrency, ReadersNeverSeeTornRecords) {
  auto ring = std::make_unique<BusTraceRingBuffer<16>>();
  constexpr int K_WRITERS = 4;
  constexpr uint32_t K_PER_WRITER = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < K_WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t i = 0; i < K_PER_WRITER; ++i) {
        const uint32_t id = static_cast<uint32_t>(w) * K_PER_WRITER + i + 1;
        const std::string tag = std::to_string(id);
        ring->record(id, 'T', MessageType::EVENT, id, ~id, id, static_cast<uint16_t>(id),
                     "t" + tag, std::string(100, 'd') + tag);
      }
    });
  }
  std::thread snapshot_reader([&] {
    while (!done.load()) {
      const auto snap = ring->snapshot();
      for (const auto& e : snap.first) {
        if (!consistent(e)) torn.fetch_add(1);
      }
    }
  });
  std::thread raw_reader([&] {
    while (!done.load()) {
      for (const auto& slot : ring->raw_entries()) {
        BusTraceEntry e;
        slot.read(e);
        if (!consistent(e)) torn.fetch_add(1);
      }
    }
  });
  for (auto& t : writers) t.join();
  done.store(true);
  snapshot_reader.join();
  raw_reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(ring->raw_write_index(), uint64_t{K_WRITERS} * K_PER_WRITER);
  const auto snap = ring->snapshot();
  for (const auto& e : snap.first) {
    EXPECT_EQ(e.direction, 'T');
    EXPECT_TRUE(consistent(e));
  }
}

}  // namespace
}  // namespace velmarch::bus
