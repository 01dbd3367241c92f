// proto::bus::BusEndpoint: the protocol endpoint over the bus frame, with
// its receive and send frame buffers.
#pragma once

#include <cstdint>

#include "proto/bus/bus_frame.h"
#include "proto/protocol_endpoint.h"

namespace proto::bus {

template <uint8_t* RX_BUFFER, uint8_t* TX_BUFFER>
using BusEndpoint = ProtocolEndpoint<BusFrameFields<RX_BUFFER>, BusFrameFields<TX_BUFFER>, BusCrc>;

}  // namespace proto::bus
