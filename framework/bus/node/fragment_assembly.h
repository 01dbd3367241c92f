// The node's reassembly records: the fragments of one message are held
// under their sender, message id and origin until the message is whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "proto/bus/message_type.h"
#include "proto/bus/origin.h"
#include "platform/monotonic_clock.h"

namespace velmarch::bus {

struct FragmentKey {
  uint64_t source_and_id = 0;
  std::optional<proto::bus::Origin> origin;
  bool operator==(const FragmentKey&) const = default;
};

struct FragmentKeyHash {
  size_t operator()(const FragmentKey& key) const;
};

struct FragmentAssembly {
  uint32_t dst = 0;
  proto::bus::MessageType type{};
  uint8_t ttl = 0;
  uint8_t flags = 0;  // fragment bits cleared
  uint32_t uncompressed_size = 0;
  std::optional<proto::bus::Origin> origin;
  uint16_t topic_id = 0;
  std::map<uint16_t, std::vector<uint8_t>> pieces;
  std::optional<uint16_t> last_index;
  velmarch::MonotonicClock::time_point started{};
  size_t bytes = 0;  // sum of the pieces' sizes
};

}  // namespace velmarch::bus
