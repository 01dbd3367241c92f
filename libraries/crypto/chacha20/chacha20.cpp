#include "libraries/crypto/chacha20/chacha20.h"

#include <cstring>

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

void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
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

  uint32_t x[16];
  std::memcpy(x, state, sizeof(x));
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }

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
