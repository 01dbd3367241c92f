#include "libraries/interfaces/tcp/frame_delimiter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/libraries/interfaces/tcp/test_frames.h"

namespace {

using proto::interface::FrameDelimiter;
using transport_test::concat;
using transport_test::make_frame;
using Bytes = std::vector<uint8_t>;

// Feeds `stream` in pieces of `step` bytes; returns the frames cut out.
std::vector<Bytes> cut(const Bytes& stream, size_t step) {
  FrameDelimiter d;
  std::vector<Bytes> frames;
  for (size_t at = 0; at < stream.size(); at += step) {
    const size_t n = std::min(step, stream.size() - at);
    d.append(CustomSpan<uint8_t>(stream.data() + at, n));
    while (auto f = d.next_frame()) frames.emplace_back(f->begin(), f->end());
  }
  return frames;
}

TEST(FrameDelimiter, WorkedFramesAreCutWhole) {
  const Bytes a = transport_test::worked_frame_discovery();
  const Bytes b = transport_test::worked_frame_event();
  EXPECT_EQ(make_frame(0x20, 200, 0, {}), a);  // the test helper agrees with the layout
  EXPECT_EQ(cut(concat({a, b}), 4096), (std::vector<Bytes>{a, b}));
}

TEST(FrameDelimiter, StreamCutAtEveryBoundaryGivesTheSameFrames) {
  const Bytes big = make_frame(0x30, 7, 0x7F, Bytes(4096, 0xAB));  // 4136 bytes, the largest
  ASSERT_EQ(big.size(), FrameDelimiter::K_MAX_FRAME_SIZE);
  const Bytes stream = concat({transport_test::worked_frame_event(), transport_test::worked_frame_discovery(), big});
  const std::vector<Bytes> want = {transport_test::worked_frame_event(), transport_test::worked_frame_discovery(), big};
  for (size_t step = 1; step <= 64; ++step) ASSERT_EQ(cut(stream, step), want) << "step " << step;
  for (size_t split = 1; split < stream.size(); split += 97) {
    FrameDelimiter d;
    std::vector<Bytes> got;
    d.append(CustomSpan<uint8_t>(stream.data(), split));
    while (auto f = d.next_frame()) got.emplace_back(f->begin(), f->end());
    d.append(CustomSpan<uint8_t>(stream.data() + split, stream.size() - split));
    while (auto f = d.next_frame()) got.emplace_back(f->begin(), f->end());
    ASSERT_EQ(got, want) << "split " << split;
  }
}

TEST(FrameDelimiter, BytesThatCannotStartAFrameAreSkipped) {
  const Bytes frame = transport_test::worked_frame_event();
  // A prefix whose LEN is below the fixed fields, and one whose frame would
  // exceed the largest frame.
  Bytes short_len = make_frame(0x30, 1, 0, {});
  short_len[16] = 11;
  Bytes long_len = make_frame(0x30, 1, 0, {});
  long_len[16] = uint8_t(4129);
  long_len[17] = uint8_t(4129 >> 8);
  // Members claimed by the mask push LEN's minimum up.
  Bytes members_short = make_frame(0x30, 1, 0x0002, {});
  members_short[20] = 15;  // needs at least 12 + 4

  struct Case { const char* name; Bytes stream; size_t frames; };
  const Case cases[] = {
      {"garbage before", concat({Bytes{1, 2, 3, 0xB0, 0x55, 0xB0}, frame}), 1},
      {"garbage between", concat({frame, Bytes(50, 0xB0), frame}), 2},
      {"prefix halves", concat({Bytes{0xB0, 0x55}, Bytes{0xB0, 0x55, 0xB0, 0x55}, frame}), 1},
      {"LEN too small", concat({short_len, frame}), 1},
      {"LEN too large", concat({long_len, frame}), 1},
      {"LEN below members", concat({members_short, frame}), 1},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(1), size_t(7), c.stream.size()}) {
      const auto got = cut(c.stream, step);
      ASSERT_EQ(got.size(), c.frames) << c.name << " step " << step;
      for (const auto& f : got) EXPECT_EQ(f, frame) << c.name;
    }
  }
}

// A DISCOVERY_REQUEST ends after LEN and the CRC, whatever payload LEN
// leaves within the payload bound; the frame after it is cut whole. LEN
// itself must still fit the payload bound.
TEST(FrameDelimiter, ADiscoveryRequestCarriesNoDataWhateverItsLen) {
  const Bytes event = transport_test::worked_frame_event();
  for (uint16_t claimed : {uint16_t{0}, uint16_t{1}, uint16_t{5}, uint16_t{4096}}) {
    const Bytes discovery = transport_test::discovery_claiming(claimed);
    ASSERT_EQ(discovery.size(), 20u);
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      EXPECT_EQ(cut(concat({discovery, event, discovery}), step), (std::vector<Bytes>{discovery, event, discovery}))
          << "LEN leaving " << claimed << " bytes, step " << step;
    }
  }
  EXPECT_EQ(cut(concat({transport_test::discovery_claiming(4097), event}), 4096), (std::vector<Bytes>{event}))
      << "a LEN beyond the payload bound";
}

TEST(FrameDelimiter, MaskBitsWithoutMembersAddNoBytes) {
  const Bytes frame = make_frame(0x40, 9, 0xFF80 | 0x0009, {'o', 'k'});
  EXPECT_EQ(frame.size(), 12u + 2 + 1 + 4 + 2 + 2 + 2);
  EXPECT_EQ(cut(concat({frame, frame}), 3), (std::vector<Bytes>{frame, frame}));
}

TEST(FrameDelimiter, KeepsOnlyWhatAFrameStillNeeds) {
  FrameDelimiter d;
  const Bytes junk(10000, 0x00);
  d.append(CustomSpan<uint8_t>(junk.data(), junk.size()));
  EXPECT_FALSE(d.next_frame().has_value());
  EXPECT_EQ(d.buffered(), 0u);
  const Bytes tail = {0x01, 0xB0, 0x55, 0xB0};
  d.append(CustomSpan<uint8_t>(tail.data(), tail.size()));
  EXPECT_FALSE(d.next_frame().has_value());
  EXPECT_EQ(d.buffered(), 3u);
}

}  // namespace
