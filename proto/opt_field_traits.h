// proto::OptFieldTraits<T>: the fixed-size little-endian wire form of one
// member type of an optional-members field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "proto/bus/origin.h"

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

// Origin: the u32 domain, then the u16 node; 6 bytes.
template <>
struct OptFieldTraits<bus::Origin> {
  static constexpr size_t K_WIRE_SIZE = bus::K_ORIGIN_WIRE_SIZE;

  static void write(uint8_t* dst, const bus::Origin& value) {
    OptFieldTraits<uint32_t>::write(dst, value.domain);
    OptFieldTraits<uint16_t>::write(dst + 4, value.node);
  }
  static size_t wire_size(const bus::Origin& /*value*/) { return K_WIRE_SIZE; }
  static bus::Origin read(const uint8_t* src) {
    return bus::Origin{OptFieldTraits<uint32_t>::read(src), OptFieldTraits<uint16_t>::read(src + 4)};
  }
  static size_t stored_size(const uint8_t* /*src*/) { return K_WIRE_SIZE; }
};

}  // namespace proto
