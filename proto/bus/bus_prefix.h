// proto::bus::BUS_PREFIX: the four constant bytes that open every bus frame.
// The frame builder copies them into each frame it sends; the stream parser
// hunts them byte by byte.
#pragma once

#include <cstdint>

namespace proto::bus {

inline constexpr uint8_t BUS_PREFIX[4] = {0xB0, 0x55, 0xB0, 0x55};

}  // namespace proto::bus
