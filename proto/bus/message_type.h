// proto::bus::MessageType: the TYPE byte of a bus frame. A frame may carry any
// byte there; only these values select a payload kind.
#pragma once

#include <cstdint>

namespace proto::bus {

enum class MessageType : uint8_t {
  SUBSCRIBE_REQUEST = 0x10,
  SUBSCRIBE_RESPONSE = 0x11,
  UNSUBSCRIBE_REQUEST = 0x12,
  DISCOVERY_REQUEST = 0x20,
  DISCOVERY_RESPONSE = 0x21,
  EVENT = 0x30,
  REQUEST = 0x40,
  RESPONSE = 0x41,
};

}  // namespace proto::bus
