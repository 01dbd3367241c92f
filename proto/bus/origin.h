// proto::bus::Origin: where a bus message started: the routing domain and the
// 16-bit address of the node or in-process client that produced it. On the
// wire (member 4 of the frame's optional members) it takes 6 bytes: domain as
// u32 little-endian, then node as u16 little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace proto::bus {

struct Origin {
  uint32_t domain = 0;
  uint16_t node = 0;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Bytes an Origin takes on the wire (not sizeof(Origin), which is padded).
inline constexpr size_t K_ORIGIN_WIRE_SIZE = 6;

}  // namespace proto::bus
