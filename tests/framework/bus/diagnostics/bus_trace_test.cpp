#include "framework/bus/diagnostics/bus_trace.h"

#include "framework/bus/wire/envelope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmarch::bus {
namespace {

using proto::bus::MessageType;

TEST(BusTraceRing, FreshRingHoldsDefaultEntries) {
  auto ring = std::make_unique<BusTraceRingBuffer<K_BUS_TRACE_CAPACITY>>();
  const auto [entries, index] = ring->snapshot();
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(ring->raw_write_index(), 0u);
  for (const auto& e : entries) {
    ASSERT_EQ(e.direction, '?');
    ASSERT_EQ(e.timestamp_us, 0u);
    ASSERT_EQ(e.topic[0], '\0');
    ASSERT_EQ(e.data[0], '\0');
  }
  BusTraceEntry raw;
  EXPECT_TRUE(ring->raw_entries()[0].read(raw));
  EXPECT_EQ(raw.direction, '?');
}

TEST(BusTraceRing, WrapsAfterCapacity) {
  auto ring = std::make_unique<BusTraceRingBuffer<K_BUS_TRACE_CAPACITY>>();
  for (uint32_t k = 1; k <= 501; ++k) {
    ring->record(1000 + k, 'T', MessageType::EVENT, 200, 0xFFFFFFFF, k, 3, "log.line",
                 "n=" + std::to_string(k));
  }
  EXPECT_EQ(ring->raw_write_index(), 501u);
  const auto [entries, index] = ring->snapshot();
  EXPECT_EQ(index, 501u);
  EXPECT_EQ(entries[0].msg_id, 501u);  // the 501st record overwrote slot 0
  EXPECT_EQ(entries[1].msg_id, 2u);    // oldest valid record
  EXPECT_EQ(entries[499].msg_id, 500u);
  EXPECT_STREQ(entries[0].topic, "log.line");
  EXPECT_STREQ(entries[0].data, "n=501");
  EXPECT_EQ(entries[0].direction, 'T');
  EXPECT_EQ(entries[0].timestamp_us, 1501u);

  BusTraceEntry raw;
  ASSERT_TRUE(ring->raw_entries()[1].read(raw));
  EXPECT_EQ(raw.msg_id, 2u);
}

TEST(BusTraceRing, RecordCutsTexts) {
  BusTraceRingBuffer<4> ring;
  ring.record(1, 'R', MessageType::REQUEST, 1, 2, 3, 4, std::string(40, 't'), std::string(200, 'd'));
  const auto [entries, index] = ring.snapshot();
  ASSERT_EQ(index, 1u);
  EXPECT_EQ(std::string(entries[0].topic), std::string(28, 't') + "...");
  EXPECT_EQ(std::string(entries[0].data), std::string(140, 'd') + "...");
}

TEST(BusTraceCopy, TruncationTable) {
  struct Case {
    size_t capacity;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {32, std::string(31, 'a'), std::string(31, 'a')},
      {32, std::string(32, 'a'), std::string(28, 'a') + "..."},
      {32, std::string(40, 'a'), std::string(28, 'a') + "..."},
      {144, std::string(143, 'b'), std::string(143, 'b')},
      {144, std::string(144, 'b'), std::string(140, 'b') + "..."},
      {1, "abc", ""},
      {2, "abc", "a"},
      {4, "abcdef", "abc"},  // limit 3: cut without the mark
      {5, "abcdef", "a..."},
      {8, std::string("ab\0cd", 5), "ab"},
      {8, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::vector<char> dst(c.capacity + 1, 'X');
    detail::copy_truncated(dst.data(), c.capacity, c.source.data(), c.source.size());
    EXPECT_EQ(std::string(dst.data()), c.expected);
    // The last byte inside the capacity is only ever written with a NUL.
    EXPECT_TRUE(dst[c.capacity - 1] == '\0' || dst[c.capacity - 1] == 'X');
    EXPECT_EQ(dst[c.capacity], 'X');  // nothing past the capacity
  }
  char untouched = 'X';
  detail::copy_truncated(&untouched, 0, "abc", 3);
  EXPECT_EQ(untouched, 'X');
}

TEST(BusTraceFormat, DataText) {
  Envelope one;
  one.fields["text"] = "hello";
  one.payload = {1, 2, 3};
  Envelope two;
  two.fields["a"] = "1";
  two.fields["b"] = "2";
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::vector<std::string> accepted;
  };
  const std::vector<Case> cases = {
      {"empty payload", {}, {"(raw 0b)"}},
      {"envelope without fields", encode_envelope(Envelope{}), {""}},
      {"one field, payload hidden", encode_envelope(one), {"text=hello"}},
      {"two fields in map order", encode_envelope(two), {"a=1 b=2", "b=2 a=1"}},
      {"no envelope", std::vector<uint8_t>(70000, 0xFF), {"(raw 70000b)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = format_bus_trace_data(c.payload);
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), text), c.accepted.end()) << text;
  }
}

BusTraceEntry make_entry(uint64_t ts, char dir, uint8_t type, uint32_t src, uint32_t dst,
                         uint32_t msg_id, const char* topic, const char* data, uint16_t length) {
  BusTraceEntry e;
  e.timestamp_us = ts;
  e.direction = dir;
  e.type = static_cast<MessageType>(type);
  e.source = src;
  e.destination = dst;
  e.msg_id = msg_id;
  e.length = length;
  detail::copy_truncated(e.topic, sizeof e.topic, topic, std::strlen(topic));
  detail::copy_truncated(e.data, sizeof e.data, data, std::strlen(data));
  return e;
}

TEST(BusTraceFormat, EntryLines) {
  struct Case {
    BusTraceEntry entry;
    const char* line;
  };
  const std::vector<Case> cases = {
      {make_entry(1700000000123456, 'T', 0x30, 200, 4294967295u, 7, "log.line",
                  "line_number=12 text=hello", 42),
       "2023-11-14T22:13:20.123456Z TX EVENT(0x30) 200 -> 4294967295 msg_id=7 "
       "topic=\"log.line\" data=[line_number=12 text=hello] (42b)"},
      {make_entry(1700000000123456, 'T', 0x30, 200, 4294967295u, 0, "",
                  "line_number=12 text=hello", 42),
       "2023-11-14T22:13:20.123456Z TX EVENT(0x30) 200 -> 4294967295 "
       "data=[line_number=12 text=hello] (42b)"},
      {make_entry(0, '?', 0x00, 0, 0, 0, "", "", 0),
       "1970-01-01T00:00:00.000000Z ? UNKNOWN(0x0) 0 -> 0 data=[] (0b)"},
      {make_entry(42, 'R', 0x41, 5, 6, 9, "", "(raw 3b)", 3),
       "1970-01-01T00:00:00.000042Z RX RESPONSE(0x41) 5 -> 6 msg_id=9 data=[(raw 3b)] (3b)"},
      {make_entry(86400000000ull + 1, 'x', 0x20, 1, 2, 0, "t", "", 4464),
       "1970-01-02T00:00:00.000001Z ? DISCOVERY_REQUEST(0x20) 1 -> 2 topic=\"t\" data=[] "
       "(4464b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bus_trace_entry(c.entry), c.line);
}

}  // namespace
}  // namespace velmarch::bus
