// proto::OptFieldTraits<T>: the fixed-size little-endian wire form of one
// member type of an optional-members field. A member type of a layout of its
// own specializes it beside its definition (proto/bus/origin.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace proto {

template <typename T>
struct OptFieldTraits;

// Unsigned 8-, 16- and 32-bit members: their bytes, least significant first.
template <typename T>
  requires(std::is_unsigned_v<T> && sizeof(T) <= 4)
struct OptFieldTraits<T> {
  static constexpr size_t K_WIRE_SIZE = sizeof(T);

  static void write(uint8_t* dst, const T& value) {
    for (size_t i = 0; i < K_WIRE_SIZE; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  static size_t wire_size(const T& /*value*/) { return K_WIRE_SIZE; }
  static T read(const uint8_t* src) {
    T value = 0;
    for (size_t i = 0; i < K_WIRE_SIZE; ++i) value = static_cast<T>(value | (static_cast<T>(src[i]) << (8 * i)));
    return value;
  }
  static size_t stored_size(const uint8_t* /*src*/) { return K_WIRE_SIZE; }
};

}  // namespace proto
