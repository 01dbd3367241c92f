// Bytes as lower-case hexadecimal text and back, as the Python stand-ins of
// the tests carry them in JSON.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

inline std::string to_hex(const std::string& bytes) {
  static const char K_DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += K_DIGITS[c >> 4];
    out += K_DIGITS[c & 0xF];
  }
  return out;
}

// A trailing odd digit is dropped.
inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace test_support
