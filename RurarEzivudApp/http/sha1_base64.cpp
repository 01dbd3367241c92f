#include "RurarEzivudApp/http/sha1_base64.h"

#include <algorithm>
#include <cstring>

namespace rurarezivud::detail {

void Sha1::reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xEFCDAB89u;
  state_[2] = 0x98BADCFEu;
  state_[3] = 0x10325476u;
  state_[4] = 0xC3D2E1F0u;
  buffered_ = 0;
  length_bits_ = 0;
}

void Sha1::transform(const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const void* bytes, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  length_bits_ += static_cast<std::uint64_t>(length) * 8;
  while (length > 0) {
    const std::size_t take = std::min<std::size_t>(length, sizeof(buffer_) - buffered_);
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += take;
    in += take;
    length -= take;
    if (buffered_ == sizeof(buffer_)) {
      transform(buffer_);
      buffered_ = 0;
    }
  }
}

Sha1::Digest Sha1::digest() {
  const std::uint64_t bits = length_bits_;
  static const std::uint8_t K_PAD[64] = {0x80};
  // The padding ends 8 bytes short of a block boundary, then the length.
  const std::size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  update(K_PAD, pad);
  std::uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update(length_bytes, sizeof(length_bytes));

  Digest out;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  reset();
  return out;
}

std::string base64_encode(const void* bytes, std::size_t length) {
  static const char K_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += K_ALPHABET[(v >> 18) & 63];
    out += K_ALPHABET[(v >> 12) & 63];
    out += K_ALPHABET[(v >> 6) & 63];
    out += K_ALPHABET[v & 63];
  }
  const std::size_t rest = length - i;
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out += K_ALPHABET[(v >> 18) & 63];
    out += K_ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? K_ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace rurarezivud::detail
