#include "framework/log/log_trace_ring.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmarch::LogTraceEntry;
using velmarch::LogTraceRingBuffer;
using velmarch::LogTraceSlot;

// The records a reader takes, oldest first.
template <std::size_t N>
std::vector<LogTraceEntry> oldest_first(const LogTraceRingBuffer<N>& ring) {
  const auto [entries, count] = ring.snapshot();
  std::vector<LogTraceEntry> out;
  const std::size_t valid = count < N ? count : N;
  const std::size_t start = count < N ? 0 : count % N;
  for (std::size_t i = 0; i < valid; ++i) out.push_back(entries[(start + i) % N]);
  return out;
}

TEST(LogTraceRingTest, FreshRingHoldsDefaultEntries) {
  LogTraceRingBuffer<500> ring;
  const auto [entries, count] = ring.snapshot();
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ring.raw_write_index(), 0u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.ts_us, 0u);
    EXPECT_EQ(e.level, LogLevel::INFO);
    EXPECT_STREQ(e.text, "");
  }
  LogTraceEntry raw;
  EXPECT_TRUE(ring.raw_entries()[7].load(&raw));
  EXPECT_EQ(raw.ts_us, 0u);
  EXPECT_STREQ(raw.text, "");
}

TEST(LogTraceRingTest, TextsAreCutToFit) {
  struct Case {
    std::size_t length;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {199, std::string(199, 'a')},
      {200, std::string(196, 'a') + "..."},
      {5000, std::string(196, 'a') + "..."},
  };
  LogTraceRingBuffer<4> ring;
  for (const auto& c : cases) {
    ring.record(11, LogLevel::WARNING, std::string(c.length, 'a'));
    const auto [entries, count] = ring.snapshot();
    const LogTraceEntry& e = entries[(count - 1) % 4];
    EXPECT_EQ(std::string(e.text), c.want) << c.length;
    EXPECT_EQ(e.level, LogLevel::WARNING);
    EXPECT_EQ(e.ts_us, 11u);
  }
}

TEST(LogTraceRingTest, ReadersTakeRecordsOldestFirst) {
  LogTraceRingBuffer<500> few;
  for (int i = 0; i < 3; ++i) few.record(100 + i, LogLevel::INFO, "r" + std::to_string(i));
  auto got = oldest_first(few);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_STREQ(got[0].text, "r0");
  EXPECT_STREQ(got[2].text, "r2");

  LogTraceRingBuffer<500> full;
  for (int i = 0; i < 501; ++i) full.record(1000 + i, LogLevel::TRACE, "r" + std::to_string(i));
  EXPECT_EQ(full.raw_write_index(), 501u);
  LogTraceEntry slot0;
  ASSERT_TRUE(full.raw_entries()[0].load(&slot0));
  EXPECT_STREQ(slot0.text, "r500");
  got = oldest_first(full);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_STREQ(got.front().text, "r1");
  EXPECT_EQ(got.front().ts_us, 1001u);
  EXPECT_STREQ(got.back().text, "r500");
}

TEST(LogTraceRingTest, SlotNeverTakesAnOlderRecordOverANewerOne) {
  LogTraceSlot slot;
  char text[200] = "newer";
  ASSERT_TRUE(slot.store(505, 2, LogLevel::ERROR, text));
  std::strcpy(text, "older");
  EXPECT_FALSE(slot.store(5, 1, LogLevel::INFO, text));
  LogTraceEntry e;
  ASSERT_TRUE(slot.load(&e));
  EXPECT_STREQ(e.text, "newer");
  EXPECT_EQ(e.level, LogLevel::ERROR);
}

TEST(LogTraceRingTest, CopyTruncated) {
  struct Case {
    std::size_t cap;
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {4, "0123456789", "012"},    // three bytes fit, no room for dots
      {5, "0123456789", "0..."},
      {11, "0123456789", "0123456789"},
      {10, "0123456789", "012345..."},
      {1, "abc", ""},
  };
  for (const auto& c : cases) {
    char dst[32];
    std::memset(dst, 'z', sizeof(dst));
    velmarch::detail::copy_truncated(dst, c.cap, c.src.data(), c.src.size());
    EXPECT_EQ(std::string(dst), c.want) << c.cap;
  }
  char untouched[4] = {'q', 'q', 'q', '\0'};
  velmarch::detail::copy_truncated(untouched, 0, "abc", 3);
  EXPECT_STREQ(untouched, "qqq");
}

// Writers fill the ring with texts derived from their time stamps while a
// reader copies it; every entry a reader takes must be one whole record. The
// writers go on until the reader has made all its passes over the ring, and
// only passes that found records count, so that every counted pass ran while
// the ring was being written, however the threads are scheduled.
TEST(LogTraceRingTest, ConcurrentRecordsAndReadsNeverTear) {
  LogTraceRingBuffer<64> ring;
  constexpr int K_WRITERS = 4;
  constexpr std::uint64_t K_LEAST_RECORDS = 20000;  // per writer
  constexpr int K_PASSES = 1000;
  auto text_for = [](std::uint64_t ts) { return std::string(20 + ts % 150, static_cast<char>('a' + ts % 26)) + std::to_string(ts); };
  std::atomic<bool> read_enough{false};
  std::atomic<std::uint64_t> written{0};
  int torn = 0;
  long checked = 0;
  std::thread reader([&] {
    for (int passes = 0; passes < K_PASSES;) {
      long seen = 0;
      const auto [entries, count] = ring.snapshot();
      for (const auto& e : entries) {
        if (e.ts_us == 0) continue;
        if (std::string(e.text) != text_for(e.ts_us)) ++torn;
        ++seen;
      }
      LogTraceEntry live;
      for (const auto& slot : ring.raw_entries()) {
        if (!slot.load(&live) || live.ts_us == 0) continue;
        if (std::string(live.text) != text_for(live.ts_us)) ++torn;
        ++seen;
      }
      if (seen > 0) ++passes;
      checked += seen;
    }
    read_enough.store(true);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < K_WRITERS; ++w) {
    writers.emplace_back([&, w] {
      std::uint64_t i = 0;
      // Time stamps of different writers never meet: writer w uses w + 1, w + 1 + K_WRITERS, ...
      for (; i < K_LEAST_RECORDS || !read_enough.load(); ++i) {
        const std::uint64_t ts = 1 + static_cast<std::uint64_t>(w) + i * K_WRITERS;
        ring.record(ts, LogLevel::INFO, text_for(ts));
      }
      written.fetch_add(i);
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GE(checked, K_PASSES);
  EXPECT_EQ(ring.raw_write_index(), written.load());
}

}  // namespace
