#include "framework/app/records/trace_merge.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/crash_log.h"
#include "framework/app/records/incident_reports.h"
#include "tests/support/record_test_support.h"

namespace velmarch {
namespace {

using proto::bus::MessageType;

// The two rings of a process, filled by the tests.
struct Rings {
  LogTraceRingBuffer<500> log;
  bus::BusTraceRingBuffer<500> bus;
};

// "L<time>" and "B<time>" in merged order.
template <class LogRing, class BusRing>
std::string merged(const LogRing& log, std::uint64_t log_count, const BusRing& bus, std::uint64_t bus_count) {
  std::string out;
  merge_log_and_bus_trace(
      log, log_count, bus, bus_count, [&](const LogTraceEntry& e) { out += "L" + std::to_string(e.ts_us) + " "; },
      [&](const bus::BusTraceEntry& e) { out += "B" + std::to_string(e.timestamp_us) + " "; });
  return out;
}

TEST(TraceMerge, MergesByTimeLogFirstOnEqualTimes) {
  auto rings = std::make_unique<Rings>();
  rings->log.record(10, LogLevel::INFO, "a");
  rings->log.record(20, LogLevel::INFO, "b");
  rings->log.record(40, LogLevel::INFO, "c");
  rings->bus.record(5, 'T', MessageType::EVENT, 1, 2, 0, 0, "t", "");
  rings->bus.record(20, 'R', MessageType::EVENT, 1, 2, 0, 0, "t", "");
  rings->bus.record(30, 'R', MessageType::EVENT, 1, 2, 0, 0, "t", "");
  const std::string want = "B5 L10 L20 B20 B30 L40 ";
  EXPECT_EQ(merged(rings->log.raw_entries(), rings->log.raw_write_index(), rings->bus.raw_entries(),
                   rings->bus.raw_write_index()),
            want);
  const auto log_copy = rings->log.snapshot();
  const auto bus_copy = rings->bus.snapshot();
  EXPECT_EQ(merged(log_copy.first, log_copy.second, bus_copy.first, bus_copy.second), want);
  EXPECT_EQ(merged(log_copy.first, 0, bus_copy.first, 0), "");
  EXPECT_EQ(merged(log_copy.first, 3, bus_copy.first, 0), "L10 L20 L40 ");
}

TEST(TraceMerge, AWrappedRingGivesItsNewestEntriesOldestFirst) {
  auto rings = std::make_unique<Rings>();
  for (int i = 0; i < 3; ++i) rings->log.record(1000 + i * 700, LogLevel::INFO, "log");
  for (int i = 0; i < 700; ++i) rings->bus.record(static_cast<std::uint64_t>(i) * 10, 'T', MessageType::EVENT, 1, 2, 0, 0, "", "");
  std::vector<std::uint64_t> bus_times;
  std::vector<std::size_t> log_positions;
  merge_log_and_bus_trace(
      rings->log.raw_entries(), rings->log.raw_write_index(), rings->bus.raw_entries(), rings->bus.raw_write_index(),
      [&](const LogTraceEntry&) { log_positions.push_back(bus_times.size()); },
      [&](const bus::BusTraceEntry& e) { bus_times.push_back(e.timestamp_us); });
  ASSERT_EQ(bus_times.size(), 500u);
  EXPECT_EQ(bus_times.front(), 2000u);  // frames 200 to 699 remain
  EXPECT_EQ(bus_times.back(), 6990u);
  for (std::size_t i = 1; i < bus_times.size(); ++i) ASSERT_LT(bus_times[i - 1], bus_times[i]);
  // Log times 1000, 1700 and 2400: before frame 200 (2000), at 1700 too, and
  // right before the frame stamped 2400, which ties and comes after it.
  EXPECT_EQ(log_positions, (std::vector<std::size_t>{0, 0, 40}));
}

class ActivityLines : public testing::ScratchDir {
 protected:
  void fill(Rings& rings) {
    rings.log.record(100, LogLevel::WARNING, "disk low\nforged line");
    rings.log.record(300, static_cast<LogLevel>(9), std::string(250, 'x'));
    rings.bus.record(200, 'T', MessageType::REQUEST, 200, 1211, 7, 42, "session_history", "max_records=5");
    rings.bus.record(300, 'R', static_cast<MessageType>(0x5), 4294967295u, 0, 0, 3, "", "(raw 3b)");
    rings.bus.record(400, '?', MessageType::EVENT, 1, 2, 0, 0, std::string(40, 't'), "");
  }
};

TEST_F(ActivityLines, CrashRecordForm) {
  auto rings = std::make_unique<Rings>();
  fill(*rings);
  CrashLog log(path("crash.log"));
  log.open_signal_safe();
  log.write_trace_signal_safe(rings->log.raw_entries(), rings->log.raw_write_index(), rings->bus.raw_entries(),
                              rings->bus.raw_write_index());
  const std::string long_text = std::string(196, 'x') + "...";
  EXPECT_EQ(testing::read_text(log.path()),
            "--- recent activity ---\n"
            "[LOG WARNING] ts=100 disk low forged line\n"
            "[BUS REQUEST TX] ts=200 200 -> 1211 msg_id=7 topic=\"session_history\" data=[max_records=5] (42b)\n"
            "[LOG UNKNOWN] ts=300 " + long_text + "\n"
            "[BUS UNKNOWN RX] ts=300 4294967295 -> 0 data=[(raw 3b)] (3b)\n"
            "[BUS EVENT RX] ts=400 1 -> 2 topic=\"" + std::string(28, 't') + "...\" data=[] (0b)\n");
}

TEST_F(ActivityLines, IncidentReportForm) {
  auto rings = std::make_unique<Rings>();
  fill(*rings);
  const auto log_copy = rings->log.snapshot();
  const auto bus_copy = rings->bus.snapshot();
  std::ostringstream out;
  append_merged_trace(out, log_copy.first, log_copy.second, bus_copy.first, bus_copy.second);
  const std::string long_text = std::string(196, 'x') + "...";
  EXPECT_EQ(out.str(),
            "[LOG WARNING] ts=100 disk low forged line\n"
            "[BUS REQUEST(0x40) TX] ts=200 200 -> 1211 msg_id=7 topic=\"session_history\" data=[max_records=5] (42b)\n"
            "[LOG UNKNOWN] ts=300 " + long_text + "\n"
            "[BUS UNKNOWN(0x5) RX] ts=300 4294967295 -> 0 data=[(raw 3b)] (3b)\n"
            "[BUS EVENT(0x30) RX] ts=400 1 -> 2 topic=\"" + std::string(28, 't') + "...\" data=[] (0b)\n");
}

}  // namespace
}  // namespace velmarch
