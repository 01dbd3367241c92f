// The two digests of the WebSocket opening handshake: SHA-1 (FIPS 180-4)
// and Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
// Kept in the daemon so the handshake needs no cryptographic library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rurarezivud::detail {

class Sha1 {
 public:
  static constexpr std::size_t K_DIGEST_BYTES = 20;
  using Digest = std::array<std::uint8_t, K_DIGEST_BYTES>;

  Sha1() { reset(); }

  // Starts a new message.
  void reset();
  // Appends `length` bytes to the message.
  void update(const void* bytes, std::size_t length);
  // The digest of everything appended since reset(); the object is reset
  // afterwards.
  Digest digest();

 private:
  static std::uint32_t rol(std::uint32_t word, unsigned bits) { return (word << bits) | (word >> (32 - bits)); }
  void transform(const std::uint8_t* block);

  std::uint32_t state_[5];
  std::uint8_t buffer_[64];
  std::uint64_t buffered_ = 0;    // bytes in buffer_
  std::uint64_t length_bits_ = 0;  // message length so far
};

std::string base64_encode(const void* bytes, std::size_t length);

}  // namespace rurarezivud::detail
