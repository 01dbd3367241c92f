// Routing between domains: the answer key of a remote sender, routes learned
// from discovery, forwarding within the hop budget, and the frames a
// gateway's other node hands over.
#include "framework/bus/node/hub_core.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::Origin;

uint32_t HubCore::route_key_for(Origin origin) const {
  return origin.domain == domain_ ? origin.node : origin.domain;
}

bool HubCore::is_known_domain(uint32_t address) const {
  if (address == domain_) return true;
  const auto route = routes_.find(address);
  return route && route->domain_route;
}

void HubCore::learn_routes(uint32_t responder,
                           const std::vector<proto::bus::DiscoveryRecord>& records) {
  for (const auto& record : records) {
    if (record.kind != 1 || record.domain == domain_ || record.domain == address_.load()) continue;
    routes_.learn(record.domain, responder);
  }
}

size_t HubCore::forward_frame(uint32_t dest, MessageType type, const FrameMembers& members,
                              const std::vector<uint8_t>& payload, FrameArrival arrival) {
  if (members.ttl == 0) return 0;
  const auto route = routes_.find(dest);
  if (!route) return 0;
  const auto ttl = static_cast<uint8_t>(members.ttl - 1);
  if (route->sender) {
    uint32_t msg_id = members.msg_id;
    if (type == MessageType::REQUEST && members.origin) {
      msg_id = crossed_requests_.id_across(*members.origin, members.msg_id, monotonic_now(),
                                           [this] { return next_msg_id(); });
    }
    route->sender(route->next_hop, type, msg_id, members.topic_id, members.origin, ttl,
                  members.fragment_index, members.flags, payload, members.uncompressed_size);
    return payload.size();
  }
  // Every node of the transport heard the frame already; sending it there
  // again would only multiply it.
  if (arrival == FrameArrival::kOwnTransport) return 0;
  FrameMembers onward = members;
  onward.ttl = ttl;
  return send_envelope_with_origin({.type = type, .dest = route->next_hop, .members = onward}, payload);
}

void HubCore::inject_frame(uint32_t dest, MessageType type, uint32_t msg_id, uint16_t topic_id,
                           std::optional<Origin> origin, uint8_t ttl, std::vector<uint8_t> payload,
                           uint16_t fragment_index, uint8_t flags, uint32_t uncompressed_size) {
  const uint32_t src = origin ? origin->node : address_.load();
  const FrameMembers members{topic_id, msg_id,     fragment_index, flags,
                             origin,   ttl,        uncompressed_size};
  if (type == MessageType::RESPONSE && dest == domain_) {
    // Every reply to this domain comes back for a request handed across;
    // another one would reach whoever waits on its message id.
    const auto requester = crossed_requests_.find(msg_id, monotonic_now());
    if (requester) deliver_crossed_reply(*requester, members, std::move(payload));
    return;
  }
  const bool fragment = (flags & K_FLAG_FRAGMENT) != 0;
  const bool outbound = dest == domain_ || dest == BROADCAST_ADDRESS || devices_.find(dest) ||
                        devices_.has_hosted_module(dest);
  if (outbound) {
    send_envelope_with_origin({.type = type, .dest = dest, .members = members}, payload);
    if (fragment) {
      handle_fragment(type, src, dest, msg_id, members, std::move(payload));
    } else if (decompress_if_flagged(flags, uncompressed_size, payload)) {
      process_own_domain_traffic(type, src, msg_id, origin, topic_id, std::move(payload), true);
    }
    return;
  }
  if (dest != address_.load() && !local_clients_.has(dest)) {
    forward_frame(dest, type, members, payload, FrameArrival::kFromProcess);
    return;
  }
  if (fragment) {
    handle_fragment(type, src, dest, msg_id, members, std::move(payload));
  } else {
    dispatch_complete(type, src, dest, msg_id, members, std::move(payload));
  }
}

void HubCore::deliver_crossed_reply(const CrossedRequestTable::Requester& requester,
                                    FrameMembers members, std::vector<uint8_t> payload) {
  const uint32_t dest = route_key_for(requester.origin);
  members.msg_id = requester.msg_id;
  const MessageType type = MessageType::RESPONSE;
  if (requester.origin.domain != domain_) {
    forward_frame(dest, type, members, payload, FrameArrival::kFromProcess);
    return;
  }
  if (dest != address_.load() && !local_clients_.has(dest)) {
    send_envelope_with_origin({.type = type, .dest = dest, .members = members}, payload);
    return;
  }
  const uint32_t src = members.origin ? members.origin->node : address_.load();
  if ((members.flags & K_FLAG_FRAGMENT) != 0) {
    handle_fragment(type, src, dest, members.msg_id, members, std::move(payload));
  } else {
    dispatch_complete(type, src, dest, members.msg_id, members, std::move(payload));
  }
}

}  // namespace velmarch::bus
