#include "libraries/compression/zlibCompression/zlib_compression.h"

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using proto::compression::compress_payload;
using proto::compression::decompress_payload;

std::vector<uint8_t> text_payload(size_t size) {
  const std::string line = "{\"topic\":\"log.line\",\"level\":\"INFO\",\"text\":\"package started\"}\n";
  std::vector<uint8_t> out;
  while (out.size() < size) out.push_back(uint8_t(line[out.size() % line.size()]));
  return out;
}

std::vector<uint8_t> random_payload(size_t size) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Sizes around the bus node's 1024-byte compression threshold, up to the
// largest payload it sends.
TEST(ZlibCompression, RoundTripsRestoreExactBytes) {
  for (size_t size : {size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(4096), size_t(1048576)}) {
    for (const auto& input : {text_payload(size), random_payload(size)}) {
      const auto packed = compress_payload(input);
      ASSERT_TRUE(packed.has_value()) << size;
      const auto restored = decompress_payload(packed->data(), packed->size(), uint32_t(size));
      ASSERT_TRUE(restored.has_value()) << size;
      EXPECT_EQ(*restored, input) << size;
    }
  }
  // Repetitive text at the threshold shrinks; the bus node relies on that.
  EXPECT_LT(compress_payload(text_payload(1025))->size(), 1025u);
}

TEST(ZlibCompression, ZlibItselfReadsWhatWeWriteAndWeReadWhatItWrites) {
  const auto input = text_payload(1025);
  const auto packed = compress_payload(input);
  ASSERT_TRUE(packed.has_value());
  ASSERT_GE(packed->size(), 2u);
  EXPECT_EQ(((packed->at(0) << 8) | packed->at(1)) % 31, 0) << "RFC 1950 header check";
  EXPECT_EQ(packed->at(0) & 0x0F, 8) << "deflate method";

  std::vector<uint8_t> out(input.size());
  uLongf out_size = uLongf(out.size());
  ASSERT_EQ(uncompress(out.data(), &out_size, packed->data(), uLong(packed->size())), Z_OK);
  EXPECT_EQ(out_size, input.size());
  EXPECT_EQ(out, input);

  for (int level : {1, 9}) {
    std::vector<uint8_t> theirs(compressBound(uLong(input.size())));
    uLongf theirs_size = uLongf(theirs.size());
    ASSERT_EQ(compress2(theirs.data(), &theirs_size, input.data(), uLong(input.size()), level), Z_OK);
    const auto restored = decompress_payload(theirs.data(), theirs_size, uint32_t(input.size()));
    ASSERT_TRUE(restored.has_value()) << level;
    EXPECT_EQ(*restored, input);
  }
}

// compress_payload keeps its stream between calls: each result must still be
// the very stream compress2 writes, whatever the thread compressed before.
TEST(ZlibCompression, SameBytesAsCompress2AcrossCallsAndThreads) {
  auto compress2_of = [](const std::vector<uint8_t>& input) {
    std::vector<uint8_t> out(compressBound(uLong(input.size())));
    uLongf size = uLongf(out.size());
    EXPECT_EQ(compress2(out.data(), &size, input.data(), uLong(input.size()), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(size);
    return out;
  };
  const std::vector<std::vector<uint8_t>> inputs = {text_payload(1048576), text_payload(1025), random_payload(4096),
                                                    text_payload(1), random_payload(70000), text_payload(2000)};
  auto check_all = [&] {
    for (const auto& input : inputs) EXPECT_EQ(compress_payload(input), compress2_of(input)) << input.size();
  };
  check_all();
  std::thread other(check_all);
  check_all();
  other.join();
}

TEST(ZlibCompression, EmptyInputAndTinyInput) {
  EXPECT_FALSE(compress_payload({}).has_value());
  const auto one = compress_payload({0x42});
  ASSERT_TRUE(one.has_value());
  EXPECT_GT(one->size(), 6u);  // header and Adler-32 trailer alone take six bytes
}

TEST(ZlibCompression, WrongDeclaredSizeOrBadStreamGivesNothing) {
  const auto input = text_payload(1024);
  const auto packed = *compress_payload(input);

  struct Case { const char* name; std::vector<uint8_t> stream; uint32_t expected; };
  std::vector<uint8_t> corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  std::vector<uint8_t> truncated(packed.begin(), packed.end() - 1);
  std::vector<uint8_t> bad_trailer = packed;
  bad_trailer.back() ^= 0x01;
  const Case cases[] = {
      {"one byte short", packed, 1023},
      {"one byte long", packed, 1025},
      {"corrupt middle", corrupt, 1024},
      {"truncated", truncated, 1024},
      {"bad Adler-32", bad_trailer, 1024},
      {"not a zlib stream", input, 1024},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(decompress_payload(c.stream.data(), c.stream.size(), c.expected).has_value()) << c.name;
}

TEST(ZlibCompression, GzipAndRawDeflateStreamsAreForeign) {
  const auto input = text_payload(2000);
  for (int window_bits : {15 + 16, -15}) {  // gzip wrapper, raw deflate
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&zs, uLong(input.size())));
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = uInt(input.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    EXPECT_FALSE(decompress_payload(out.data(), out.size(), uint32_t(input.size())).has_value()) << window_bits;
  }
}

TEST(ZlibCompression, RejectedArgumentsGiveNothing) {
  const auto packed = *compress_payload(text_payload(100));
  EXPECT_FALSE(decompress_payload(nullptr, packed.size(), 100).has_value());
  EXPECT_FALSE(decompress_payload(packed.data(), 0, 100).has_value());
  EXPECT_FALSE(decompress_payload(packed.data(), packed.size(), 0).has_value());
}

}  // namespace
