// proto::bus::Origin: where a bus message started: the routing domain and the
// 16-bit address of the node or in-process client that produced it. On the
// wire (member 4 of the frame's optional members) it takes 6 bytes: domain as
// u32 little-endian, then node as u16 little-endian, which its
// OptFieldTraits below write and read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/opt_field_traits.h"

namespace proto::bus {

struct Origin {
  uint32_t domain = 0;
  uint16_t node = 0;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Bytes an Origin takes on the wire (not sizeof(Origin), which is padded).
inline constexpr size_t K_ORIGIN_WIRE_SIZE = 6;

}  // namespace proto::bus

namespace proto {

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
