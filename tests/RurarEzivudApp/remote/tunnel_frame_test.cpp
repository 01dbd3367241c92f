// The tunnel's frame header and the terminal sub-frame parser.
#include "RurarEzivudApp/remote/tunnel_frame.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rurarezivud::ConsoleFrameParser;
namespace tunnel = rurarezivud::tunnel;

std::string sub_frame(std::uint8_t type, const std::string& data) {
  unsigned char header[tunnel::K_SUB_HEADER_BYTES];
  tunnel::encode_sub_header(header, type, static_cast<std::uint32_t>(data.size()));
  return std::string(reinterpret_cast<char*>(header), sizeof(header)) + data;
}

using Parsed = std::vector<std::pair<int, std::string>>;

// Feeds the payloads in order; what was handed on, and whether every feed was accepted.
std::pair<Parsed, bool> parse(ConsoleFrameParser& parser, const std::vector<std::string>& payloads) {
  Parsed out;
  bool ok = true;
  for (const std::string& payload : payloads) {
    ok = parser.feed(payload.data(), payload.size(),
                     [&](std::uint8_t type, const char* data, std::size_t n) { out.emplace_back(type, std::string(data, n)); }) &&
         ok;
  }
  return {out, ok};
}

TEST(TunnelFrame, HeaderIsTypeIdAndLengthBigEndian) {
  const auto header = tunnel::encode_header(tunnel::kData, 0x01020304, 0x00400000);
  EXPECT_EQ(std::string(header.begin(), header.end()), std::string("\x03\x01\x02\x03\x04\x00\x40\x00\x00", 9));
  const tunnel::FrameHeader decoded = tunnel::decode_header(header.data());
  EXPECT_EQ(decoded.type, tunnel::kData);
  EXPECT_EQ(decoded.stream_id, 0x01020304u);
  EXPECT_EQ(decoded.length, 0x00400000u);
  unsigned char max[4];
  tunnel::write_u32(max, 0xFFFFFFFF);
  EXPECT_EQ(tunnel::read_u32(max), 0xFFFFFFFFu);
}

TEST(ConsoleFrameParser, SubFramesWholeSplitOrSharingAPayload) {
  const std::string a = sub_frame(1, "ls -l\n");
  const std::string b = sub_frame(2, std::string("\x00\x78\x00\x28", 4));
  const std::string c = sub_frame(1, "");
  const Parsed all = {{1, "ls -l\n"}, {2, std::string("\x00\x78\x00\x28", 4)}, {1, ""}};
  const std::string joined = a + b + c;

  struct Case {
    const char* what;
    std::vector<std::string> payloads;
  };
  std::vector<Case> cases = {
      {"one payload each", {a, b, c}},
      {"all in one payload", {joined}},
      {"a header split", {joined.substr(0, 3), joined.substr(3)}},
      {"data split", {joined.substr(0, 8), joined.substr(8, 9), joined.substr(17)}},
      {"empty payloads between", {"", a, "", b + c, ""}},
  };
  Case bytewise{"one byte a payload", {}};
  for (char ch : joined) bytewise.payloads.emplace_back(1, ch);
  cases.push_back(bytewise);
  for (const Case& c : cases) {
    ConsoleFrameParser parser;
    const auto [parsed, ok] = parse(parser, c.payloads);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(parsed, all) << c.what;
    EXPECT_EQ(parser.buffered(), 0u) << c.what;
  }
}

TEST(ConsoleFrameParser, AnIncompleteSubFrameWaitsAndIsAllThatIsKept) {
  ConsoleFrameParser parser;
  const std::string big = sub_frame(1, std::string(100000, 'x'));
  auto [parsed, ok] = parse(parser, {sub_frame(1, "a") + big.substr(0, 70000)});
  EXPECT_TRUE(ok);
  EXPECT_EQ(parsed, (Parsed{{1, "a"}}));
  EXPECT_EQ(parser.buffered(), 70000u);
  std::tie(parsed, ok) = parse(parser, {big.substr(70000)});
  EXPECT_TRUE(ok);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].second.size(), 100000u);
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(ConsoleFrameParser, ASubFrameOverFourMiBIsRefused) {
  std::string header(5, '\0');
  struct Case {
    std::uint32_t announced;
    bool accepted;
  };
  for (const Case c : {Case{tunnel::K_MAX_SUB_FRAME, true}, Case{tunnel::K_MAX_SUB_FRAME + 1, false},
                       Case{0xFFFFFFFF, false}}) {
    unsigned char h[5];
    tunnel::encode_sub_header(h, 1, c.announced);
    const std::string head(reinterpret_cast<char*>(h), 5);
    // At the start of a payload, and after a sub-frame that was split.
    for (const std::vector<std::string>& payloads :
         {std::vector<std::string>{head}, std::vector<std::string>{sub_frame(1, "ab").substr(0, 6),
                                                                    sub_frame(1, "ab").substr(6) + head},
          std::vector<std::string>{head.substr(0, 2), head.substr(2)}}) {
      ConsoleFrameParser parser;
      const auto [parsed, ok] = parse(parser, payloads);
      EXPECT_EQ(ok, c.accepted) << c.announced;
      EXPECT_LE(parser.buffered(), 5u);
    }
  }
}

}  // namespace
