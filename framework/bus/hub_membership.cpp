// The node's place on the bus: its address, its in-process clients'
// addresses, discovery and the network map.
//
// Interim forms, until address probing and the network-map walk land:
// addresses are taken as preferred unless the node or one of its registered
// clients holds them (then the derived alternates are tried, without
// probes); the network map lists the node's own domain only.
#include <functional>

#include "framework/bus/debug_marker.h"
#include "framework/bus/hub_core.h"
#include "framework/bus/network_map.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::NodeIdentity;
using proto::bus::Origin;
using proto::bus::TopicDescription;

namespace {

constexpr int K_ADDRESS_ATTEMPTS = 8;
// The source field of a node that has not committed an address yet.
constexpr uint32_t K_ANONYMOUS_SOURCE = 0xFFFF;

std::string name_of(const NodeIdentity& identity) {
  return identity_field_to_string(identity.name, proto::bus::K_IDENTITY_TEXT_SIZE);
}

}  // namespace

uint32_t HubCore::derive_alternate_address(int attempt, uint64_t seed, const std::string& name) {
  auto mix = [](uint64_t x, uint64_t y) {
    return x ^ (y + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2));
  };
  const uint64_t n = std::hash<std::string>()(name);
  const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(attempt));
  const uint64_t h = mix(mix(n, seed), a);
  return static_cast<uint32_t>(h % 65533 + 1);
}

uint32_t HubCore::derive_alternate_address(int attempt) const {
  return derive_alternate_address(attempt, address_seed_, name_of(identity_snapshot()));
}

bool HubCore::is_address_taken_locally(uint32_t candidate) const {
  return candidate == address_.load() || local_clients_.has(candidate);
}

void HubCore::resolve_address() {
  uint32_t candidate =
      preferred_address_ == BROADCAST_ADDRESS ? derive_alternate_address(0) : preferred_address_;
  for (int attempt = 1; attempt < K_ADDRESS_ATTEMPTS && local_clients_.has(candidate); ++attempt) {
    candidate = derive_alternate_address(attempt);
  }
  address_.store(candidate);
  set_source_match(candidate);
  address_state_.store(AddressState::Claimed);
}

uint32_t HubCore::resolve_local_client_address(uint32_t preferred, uint64_t seed,
                                               const std::string& name) {
  uint32_t candidate = preferred;
  for (int attempt = 0; attempt < K_ADDRESS_ATTEMPTS; ++attempt) {
    if (attempt > 0) candidate = derive_alternate_address(attempt, seed, name);
    if (!is_address_taken_locally(candidate)) return candidate;
    emit_warning("[bus] WARNING: local-client address " + std::to_string(candidate) +
                 " already in use on this bus (probe " + std::to_string(attempt + 1) + "/" +
                 std::to_string(K_ADDRESS_ATTEMPTS) + ") - retrying with an alternate address");
  }
  emit_warning("[bus] WARNING: giving up after " + std::to_string(K_ADDRESS_ATTEMPTS) +
               " probe attempts - committing local client to address " + std::to_string(candidate) +
               " even though it still appears to be in use; two clients may now both answer "
               "to the same address");
  return candidate;
}

std::shared_ptr<LocalClient> HubCore::connect_resolved(uint32_t preferred, NodeIdentity identity,
                                                       uint64_t seed) {
  const uint32_t address = resolve_local_client_address(preferred, seed, name_of(identity));
  return connect(address, identity);
}

void HubCore::discover() { discover(BROADCAST_ADDRESS); }

size_t HubCore::discover(uint32_t destination) {
  return send_envelope(MessageType::DISCOVERY_REQUEST, destination, {}, 0);
}

void HubCore::handle_discovery_request(uint32_t source) {
  uint32_t destination = BROADCAST_ADDRESS;
  if (source != K_ANONYMOUS_SOURCE) {
    const auto now = monotonic_now();
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto last = last_discovery_reply_.find(source);
    if (last != last_discovery_reply_.end() && now - last->second < address_probe_window_) return;
    last_discovery_reply_[source] = now;
    destination = source;
  }
  send_envelope(MessageType::DISCOVERY_RESPONSE, destination, build_discovery_body(), 0);
}

void HubCore::handle_discovery_response(uint32_t source, const FrameData& data) {
  if (!data) return;
  const std::vector<uint8_t>& body = *data;
  NodeIdentity identity = proto::bus::decode_identity(body);
  if (address_state_.load() == AddressState::Claimed && source == address_.load() &&
      name_of(identity) == name_of(identity_snapshot())) {
    return;  // our own announcement or answer
  }
  proto::bus::TopicsAndRoles decoded = proto::bus::decode_topics_and_roles_after_identity(body);
  learn_routes(source, decoded.records);
  for (const auto& topic : decoded.publications) {
    register_topic_name(proto::bus::topic_hash(topic.name.c_str()), topic.name);
  }
  DiscoveredDevice device;
  device.identity = identity;
  device.address = source;
  device.publications = std::move(decoded.publications);
  device.subscriptions = std::move(decoded.subscriptions);
  device.roles = std::move(decoded.roles);
  device.hosted_modules = std::move(decoded.hosted_modules);
  device.last_seen = std::chrono::steady_clock::now();
  devices_.upsert(source, std::move(device));
}

std::vector<uint8_t> HubCore::build_discovery_body() {
  std::vector<TopicDescription> publications;
  std::vector<TopicDescription> subscriptions;
  std::vector<std::string> roles;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    snapshot_publications_and_subscriptions_locked(publications, subscriptions);
    roles.assign(roles_.begin(), roles_.end());
  }
  return proto::bus::encode_identity_topics_and_roles(identity_snapshot(), publications, roles,
                                                       build_discovery_records(), subscriptions,
                                                       hosted_modules_for_wire());
}

std::vector<proto::bus::DiscoveryRecord> HubCore::build_discovery_records() const {
  std::vector<proto::bus::DiscoveryRecord> records{{"", domain_, 1, "own domain"}};
  for (const auto& [key, route] : routes_.snapshot()) {
    if (route.domain_route) records.push_back({"", key, 1, "forwarded"});
  }
  return records;
}

std::vector<proto::bus::HostedModuleInfo> HubCore::hosted_modules_for_wire() {
  std::vector<proto::bus::HostedModuleInfo> modules;
  for (const auto& [address, identity] : list_hosted_local_clients()) {
    proto::bus::HostedModuleInfo module{address, name_of(identity), {}};
    if (!module.name.empty()) {
      const std::string prefix = module.name + ".";
      std::lock_guard<std::mutex> lock(state_mutex_);
      for (const auto& [qualified, owner] : client_topic_owners_) {
        if (owner == address && qualified.compare(0, prefix.size(), prefix) == 0) {
          module.topics.push_back(qualified.substr(prefix.size()));
        }
      }
    }
    modules.push_back(std::move(module));
  }
  return modules;
}

void HubCore::snapshot_publications_and_subscriptions_locked(
    std::vector<TopicDescription>& publications,
    std::vector<TopicDescription>& subscriptions) const {
  std::map<std::string, TopicDescription> merged(publications_.begin(), publications_.end());
  for (const auto& [name, description] : served_descriptions_) {
    merged.try_emplace(
        name, TopicDescription{name, description, proto::bus::TopicKind::SERVED, {}, false});
  }
  for (auto& [name, topic] : merged) publications.push_back(std::move(topic));
  for (const auto& [name, description] : subscriptions_) {
    subscriptions.push_back(
        TopicDescription{name, description, proto::bus::TopicKind::EVENT, {}, false});
  }
}

std::unordered_map<uint32_t, DiscoveredDevice> HubCore::discovered_devices() const {
  auto devices = devices_.snapshot();
  DiscoveredDevice self;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    snapshot_publications_and_subscriptions_locked(self.publications, self.subscriptions);
    self.roles.assign(roles_.begin(), roles_.end());
  }
  self.identity = identity_snapshot();
  self.address = address_.load();
  self.last_seen = std::chrono::steady_clock::now();
  devices[self.address] = std::move(self);
  return devices;
}

std::vector<std::pair<uint32_t, NodeIdentity>> HubCore::list_hosted_local_clients() {
  std::vector<std::pair<uint32_t, NodeIdentity>> hosted;
  for (const auto& [address, client] : local_clients_.live_snapshot()) {
    hosted.emplace_back(address, client->identity());
  }
  return hosted;
}

std::vector<uint8_t> HubCore::handle_discover_network(const std::vector<uint8_t>& payload) {
  proto::bus::NetworkDomain map;
  map.domain = domain_;
  if (!proto::bus::DiscoverNetworkRequest::parse(payload)) {
    return proto::bus::encode_network_domain(map);
  }
  const NodeIdentity identity = identity_snapshot();
  proto::bus::HubSummary self{address_.load(), name_of(identity), identity.version, {}};
  for (const auto& [address, client_identity] : list_hosted_local_clients()) {
    proto::bus::ModuleSummary module{address, name_of(client_identity), {}};
    if (!module.name.empty()) {
      const std::string prefix = module.name + ".";
      std::lock_guard<std::mutex> lock(state_mutex_);
      for (const auto& [qualified, owner] : client_topic_owners_) {
        if (owner != address || qualified.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string topic = qualified.substr(prefix.size());
        auto it = publications_.find(topic);
        module.topics.push_back(
            it != publications_.end() ? it->second : TopicDescription{topic, "", {}, {}, false});
      }
    }
    self.modules.push_back(std::move(module));
  }
  map.hubs.push_back(std::move(self));
  return proto::bus::encode_network_domain(map);
}

}  // namespace velmarch::bus
