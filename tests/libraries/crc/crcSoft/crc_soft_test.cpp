#include "libraries/crc/crcSoft/crc_soft.h"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

CustomSpan<unsigned char> view(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }
CustomSpan<unsigned char> view(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

TEST(CrcSoftTest, NameIsTheModuleName) {
  CrcSoft crc;
  EXPECT_STREQ(crc.name(), "crc32 arm module");
}

TEST(CrcSoftTest, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  CrcSoft crc;
  for (const auto& c : cases) {
    crc.reset();
    EXPECT_EQ(crc.calc(view(c.input)), c.crc) << "input of " << c.input.size() << " bytes";
  }
}

TEST(CrcSoftTest, AppendOfEmptyReturnsPrevious) {
  CrcSoft crc;
  for (uint32_t previous : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu, 0x80000000u}) {
    EXPECT_EQ(crc.append(previous, CustomSpan<unsigned char>(nullptr, 0)), previous);
  }
}

TEST(CrcSoftTest, AppendChainsOverEveryTwoAndThreeWaySplit) {
  const std::string text = "123456789";
  CrcSoft crc;
  const uint32_t whole = crc.calc(view(text));
  EXPECT_EQ(crc.append(0, view(text)), whole);
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      uint32_t c = crc.append(0, view(text.substr(0, i)));
      c = crc.append(c, view(text.substr(i, j - i)));
      c = crc.append(c, view(text.substr(j)));
      EXPECT_EQ(c, whole) << "split at " << i << " and " << j;
    }
  }
}

// zlib's crc32 is the same CRC-32; compare over random buffers and random
// split points.
TEST(CrcSoftTest, AgreesWithZlibOnRandomInput) {
  std::mt19937 rng(20240611);
  CrcSoft crc;
  for (int round = 0; round < 200; ++round) {
    const auto bytes = random_bytes(rng, rng() % 5000);
    const uLong expected = ::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
    EXPECT_EQ(crc.calc(view(bytes)), static_cast<uint32_t>(expected));
    const size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
    const CustomSpan<unsigned char> all = view(bytes);
    EXPECT_EQ(crc.append(crc.calc(all.subspan(0, cut)), all.subspan(cut)), static_cast<uint32_t>(expected));
  }
}

// Every length up to four lane blocks and a bit more, from every alignment
// of an eight-byte word, from a fresh start and continuing a previous
// result, and cut at points on and off the word and block boundaries: the
// word and lane paths must give zlib's value wherever they start and stop.
TEST(CrcSoftTest, AgreesWithZlibOverLengthsAlignmentsAndSplits) {
  std::mt19937 rng(7);
  const auto bytes = random_bytes(rng, 2 * 2048 + 64);
  const CustomSpan<unsigned char> all = view(bytes);
  CrcSoft crc;
  auto zlib = [&](uLong previous, size_t offset, size_t size) {
    return static_cast<uint32_t>(::crc32(previous, bytes.data() + offset, static_cast<uInt>(size)));
  };
  for (size_t align = 0; align < 8; ++align) {
    for (size_t size = 0; size <= 2048 + 17; ++size) {
      const auto data = all.subspan(align, size);
      ASSERT_EQ(crc.calc(data), zlib(0, align, size)) << "size " << size << " at offset " << align;
      ASSERT_EQ(crc.append(0xCBF43926u, data), zlib(0xCBF43926u, align, size))
          << "size " << size << " at offset " << align << " after a previous result";
    }
  }
  const size_t size = 4096;
  const uint32_t whole = zlib(0, 3, size);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{511}, size_t{512},
                     size_t{513}, size_t{1000}, size_t{2048}, size_t{4095}, size_t{4096}}) {
    const auto data = all.subspan(3, size);
    EXPECT_EQ(crc.append(crc.calc(data.subspan(0, cut)), data.subspan(cut)), whole) << "cut at " << cut;
  }
  for (int round = 0; round < 500; ++round) {
    const size_t a = rng() % (size + 1);
    const size_t b = a + rng() % (size + 1 - a);
    const auto data = all.subspan(rng() % 8, size);
    uint32_t c = crc.append(0, data.subspan(0, a));
    c = crc.append(c, data.subspan(a, b - a));
    c = crc.append(c, data.subspan(b));
    EXPECT_EQ(c, crc.calc(data)) << "cuts at " << a << " and " << b;
  }
}

// The checksums of the two worked bus frames: the CRC-32 of bytes 4 up to
// the end of DATA, low 16 bits.
TEST(CrcSoftTest, WorkedBusFrameChecksums) {
  struct Case {
    std::vector<uint8_t> covered;
    uint16_t low16;
  };
  const Case cases[] = {
      // DISCOVERY_REQUEST from 200 to every node, no members, no data.
      {{0x02, 0x20, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0x00}, 0xA99A},
      // EVENT from 200 to every node, topic 0x1234, msg id 7, "hello".
      {{0x02, 0x30, 0x00, 0x00, 0xC8, 0x00, 0x03, 0x00, 0x34, 0x12, 0x07, 0x00, 0x00,
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x17, 0x00, 0x68, 0x65, 0x6C, 0x6C, 0x6F},
       0xD37F},
  };
  CrcSoft crc;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint16_t>(crc.calc(view(c.covered))), c.low16);
    // Field by field, as the containers chain it.
    uint32_t chained = 0;
    for (size_t i = 0; i < c.covered.size(); ++i) chained = crc.append(chained, view(c.covered).subspan(i, 1));
    EXPECT_EQ(static_cast<uint16_t>(chained), c.low16);
  }
}

}  // namespace
