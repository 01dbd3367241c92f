#include "libraries/crc/crcSoft/crc_soft.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace {

using Table = std::array<uint32_t, 256>;

constexpr uint32_t K_POLYNOMIAL = 0xEDB88320u;
// Bytes per lane in the four-lane loop; the lanes of one block are
// neighbours in memory, joined after each block.
constexpr size_t K_LANE_SIZE = 128;
constexpr size_t K_LANES = 4;

// K_SLICES[0] is the byte-wise table; K_SLICES[k][b] is the checksum register
// after byte b followed by k zero bytes, so eight bytes are one lookup each.
constexpr std::array<Table, 8> make_slices() {
  std::array<Table, 8> slices{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? K_POLYNOMIAL ^ (c >> 1) : c >> 1;
    slices[0][i] = c;
  }
  for (size_t k = 1; k < slices.size(); ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      slices[k][i] = (slices[k - 1][i] >> 8) ^ slices[0][slices[k - 1][i] & 0xFFu];
    }
  }
  return slices;
}

constexpr std::array<Table, 8> K_SLICES = make_slices();

// The register `c` advanced over `count` zero bytes.
constexpr uint32_t over_zeros(uint32_t c, size_t count) {
  for (size_t i = 0; i < count; ++i) c = K_SLICES[0][c & 0xFFu] ^ (c >> 8);
  return c;
}

// K_LANE_SHIFT[k][b]: the register holding byte b at byte position k advanced
// over one lane of zero bytes. Advancing is linear, so a whole register
// takes one lookup per byte.
constexpr std::array<Table, 4> make_lane_shift() {
  std::array<Table, 4> shift{};
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t i = 0; i < 256; ++i) shift[k][i] = over_zeros(i << (8 * k), K_LANE_SIZE);
  }
  return shift;
}

constexpr std::array<Table, 4> K_LANE_SHIFT = make_lane_shift();

inline uint32_t over_lane(uint32_t c) {
  return K_LANE_SHIFT[0][c & 0xFFu] ^ K_LANE_SHIFT[1][(c >> 8) & 0xFFu] ^ K_LANE_SHIFT[2][(c >> 16) & 0xFFu] ^
         K_LANE_SHIFT[3][c >> 24];
}

inline uint32_t step_byte(uint32_t c, unsigned char b) { return K_SLICES[0][(c ^ b) & 0xFFu] ^ (c >> 8); }

// The register after the eight bytes at `p`.
inline uint32_t step_eight(uint32_t c, const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  w ^= c;
  return K_SLICES[7][w & 0xFFu] ^ K_SLICES[6][(w >> 8) & 0xFFu] ^ K_SLICES[5][(w >> 16) & 0xFFu] ^
         K_SLICES[4][(w >> 24) & 0xFFu] ^ K_SLICES[3][(w >> 32) & 0xFFu] ^ K_SLICES[2][(w >> 40) & 0xFFu] ^
         K_SLICES[1][(w >> 48) & 0xFFu] ^ K_SLICES[0][w >> 56];
}

uint32_t update_bytewise(uint32_t c, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) c = step_byte(c, p[i]);
  return c;
}

uint32_t update(uint32_t c, const unsigned char* p, size_t n) {
  if constexpr (std::endian::native != std::endian::little) {
    return update_bytewise(c, p, n);
  } else {
    // Four lanes: the first continues the register, the others start from
    // 0; the register of a whole block is each lane's advanced over the
    // lanes after it.
    while (n >= K_LANES * K_LANE_SIZE) {
      uint32_t r0 = c;
      uint32_t r1 = 0;
      uint32_t r2 = 0;
      uint32_t r3 = 0;
      for (size_t i = 0; i < K_LANE_SIZE; i += 8) {
        r0 = step_eight(r0, p + i);
        r1 = step_eight(r1, p + K_LANE_SIZE + i);
        r2 = step_eight(r2, p + 2 * K_LANE_SIZE + i);
        r3 = step_eight(r3, p + 3 * K_LANE_SIZE + i);
      }
      c = over_lane(over_lane(over_lane(r0) ^ r1) ^ r2) ^ r3;
      p += K_LANES * K_LANE_SIZE;
      n -= K_LANES * K_LANE_SIZE;
    }
    for (; n >= 8; n -= 8, p += 8) c = step_eight(c, p);
    return update_bytewise(c, p, n);
  }
}

}  // namespace

CrcSoft::CrcSoft() : ICrc("crc32 arm module") {}

uint32_t CrcSoft::calc(CustomSpan<unsigned char> data) { return append(0, data); }

uint32_t CrcSoft::append(uint32_t previous, CustomSpan<unsigned char> data) {
  return ~update(~previous, data.data(), data.size());
}
