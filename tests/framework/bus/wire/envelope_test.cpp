#include "framework/bus/wire/envelope.h"
#include "tests/framework/bus/support/bus_printers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmarch::bus {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EnvelopeCodec, WorkedEncodings) {
  struct Case {
    const char* name;
    Envelope envelope;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {"empty", {}, Bytes(8, 0)},
      {"a=b", {{{"a", "b"}}, {}},
       {0x01, 0, 0, 0, 0x01, 0, 0, 0, 'a', 0x01, 0, 0, 0, 'b', 0, 0, 0, 0}},
      {"status=ok payload {}", {{{"status", "ok"}}, bytes_of("{}")},
       concat({{0x01, 0, 0, 0, 0x06, 0, 0, 0}, bytes_of("status"), {0x02, 0, 0, 0},
               bytes_of("ok"), {0x02, 0, 0, 0}, bytes_of("{}")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_envelope(c.envelope), c.wire);
    auto decoded = try_decode_envelope(c.wire);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.envelope);
  }
  EXPECT_EQ(encode_envelope(Envelope{{{"status", "ok"}}, bytes_of("{}")}).size(), 26u);
}

TEST(EnvelopeCodec, RejectsTruncatedAndMalformedInput) {
  const Bytes one_field = {0x01, 0, 0, 0, 0x01, 0, 0, 0, 'a', 0x01, 0, 0, 0, 'b', 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"no bytes", {}},
      {"one byte", {0}},
      {"three bytes", {0, 0, 0}},
      {"count 1 then 7 bytes", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"value length one past the end", {0x01, 0, 0, 0, 0x01, 0, 0, 0, 'a', 0x02, 0, 0, 0, 'b',
                                         0, 0, 0, 0}},
      {"missing payload length", Bytes(one_field.begin(), one_field.end() - 4)},
      {"payload length past the end", {0, 0, 0, 0, 0x05, 0, 0, 0, 'x', 'y'}},
      {"key length huge", {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  Bytes huge_count(100, 0);
  huge_count[0] = 0xE8;  // 1000 fields claimed by a 100-byte input
  huge_count[1] = 0x03;
  cases.push_back({"count 1000 in 100 bytes", huge_count});
  Bytes max_count(16, 0xFF);
  cases.push_back({"count 0xFFFFFFFF", max_count});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = c.input;
    EXPECT_FALSE(try_decode_envelope(c.input).has_value());
    try {
      (void)decode_envelope(c.input);
      ADD_FAILURE() << "decode_envelope did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Envelope: truncated or malformed");
    }
    EXPECT_EQ(c.input, before);
  }
}

TEST(EnvelopeCodec, TrailingBytesDuplicateKeysAndRawBytes) {
  Envelope e;
  e.fields["k"] = "v";
  e.payload = {1, 2, 3};
  Bytes wire = encode_envelope(e);
  Bytes longer = wire;
  longer.insert(longer.end(), {9, 9, 9, 9, 9});
  EXPECT_EQ(decode_envelope(longer), e);

  const Bytes dup = concat({{0x02, 0, 0, 0}, {0x01, 0, 0, 0}, bytes_of("k"), {0x01, 0, 0, 0},
                            bytes_of("1"), {0x01, 0, 0, 0}, bytes_of("k"), {0x01, 0, 0, 0},
                            bytes_of("2"), {0, 0, 0, 0}});
  const Envelope first = decode_envelope(dup);
  ASSERT_EQ(first.fields.size(), 1u);
  EXPECT_EQ(first.fields.at("k"), "1");

  Envelope raw;
  raw.fields[std::string("k\0ey", 4)] = std::string("\x00\xff\x80", 3);
  raw.fields["\xc3\xa9"] = std::string(1, '\0');
  raw.payload = {0, 0xFF, 0};
  EXPECT_EQ(decode_envelope(encode_envelope(raw)), raw);
}

TEST(EnvelopeCodec, ReencodedEnvelopeDecodesEqual) {
  Envelope e;
  for (int i = 0; i < 20; ++i) e.fields["key" + std::to_string(i)] = std::to_string(i * 7);
  e.payload = bytes_of("payload");
  const Bytes wire = encode_envelope(e);
  EXPECT_EQ(wire.size(), 8 + e.payload.size() + [&] {
              size_t n = 0;
              for (const auto& [k, v] : e.fields) n += 8 + k.size() + v.size();
              return n;
            }());
  const Envelope once = decode_envelope(wire);
  EXPECT_EQ(decode_envelope(encode_envelope(once)), e);
}

TEST(EnvelopeCodec, ReadPrimitives) {
  const Bytes out = {1, 2, 3, 4, 'x', 'y'};

  size_t offset = 0;
  uint32_t value = 0;
  ASSERT_TRUE(detail::try_read_u32(out, offset, value));
  EXPECT_EQ(value, 0x04030201u);
  EXPECT_EQ(offset, 4u);
  EXPECT_FALSE(detail::try_read_u32(out, offset, value));
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(value, 0x04030201u);

  std::string text = "keep";
  EXPECT_FALSE(detail::try_read_string(out, offset, 3, text));
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(offset, 4u);
  EXPECT_FALSE(detail::try_read_string(out, offset, 0xFFFFFFFFu, text));
  ASSERT_TRUE(detail::try_read_string(out, offset, 2, text));
  EXPECT_EQ(text, "xy");
  EXPECT_EQ(offset, 6u);
}

}  // namespace
}  // namespace velmarch::bus
