#include "libraries/crypto/chacha20/chacha20.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using proto::crypto::ChaCha20;

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <size_t N>
std::array<uint8_t, N> array_from_hex(const std::string& hex) {
  const auto bytes = from_hex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy(bytes.begin(), bytes.begin() + std::min(N, bytes.size()), out.begin());
  return out;
}

const std::string K_SEQUENTIAL_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string K_ZERO_KEY(64, '0');

// RFC 8439 section 2.3.2 and appendix A.1: keystream blocks.
TEST(ChaCha20, BlockFunctionMatchesRfc8439Vectors) {
  struct Case { const char* name; std::string key; std::string nonce; uint32_t counter; std::string block; };
  const Case cases[] = {
      {"2.3.2", K_SEQUENTIAL_KEY, "000000090000004a00000000", 1,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"A.1 #1", K_ZERO_KEY, "000000000000000000000000", 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"A.1 #2", K_ZERO_KEY, "000000000000000000000000", 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {"A.1 #5", K_ZERO_KEY, "000000000000000000000002", 0,
       "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
       "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
  };
  for (const auto& c : cases) {
    const ChaCha20 cipher(array_from_hex<32>(c.key));
    const auto block = cipher.block(array_from_hex<12>(c.nonce), c.counter);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), from_hex(c.block)) << c.name;
  }
}

// RFC 8439 section 2.4.2: 114 bytes, so the last block is used only in part.
TEST(ChaCha20, EncryptionMatchesRfc8439SunscreenVector) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto want = from_hex(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
      "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
      "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
      "5af90bbf74a35be6b40b8eedf2785e42874d");
  const ChaCha20 cipher(array_from_hex<32>(K_SEQUENTIAL_KEY));
  const auto nonce = array_from_hex<12>("000000000000004a00000000");

  std::vector<uint8_t> data(text.begin(), text.end());
  cipher.encrypt(data, nonce, 1);
  EXPECT_EQ(data, want);

  cipher.apply(data, nonce, 1);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(ChaCha20, KeystreamSpansBlocksAndCounterWraps) {
  const ChaCha20 cipher(array_from_hex<32>(K_SEQUENTIAL_KEY));
  const auto nonce = array_from_hex<12>("0102030405060708090a0b0c");
  std::vector<uint8_t> data(2 * ChaCha20::K_BLOCK_SIZE + 5, 0);
  cipher.apply_in_place(data.data(), data.size(), nonce, 0xFFFFFFFFu);

  std::vector<uint8_t> want;
  for (uint32_t counter : {0xFFFFFFFFu, 0u, 1u}) {
    const auto b = cipher.block(nonce, counter);
    want.insert(want.end(), b.begin(), b.end());
  }
  want.resize(data.size());
  EXPECT_EQ(data, want);
}

TEST(ChaCha20, EmptyInputIsLeftAlone) {
  const ChaCha20 cipher(array_from_hex<32>(K_SEQUENTIAL_KEY));
  std::vector<uint8_t> empty;
  cipher.apply(empty, {}, 0);
  EXPECT_TRUE(empty.empty());
  uint8_t byte = 0x5A;
  cipher.apply_in_place(&byte, 0, {}, 0);
  EXPECT_EQ(byte, 0x5A);
}

TEST(ChaCha20, KeyIsCopiedAtConstruction) {
  auto key = array_from_hex<32>(K_ZERO_KEY);
  const ChaCha20 cipher(key);
  key[0] = 0xFF;
  const auto block = cipher.block({}, 0);
  EXPECT_EQ(block[0], 0x76);  // A.1 #1 under the zero key
}

}  // namespace
