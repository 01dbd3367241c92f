#include "proto/rx_container.h"

#include <zlib.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proto/bus_test_support.h"

namespace {

using namespace proto_test;

// What the callback should see of one frame: its type, source and payload
// (no value for the payload kind without bytes).
struct Expected {
  uint8_t type;
  std::optional<std::vector<uint8_t>> bytes;
  uint16_t source = 200;
};

struct ParserCase {
  const char* name;
  std::vector<uint8_t> stream;
  std::vector<Expected> frames;
  uint32_t source_match = 0;
  uint16_t channel_min = 0;
  uint16_t channel_max = 0;
};

const std::vector<uint8_t> K_HELLO = {'h', 'e', 'l', 'l', 'o'};

std::vector<uint8_t> frame_with(void (*edit)(RawFrame&)) {
  RawFrame f;
  f.data = K_HELLO;
  edit(f);
  return raw_frame(f);
}

std::vector<ParserCase> parser_cases() {
  const auto discovery = worked_frame_discovery();
  const auto event = worked_frame_event();
  const Expected discovery_seen{0x20, std::nullopt};
  const Expected event_seen{0x30, K_HELLO};
  std::vector<uint8_t> wrong_crc = event;
  wrong_crc.back() ^= 0x01;
  std::vector<uint8_t> big(4096, 0x5A);
  return {
      {"discovery request", discovery, {discovery_seen}},
      {"event", event, {event_seen}},
      {"two frames back to back", concat({discovery, event, discovery}), {discovery_seen, event_seen, discovery_seen}},
      {"garbage before", concat({{0x00, 0xFF, 0xB0, 0x12, 0x55, 0xB0}, event}), {event_seen}},
      {"garbage between", concat({discovery, {0x01, 0xB0, 0x55, 0x7E}, event}), {discovery_seen, event_seen}},
      {"broken partial prefix", concat({{0xB0, 0x55, 0xB0}, event}), {event_seen}},
      {"TYPE byte examined as a prefix start",
       concat({{0xB0, 0x55, 0xB0, 0x55, 0x02}, discovery}),
       {discovery_seen}},
      {"wrong CRC", concat({wrong_crc, discovery}), {discovery_seen}},
      {"LEN below the counted fields", concat({frame_with([](RawFrame& f) { f.len = 11; }), discovery}),
       {discovery_seen}},
      {"LEN of zero", concat({frame_with([](RawFrame& f) { f.len = 0; }), discovery}), {discovery_seen}},
      {"payload above 4096", concat({frame_with([](RawFrame& f) { f.len = 12 + 4097; }), discovery}),
       {discovery_seen}},
      {"payload of exactly 4096", raw_frame([&] {
         RawFrame f;
         f.data = big;
         return f;
       }()),
       {{0x30, big}}},
      {"unknown message type", concat({frame_with([](RawFrame& f) { f.type = 0x22; }), discovery}),
       {discovery_seen}},
      {"type 0 and 0xFF", concat({frame_with([](RawFrame& f) { f.type = 0x00; }),
                                  frame_with([](RawFrame& f) { f.type = 0xFF; }), event}),
       {event_seen}},
      {"every known type",
       concat({frame_with([](RawFrame& f) { f.type = 0x10; }), frame_with([](RawFrame& f) { f.type = 0x11; }),
               frame_with([](RawFrame& f) { f.type = 0x12; }), frame_with([](RawFrame& f) { f.type = 0x21; }),
               frame_with([](RawFrame& f) { f.type = 0x40; }), frame_with([](RawFrame& f) { f.type = 0x41; })}),
       {{0x10, K_HELLO}, {0x11, K_HELLO}, {0x12, K_HELLO}, {0x21, K_HELLO}, {0x40, K_HELLO}, {0x41, K_HELLO}}},
      {"empty kind reads no DATA whatever LEN leaves", raw_frame([] {
         RawFrame f;
         f.type = 0x20;
         f.len = 12 + 5;
         return f;
       }()),
       {discovery_seen}},
      {"mask bits without members", frame_with([](RawFrame& f) { f.opt = {0x00, 0x80}; }), {event_seen}},
      {"members grow the optional field", frame_with([](RawFrame& f) {
         f.opt = {0x12, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
       }),
       {event_seen}},
      {"other VERSION and DEST are delivered", frame_with([](RawFrame& f) {
         f.version = 7;
         f.dest = 12345;
       }),
       {event_seen}},
      {"own SOURCE dropped", concat({discovery, frame_with([](RawFrame& f) { f.source = 201; })}),
       {{0x30, K_HELLO, 201}}, 200},
      {"own SOURCE compares the low 16 bits", concat({discovery, event}), {}, 0x100C8},
      {"CHANNEL accept range",
       concat({frame_with([](RawFrame& f) { f.channel = 0; }), frame_with([](RawFrame& f) { f.channel = 1; }),
               frame_with([](RawFrame& f) { f.channel = 3; }), frame_with([](RawFrame& f) { f.channel = 4; })}),
       {event_seen, event_seen}, 0, 1, 3},
      {"empty accept range", event, {}, 0, 5, 3},
      {"only garbage", {0x00, 0x55, 0xB0, 0x55, 0xB0, 0x00, 0xB0, 0x55}, {}},
  };
}

std::vector<Received> parse(const ParserCase& c, const std::vector<size_t>& cuts) {
  BusRx rx;
  rx.set_source_match_value(c.source_match);
  rx.set_channel_accept_range(c.channel_min, c.channel_max);
  FrameSink sink(rx);
  size_t consumed = 0;
  size_t at = 0;
  for (size_t cut : cuts) {
    rx.fill(CustomSpan<uint8_t>(c.stream.data() + at, cut - at), consumed);
    at = cut;
  }
  rx.fill(CustomSpan<uint8_t>(c.stream.data() + at, c.stream.size() - at), consumed);
  return sink.frames();
}

void expect_frames(const std::vector<Received>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].source, want[i].source);
    if (want[i].bytes) {
      ASSERT_TRUE(got[i].has_bytes());
      EXPECT_EQ(got[i].bytes(), *want[i].bytes);
    } else {
      EXPECT_TRUE(std::holds_alternative<proto::EmptyDataType>(got[i].data));
    }
  }
}

TEST(StreamParserTest, CaseTableInOnePiece) {
  for (const auto& c : parser_cases()) {
    SCOPED_TRACE(c.name);
    expect_frames(parse(c, {}), c.frames);
  }
}

TEST(StreamParserTest, CaseTableInFixedChunks) {
  for (const auto& c : parser_cases()) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
      std::vector<size_t> cuts;
      for (size_t at = chunk; at < c.stream.size(); at += chunk) cuts.push_back(at);
      expect_frames(parse(c, cuts), c.frames);
    }
  }
}

TEST(StreamParserTest, CaseTableSplitAtEveryByteBoundary) {
  for (const auto& c : parser_cases()) {
    if (c.stream.size() > 512) continue;  // the chunked runs cover the long ones
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.name << ", split at " << cut);
      expect_frames(parse(c, {cut}), c.frames);
    }
  }
}

TEST(StreamParserTest, DeliveredFrameIsIdenticalWhateverTheChunking) {
  const auto event = worked_frame_event();
  BusRx whole;
  FrameSink whole_sink(whole);
  feed(whole, event);
  BusRx bytewise;
  FrameSink byte_sink(bytewise);
  feed(bytewise, event, 1);
  ASSERT_EQ(whole_sink.frames().size(), 1u);
  ASSERT_EQ(byte_sink.frames().size(), 1u);
  const Received& a = whole_sink.frames()[0];
  const Received& b = byte_sink.frames()[0];
  EXPECT_EQ(a.opt, b.opt);
  EXPECT_EQ(a.len, b.len);
  EXPECT_EQ(a.crc, b.crc);
  EXPECT_EQ(a.bytes(), b.bytes());
  // The frame sits in the receive buffer as received, but for the CRC,
  // which is stored in host order.
  std::vector<uint8_t> in_buffer = event;
  std::swap(in_buffer[event.size() - 2], in_buffer[event.size() - 1]);
  EXPECT_EQ(std::vector<uint8_t>(g_rx_buffer, g_rx_buffer + event.size()), in_buffer);
}

TEST(StreamParserTest, CallbacksNewestFirstAndReleasedTokensErased) {
  BusRx rx;
  std::vector<int> calls;
  auto first = rx.add_receive_callback([&](BusRx&) { calls.push_back(1); });
  auto second = rx.add_receive_callback([&](BusRx&) { calls.push_back(2); });
  feed(rx, worked_frame_discovery());
  EXPECT_EQ(calls, (std::vector<int>{2, 1}));
  calls.clear();
  second.reset();
  feed(rx, worked_frame_discovery());
  EXPECT_EQ(calls, (std::vector<int>{1}));
}

TEST(StreamParserTest, CallbackSeesTheFrameInPlace) {
  BusRx rx;
  size_t data_offset = 0;
  size_t opt_received = 0;
  auto token = rx.add_receive_callback([&](BusRx& parser) {
    data_offset = parser.get<proto::DATA_FIELD>().offset;
    opt_received = parser.get<proto::OPT_FIELD>().received;
  });
  feed(rx, worked_frame_event());
  EXPECT_EQ(data_offset, 24u);
  EXPECT_EQ(opt_received, 8u);
  EXPECT_EQ(rx.field_index(), 0u);  // reset after the callbacks
}

// A datagram cut inside its payload leaves DATA with bytes received; a
// restart drops them so that the next frame is parsed from scratch.
TEST(StreamParserTest, RestartDropsAFrameInProgress) {
  RawFrame longer;
  longer.data = pattern_bytes(100);
  const auto truncated = raw_frame(longer);
  const std::vector<uint8_t> head(truncated.begin(), truncated.begin() + 70);
  RawFrame next;
  next.data = pattern_bytes(300, 9);

  BusRx rx;
  FrameSink sink(rx);
  feed(rx, head);
  EXPECT_GT(rx.get<proto::DATA_FIELD>().received, 0u);
  rx.restart();
  EXPECT_EQ(rx.get<proto::DATA_FIELD>().received, 0u);
  EXPECT_EQ(rx.field_index(), 0u);
  feed(rx, raw_frame(next));
  ASSERT_EQ(sink.frames().size(), 1u);
  EXPECT_EQ(sink.frames()[0].bytes(), next.data);
}

// Captures standard output for the diagnostics tests.
class ParserOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(captured_.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(saved_); }
  std::ostringstream captured_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(ParserOutputTest, SilentWithDebugOff) {
  for (const auto& c : parser_cases()) parse(c, {});
  EXPECT_EQ(captured_.str(), "");
}

TEST_F(ParserOutputTest, CrcMismatchReportAndBrokenFrameDump) {
  auto frame = worked_frame_discovery();
  frame[19] = 0x9B;
  BusRx rx;
  rx.set_debug(true);
  feed(rx, frame);
  const std::string expected =
      "\nMismatch in CRC field:\n"
      "  Expected: 43418 (0x0000A99A)\n"
      "  Received: 43419 (0x0000A99B)\n"
      "-------------BROKEN PACKET START-------------\n"
      "Field ID_FIELD received:  0xB0 0x55 0xB0 0x55\n"
      "Field VERSION_FIELD received:  0x02\n"
      "Field TYPE_FIELD received:  0x20\n"
      "Field CHANNEL_FIELD received:  0x00  0x00\n"
      "Field SOURCE_FIELD received:  0xC8  0x00\n"
      "Field UNKNOWN received:  0x00  0x00\n"
      "Field DEST_FIELD received:  0xFF 0xFF 0xFF 0xFF\n"
      "Field LEN_FIELD received:  0x0C  0x00\n"
      "Field DATA_FIELD received: \n"
      "Field CRC_FIELD received:  0x9B  0xA9\n"
      "-------------BROKEN PACKET STOP-------------\n";
  EXPECT_EQ(captured_.str(), expected);
}

TEST_F(ParserOutputTest, UnknownTypeReport) {
  auto frame = worked_frame_discovery();
  frame[5] = 0x22;
  BusRx rx;
  rx.set_debug(true);
  feed(rx, frame);
  const std::string text = captured_.str();
  EXPECT_EQ(text.rfind("\n---------------------------\nIncorrect type received (method CheckType):\n"
                       "  Received type id: 34\n---------------------------\n"
                       "-------------BROKEN PACKET START-------------\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Field TYPE_FIELD received:  0x22\n-------------BROKEN PACKET STOP"), std::string::npos);
}

// A layout with a JSON field sized by its content: prefix, JSON, CRC.
uint8_t g_json_buffer[proto::K_FRAME_BUFFER_SIZE];
const uint8_t K_JSON_PREFIX[2] = {0x4A, 0x53};
using JsonFields =
    std::tuple<proto::FieldPrototype<proto::ID_FIELD, const uint8_t*, g_json_buffer, proto::NO_FLAGS, 2, 2, K_JSON_PREFIX>,
               proto::FieldPrototype<proto::JSON_FIELD, uint8_t*, g_json_buffer, proto::IN_CRC, 64, SIZE_MAX>,
               proto::FieldPrototype<proto::CRC_FIELD, uint16_t, g_json_buffer, proto::REVERSED, 2, 2>>;
using JsonRx = proto::RxContainer<JsonFields, CrcSoft>;

std::vector<uint8_t> json_frame(const std::string& json) {
  std::vector<uint8_t> frame = {0x4A, 0x53};
  for (char c : json) frame.push_back(static_cast<uint8_t>(c));
  const auto crc = static_cast<uint16_t>(::crc32(0L, reinterpret_cast<const Bytef*>(json.data()), json.size()));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

std::vector<std::string> parse_json(const std::vector<uint8_t>& stream, size_t chunk) {
  JsonRx rx;
  std::vector<std::string> texts;
  auto token = rx.add_receive_callback([&](JsonRx& parser) {
    const auto bytes = parser.get<proto::JSON_FIELD>().get_copy();
    texts.emplace_back(bytes.begin(), bytes.end());
  });
  feed(rx, stream, chunk);
  return texts;
}

TEST(JsonFieldParserTest, FieldEndsWhereTheValueCloses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::string> texts;
  };
  const std::string nested = R"({"a":[1,{"b":"}]\""}],"c":"\\"})";
  const std::string too_long = "{\"k\":\"" + std::string(70, 'x') + "\"}";
  const Case cases[] = {
      {"object", json_frame("{}"), {"{}"}},
      {"nested, with brackets and escapes inside strings", json_frame(nested), {nested}},
      {"array", json_frame("[1,[2],3]"), {"[1,[2],3]"}},
      {"two frames", concat({json_frame("{\"x\":1}"), json_frame("[]")}), {"{\"x\":1}", "[]"}},
      {"a value right after another's closing", concat({json_frame("{}"), json_frame("{\"y\":2}")}),
       {"{}", "{\"y\":2}"}},
      {"closing before opening", concat({json_frame("]"), json_frame("{}")}), {"{}"}},
      {"no bracket at all", concat({json_frame("5"), json_frame("{}")}), {"{}"}},
      {"leading blank", concat({json_frame(" {}"), json_frame("[]")}), {"[]"}},
      {"value longer than the field", concat({json_frame(too_long), json_frame("{}")}), {"{}"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
      EXPECT_EQ(parse_json(c.stream, chunk), c.texts);
    }
  }
}

// A layout with LEN and ALEN, the complement check of LEN.
uint8_t g_alen_buffer[proto::K_FRAME_BUFFER_SIZE];
using AlenFields =
    std::tuple<proto::FieldPrototype<proto::ID_FIELD, const uint8_t*, g_alen_buffer, proto::NO_FLAGS, 2, 2, K_JSON_PREFIX>,
               proto::FieldPrototype<proto::LEN_FIELD, uint16_t, g_alen_buffer, proto::NO_FLAGS, 2, 2>,
               proto::FieldPrototype<proto::ALEN_FIELD, uint8_t, g_alen_buffer, proto::NO_FLAGS, 1, 1>>;

TEST(AlenFieldParserTest, AlenMustBeTheComplementOfLen) {
  proto::RxContainer<AlenFields, CrcSoft> rx;
  std::vector<uint16_t> lens;
  auto token = rx.add_receive_callback([&](auto& parser) { lens.push_back(parser.template get<proto::LEN_FIELD>().get_copy()); });
  const std::vector<uint8_t> stream = {0x4A, 0x53, 0x05, 0x00, 0xFA,   // 5 and ~5
                                       0x4A, 0x53, 0x05, 0x00, 0xFB,   // wrong complement
                                       0x4A, 0x53, 0x00, 0x01, 0xFF,   // 256 never matches
                                       0x4A, 0x53, 0xFF, 0x00, 0x00};  // 255 and ~255
  feed(rx, stream);
  EXPECT_EQ(lens, (std::vector<uint16_t>{5, 255}));
}

}  // namespace
