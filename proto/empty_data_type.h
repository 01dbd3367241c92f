// proto::EmptyDataType: the payload type of packets that carry no payload,
// and the value that stands for such a payload once received.
#pragma once

namespace proto {

struct EmptyDataType {
  friend constexpr bool operator==(EmptyDataType, EmptyDataType) { return true; }
};

}  // namespace proto
