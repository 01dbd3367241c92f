// Joining two bus nodes of one process that sit in different routing
// domains (the TCP gateway's pair): routes on each node whose sender hands
// a frame straight to the other node's inject_frame, on the forwarding
// node's thread. Both nodes must outlive every frame that crosses.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "framework/bus/tables/routing_table.h"
#include "proto/bus/message_type.h"
#include "proto/bus/origin.h"

namespace velmarch::bus {

// A route sender that injects each frame into `target`, with a copy of its
// payload.
template <typename Target>
RouteSender injector_into(Target& target) {
  return [&target](uint32_t next_hop, proto::bus::MessageType type, uint32_t msg_id,
                   uint16_t topic_id, std::optional<proto::bus::Origin> origin, uint8_t ttl,
                   uint16_t fragment_index, uint8_t flags, const std::vector<uint8_t>& data,
                   uint32_t uncompressed_size) {
    target.inject_frame(next_hop, type, msg_id, topic_id, origin, ttl, data, fragment_index, flags,
                        uncompressed_size);
  };
}

// Installs on each node the bridge route for the other's domain, replacing
// any route held for that key.
template <typename A, typename B>
void bridge_hubs(A& a, B& b) {
  a.add_route(b.domain_hash(), b.domain_hash(), injector_into(b), true);
  b.add_route(a.domain_hash(), a.domain_hash(), injector_into(a), true);
}

// Routes every address seen on one side (each known device, the node
// itself, the modules they host, and the extra addresses) into that side
// from the other node, unless the other node already has a route for it.
// Side a is done before b's devices are read. Returns the addresses taken
// on a's side and on b's side, in the order taken, repeats included.
template <typename A, typename B>
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> sync_device_routes(
    A& a, B& b, const std::vector<uint32_t>& extra_a, const std::vector<uint32_t>& extra_b) {
  auto take_side = [](auto& side, auto& other, const std::vector<uint32_t>& extra) {
    std::vector<uint32_t> seen;
    auto take = [&](uint32_t address) {
      seen.push_back(address);
      if (!other.has_local_route(address)) {
        other.add_route(address, address, injector_into(side), false);
      }
    };
    for (const auto& [address, device] : side.discovered_devices()) {
      take(address);
      for (const auto& module : device.hosted_modules) take(module.address);
    }
    for (uint32_t address : extra) take(address);
    return seen;
  };
  std::vector<uint32_t> seen_a = take_side(a, b, extra_a);
  std::vector<uint32_t> seen_b = take_side(b, a, extra_b);
  return {std::move(seen_a), std::move(seen_b)};
}

}  // namespace velmarch::bus
