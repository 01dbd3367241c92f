// proto::FieldFlags: per-field bits telling the frame containers whether a
// field counts toward LEN, is covered by the CRC, and is stored byte-reversed.
#pragma once

#include <cstdint>
#include <type_traits>

namespace proto {

enum FieldFlags : uint8_t {
  NO_FLAGS = 0,
  IN_LEN = 1,
  IN_CRC = 2,
  REVERSED = 4,
};

constexpr FieldFlags operator&(FieldFlags a, FieldFlags b) {
  return static_cast<FieldFlags>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) {
  return static_cast<FieldFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

// True when `value` and `flag` share at least one bit.
template <typename E>
constexpr bool has_flag(E value, E flag) {
  return static_cast<uint8_t>(value & flag) != 0;
}

}  // namespace proto
