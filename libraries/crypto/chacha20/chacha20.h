// The ChaCha20 stream cipher of RFC 8439 (20 rounds, 32-bit block counter,
// 96-bit nonce). Enciphering and deciphering are the same operation: the
// keystream is XORed into the data. No authentication is provided.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace proto::crypto {

class ChaCha20 {
 public:
  // The four constant words "expand 32-byte k".
  static constexpr std::array<uint32_t, 4> K_SIGMA_WORDS = {0x61707865, 0x3320646e, 0x79622d32,
                                                             0x6b206574};
  static constexpr size_t K_BLOCK_SIZE = 64;

  using Key = std::array<uint8_t, 32>;
  using Nonce = std::array<uint8_t, 12>;

  // Copies the key.
  explicit ChaCha20(const Key& key);

  // One 64-byte keystream block for `nonce` and block `counter`.
  std::array<uint8_t, K_BLOCK_SIZE> block(const Nonce& nonce, uint32_t counter) const;

  // XORs the keystream starting at block `counter` into `size` bytes at
  // `data`; the 32-bit counter wraps after 2^32 blocks.
  void apply_in_place(uint8_t* data, size_t size, const Nonce& nonce, uint32_t counter) const;

  // apply_in_place over the vector's bytes; nothing for an empty vector.
  void apply(std::vector<uint8_t>& data, const Nonce& nonce, uint32_t counter) const;

  // Same as apply: the cipher is its own inverse.
  void encrypt(std::vector<uint8_t>& data, const Nonce& nonce, uint32_t counter) const;

 private:
  Key key_;
};

}  // namespace proto::crypto
