#include "libraries/crypto/chacha20/chacha20.h"

namespace proto::crypto {
namespace {

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr uint32_t rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d = rotl(d ^ a, 16);
  c += d; b = rotl(b ^ c, 12);
  a += b; d = rotl(d ^ a, 8);
  c += d; b = rotl(b ^ c, 7);
}

}  // namespace

ChaCha20::ChaCha20(const Key& key) : key_(key) {}

std::array<uint8_t, ChaCha20::K_BLOCK_SIZE> ChaCha20::block(const Nonce& nonce,
                                                            uint32_t counter) const {
  uint32_t state[16];
  for (int i = 0; i < 4; ++i) state[i] = K_SIGMA_WORDS[i];
  for (int i = 0; i < 8; ++i) state[4 + i] = load_le32(key_.data() + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = load_le32(nonce.data() + 4 * i);

  uint32_t x0 = state[0], x1 = state[1], x2 = state[2], x3 = state[3];
  uint32_t x4 = state[4], x5 = state[5], x6 = state[6], x7 = state[7];
  uint32_t x8 = state[8], x9 = state[9], x10 = state[10], x11 = state[11];
  uint32_t x12 = state[12], x13 = state[13], x14 = state[14], x15 = state[15];
  for (int round = 0; round < 10; ++round) {
    quarter_round(x0, x4, x8, x12);
    quarter_round(x1, x5, x9, x13);
    quarter_round(x2, x6, x10, x14);
    quarter_round(x3, x7, x11, x15);
    quarter_round(x0, x5, x10, x15);
    quarter_round(x1, x6, x11, x12);
    quarter_round(x2, x7, x8, x13);
    quarter_round(x3, x4, x9, x14);
  }
  const uint32_t x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};

  std::array<uint8_t, K_BLOCK_SIZE> out;
  for (int i = 0; i < 16; ++i) store_le32(out.data() + 4 * i, x[i] + state[i]);
  return out;
}

void ChaCha20::apply_in_place(uint8_t* data, size_t size, const Nonce& nonce,
                              uint32_t counter) const {
  for (size_t done = 0; done < size; done += K_BLOCK_SIZE, ++counter) {
    const auto stream = block(nonce, counter);
    const size_t n = size - done < K_BLOCK_SIZE ? size - done : K_BLOCK_SIZE;
    for (size_t i = 0; i < n; ++i) data[done + i] ^= stream[i];
  }
}

void ChaCha20::apply(std::vector<uint8_t>& data, const Nonce& nonce, uint32_t counter) const {
  if (data.empty()) return;
  apply_in_place(data.data(), data.size(), nonce, counter);
}

void ChaCha20::encrypt(std::vector<uint8_t>& data, const Nonce& nonce, uint32_t counter) const {
  apply(data, nonce, counter);
}

}  // namespace proto::crypto
