// The network map served on "bus.discover_network": the node, the devices
// it has heard, and the maps of the domains beyond it.
#include <algorithm>
#include <map>
#include <set>

#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::HubSummary;
using proto::bus::MessageType;
using proto::bus::ModuleSummary;
using proto::bus::NetworkDomain;
using proto::bus::Origin;
using proto::bus::TopicDescription;

namespace {

std::string name_of(const proto::bus::NodeIdentity& identity) {
  return identity_field_to_string(identity.name, proto::bus::K_IDENTITY_TEXT_SIZE);
}

TopicDescription described_or_bare(const std::map<std::string, TopicDescription>& known,
                                   const std::string& topic) {
  const auto it = known.find(topic);
  return it != known.end() ? it->second : TopicDescription{topic, "", {}, {}, false};
}

// The answers of one domain as one map: hubs by address (a summary without
// modules gives way to a later one with modules), children by domain (the
// first subtree stays).
NetworkDomain merge_replies(uint32_t domain,
                            const std::unordered_map<uint32_t, std::vector<uint8_t>>& replies) {
  NetworkDomain merged;
  merged.domain = domain;
  std::unordered_map<uint32_t, size_t> hub_index;
  std::set<uint32_t> child_domains;
  for (const auto& [responder, reply] : replies) {
    const auto decoded = proto::bus::decode_network_domain(reply);
    if (!decoded) continue;
    for (const HubSummary& hub : decoded->hubs) {
      const auto [it, fresh] = hub_index.emplace(hub.address, merged.hubs.size());
      if (fresh) {
        merged.hubs.push_back(hub);
      } else if (merged.hubs[it->second].modules.empty() && !hub.modules.empty()) {
        merged.hubs[it->second] = hub;
      }
    }
    for (const NetworkDomain& child : decoded->children) {
      if (child_domains.insert(child.domain).second) merged.children.push_back(child);
    }
  }
  return merged;
}

}  // namespace

std::vector<uint8_t> HubCore::handle_discover_network(const std::vector<uint8_t>& payload) {
  const auto request = proto::bus::DiscoverNetworkRequest::parse(payload);
  if (!request) {
    NetworkDomain domain_only;
    domain_only.domain = domain_;
    return proto::bus::encode_network_domain(domain_only);
  }
  const uint8_t depth = std::min(request->depth, K_MAX_NETWORK_MAP_WALK_DEPTH);
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_DISCOVERY_TIMEOUT);
  return proto::bus::encode_network_domain(
      discover_network_impl(depth, request->visited, timeout, request->flag));
}

NetworkDomain HubCore::local_network_map() {
  NetworkDomain map;
  map.domain = domain_;
  map.hubs.push_back(own_summary());
  return map;
}

NetworkDomain HubCore::discover_network_impl(uint8_t depth, std::vector<uint32_t> visited,
                                             std::chrono::milliseconds timeout, bool flag) {
  if (flag) {
    platform::MutexLock lock(network_map_mutex_);
    if (network_map_cache_ && monotonic_now() - network_map_cache_time_ < K_NETWORK_MAP_CACHE_TTL) {
      return *network_map_cache_;
    }
  }
  NetworkDomain map;
  map.domain = domain_;
  map.hubs.push_back(own_summary());
  if (flag) append_registry_summaries(map);

  if (depth > 0) {
    std::vector<uint32_t> passed_on = visited;
    passed_on.push_back(domain_);
    const proto::bus::DiscoverNetworkRequest deeper{static_cast<uint8_t>(depth - 1), passed_on,
                                                    true};
    const std::vector<uint8_t> body = deeper.build();
    std::set<uint32_t> asked;
    const MonotonicClock& clock = MonotonicClock::process();
    const auto deadline = clock.now() + K_NETWORK_MAP_WALK_BUDGET;
    for (const auto& [key, route] : routes_.snapshot()) {
      const uint32_t domain = route.next_hop;
      if (!route.domain_route || domain == domain_ || asked.count(domain) != 0 ||
          std::find(visited.begin(), visited.end(), domain) != visited.end()) {
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - clock.now());
      if (stopping_.load() || left <= std::chrono::milliseconds::zero()) break;
      asked.insert(domain);
      const auto replies = request_to_and_collect(domain, K_DISCOVER_NETWORK_TOPIC, body,
                                                  std::min<std::chrono::milliseconds>(
                                                      timeout * depth, left));
      if (!replies.empty()) map.children.push_back(merge_replies(domain, replies));
    }
  }

  if (flag) {
    platform::MutexLock lock(network_map_mutex_);
    network_map_cache_ = map;
    network_map_cache_time_ = monotonic_now();
  }
  return map;
}

HubSummary HubCore::own_summary() {
  const auto identity = identity_snapshot();
  HubSummary self{address_.load(), name_of(identity), identity.version, {}};
  for (const auto& [address, client_identity] : list_hosted_local_clients()) {
    ModuleSummary module{address, name_of(client_identity), {}};
    platform::MutexLock lock(state_mutex_);
    for (const std::string& topic : module_topics_locked(address, module.name)) {
      module.topics.push_back(described_or_bare(publications_, topic));
    }
    self.modules.push_back(std::move(module));
  }
  return self;
}

void HubCore::append_registry_summaries(NetworkDomain& map) {
  discover();
  const auto now = monotonic_now();  // the clock of last_seen
  const uint32_t own = address_.load();
  for (const auto& [address, shared] : shared_devices()) {
    const DiscoveredDevice& device = *shared;
    if (address == own || now - device.last_seen > subscription_ttl_) continue;
    HubSummary hub{address, name_of(device.identity), device.identity.version, {}};
    std::map<std::string, TopicDescription> published;
    for (const auto& topic : device.publications) published[topic.name] = topic;
    for (const auto& hosted : device.hosted_modules) {
      ModuleSummary module{hosted.address, hosted.name, {}};
      for (const auto& topic : hosted.topics) {
        module.topics.push_back(described_or_bare(published, topic));
      }
      hub.modules.push_back(std::move(module));
    }
    map.hubs.push_back(std::move(hub));
  }
}

std::unordered_map<uint32_t, std::vector<uint8_t>> HubCore::request_to_and_collect(
    uint32_t dest, const std::string& topic, const std::vector<uint8_t>& payload,
    std::chrono::milliseconds timeout) {
  const uint32_t msg_id = next_msg_id();
  const uint16_t topic_id = proto::bus::topic_hash(topic.c_str());
  register_topic_name(topic_id, topic);
  const Origin origin{domain_, static_cast<uint16_t>(address_.load())};
  const FrameMembers members{.topic_id = topic_id, .msg_id = msg_id, .origin = origin};
  auto waiter = register_pending_request(msg_id);
  if (has_local_route(dest)) {
    forward_frame(dest, MessageType::REQUEST, members, payload, FrameArrival::kFromProcess);
  } else {
    send_envelope_with_origin({MessageType::REQUEST, dest, members, 0, topic}, payload);
  }
  std::unordered_map<uint32_t, std::vector<uint8_t>> replies;
  {
    platform::MutexLock lock(waiter->mutex);
    const MonotonicClock& clock = MonotonicClock::process();
    const auto deadline = clock.now() + timeout;
    while (!stopping_.load() && clock.now() < deadline) clock.wait_until(waiter->cv, lock, deadline);
    replies = waiter->replies;
  }
  unregister_pending_request(msg_id);
  return replies;
}

}  // namespace velmarch::bus
