// Forwarding entries by destination key: a domain id (toward another bus
// domain) or a device address (toward a device behind the TCP gateway).
// Every operation holds the table's lock for its whole length.
//
// Routes without a sender are the ones learned from discovery, i.e. from
// the network; they are bounded: beyond the capacity a new one is refused,
// and so is one beyond the number a single sender may teach. The first
// refusal of each kind is reported once through the warning sink (called
// after the lock is released). Routes with a sender (the gateway's bridge
// and device routes) are always stored and never evicted.
#pragma once

#include "framework/bus/diagnostics/bus_warning.h"
#include "platform/mutex.h"
#include "proto/bus/message_type.h"
#include "proto/bus/origin.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmarch::bus {

inline constexpr size_t K_LEARNED_ROUTE_CAPACITY = 64;
inline constexpr size_t K_MAX_ROUTES_PER_SENDER = 16;

// Takes over a forwarded frame: its next hop, TYPE, optional members (an
// absent one as its default, origin as nullopt; ttl already lowered by one)
// and DATA.
using RouteSender = std::function<void(
    uint32_t next_hop, proto::bus::MessageType type, uint32_t msg_id, uint16_t topic_id,
    std::optional<proto::bus::Origin> origin, uint8_t ttl, uint16_t fragment_index, uint8_t flags,
    const std::vector<uint8_t>& data, uint32_t uncompressed_size)>;

struct Route {
  uint32_t next_hop = 0;  // handed to `sender`, else the frame's new destination
  RouteSender sender;     // may be empty
  bool domain_route = false;  // listed as a forwarded domain in discovery records
};

class RoutingTable {
 public:
  explicit RoutingTable(size_t learned_capacity = K_LEARNED_ROUTE_CAPACITY, WarningSink warn = {},
                        size_t per_sender = K_MAX_ROUTES_PER_SENDER);
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  // The route under `key` becomes {next_hop, sender, domain_route}, replacing
  // any earlier one. False only when a new sender-less route is refused.
  bool add(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route);

  // As add, but only when `key` has no route; an existing one stays. True
  // when the route was stored.
  bool add_if_absent(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route);

  // The domain route {key, key, no sender} that `sender_address`'s
  // discovery records name, stored as add_if_absent does unless that sender
  // already taught the per-sender number of the routes held. True when
  // stored.
  bool learn(uint32_t key, uint32_t sender_address);

  // A copy of the route under `key`, its sender with it.
  std::optional<Route> find(uint32_t key) const;

  bool has(uint32_t key) const;

  // A copy of the whole table.
  std::unordered_map<uint32_t, Route> snapshot() const;

 private:
  // `teacher`: the sender a learned route came from, if any.
  bool store(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route, bool replace,
             std::optional<uint32_t> teacher);

  const size_t learned_capacity_;
  const size_t per_sender_;
  const WarningSink warn_;
  mutable platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint32_t, Route> routes_ GUARDED_BY(mutex_);
  size_t learned_count_ GUARDED_BY(mutex_) = 0;  // routes without a sender
  std::unordered_map<uint32_t, uint32_t> teacher_of_ GUARDED_BY(mutex_);  // learned route key -> its sender
  std::unordered_map<uint32_t, size_t> taught_ GUARDED_BY(mutex_);        // sender -> routes of teacher_of_
  bool refusal_reported_ GUARDED_BY(mutex_) = false;
  bool sender_refusal_reported_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmarch::bus
