// The frames a bus node (HubCore) takes from and hands to its protocol
// endpoint: a received frame's field values, and one message to send with
// the members its frames carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/bus/wire/frame_members.h"
#include "proto/bus/message_type.h"

namespace velmarch::bus {

// A received frame's data: its bytes, or none for a frame without byte data
// (the DISCOVERY_REQUEST kind).
using FrameData = std::optional<std::vector<uint8_t>>;

// The field values of one received frame as the endpoint hands them over.
struct ReceivedFrame {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t source = 0;
  std::vector<uint8_t> members;  // the optional-members field, raw
  uint32_t dest = 0;
  FrameData data;
};

// One message to send: its type and destination, the members its frames
// carry (a frame passed on keeps its fragment index, flags, hop budget and
// uncompressed size), the in-process client sending it (0: the node itself)
// and its topic name (empty when not known).
struct OutgoingMessage {
  proto::bus::MessageType type{};
  uint32_t dest = 0;
  FrameMembers members;
  uint32_t source_client = 0;
  std::string topic_name{};
};

}  // namespace velmarch::bus
