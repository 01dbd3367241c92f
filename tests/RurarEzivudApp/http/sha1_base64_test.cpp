// SHA-1 and Base64 of the WebSocket handshake against their published
// vectors and coreutils.
#include "RurarEzivudApp/http/sha1_base64.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using rurarezivud::detail::base64_encode;
using rurarezivud::detail::Sha1;

std::string hex(const Sha1::Digest& digest) {
  static const char K_DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += K_DIGITS[b >> 4];
    out += K_DIGITS[b & 15];
  }
  return out;
}

std::string sha1_hex(const std::string& text) {
  Sha1 sha;
  sha.update(text.data(), text.size());
  return hex(sha.digest());
}

TEST(Sha1, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha1_hex(c.message), c.digest) << "length " << c.message.size();
  }
  // The same million bytes fed in uneven pieces give the same digest.
  Sha1 sha;
  const std::string a(1000000, 'a');
  std::size_t at = 0;
  for (std::size_t piece = 1; at < a.size(); piece = piece * 3 % 97 + 1) {
    const std::size_t n = std::min(piece, a.size() - at);
    sha.update(a.data() + at, n);
    at += n;
  }
  EXPECT_EQ(hex(sha.digest()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, AgreesWithCoreutilsAroundEveryBlockBoundary) {
  test_support::TempDir dir;
  std::mt19937 random(7);
  for (std::size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4097u}) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    test_support::write_file(dir.path("in"), bytes);
    const std::string coreutils = test_support::run_capture("sha1sum " + dir.path("in") + " | cut -d' ' -f1");
    EXPECT_EQ(sha1_hex(bytes) + "\n", coreutils) << "length " << length;
  }
}

TEST(Base64, RfcVectorsAndCoreutils) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in, std::strlen(in)), out) << in;

  test_support::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  for (std::size_t length : {1u, 2u, 3u, 62u, 200u, 256u}) {
    test_support::write_file(dir.path("in"), bytes.substr(0, length));
    EXPECT_EQ(base64_encode(bytes.data(), length) + "\n", test_support::run_capture("base64 -w0 " + dir.path("in") + "; echo"))
        << "length " << length;
  }
}

}  // namespace
