// The node's place on the bus: its address, its in-process clients'
// addresses and discovery.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "framework/bus/diagnostics/debug_marker.h"
#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/network_map.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::NodeIdentity;
using proto::bus::Origin;
using proto::bus::TopicDescription;

namespace {

constexpr int K_ADDRESS_ATTEMPTS = 8;
// Probes of one free-looking in-process client candidate: a holder that
// answered the node a moment ago may hold back its answer to the first.
constexpr int K_CLIENT_PROBES = 2;
// The source field of a node that has not committed an address yet.
constexpr uint32_t K_ANONYMOUS_SOURCE = 0xFFFF;
// The source dropped while a commit is checked: no derived address has it
// (they end at 65533), and no node of this system is configured at it.
constexpr uint32_t K_NO_SOURCE = 0xFFFE;

std::string name_of(const NodeIdentity& identity) {
  return identity_field_to_string(identity.name, proto::bus::K_IDENTITY_TEXT_SIZE);
}

// "n/8" for attempt n - 1.
std::string attempt_text(int attempt) {
  return std::to_string(attempt + 1) + "/" + std::to_string(K_ADDRESS_ATTEMPTS);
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

bool HubCore::is_address_claimed_by_peer(uint32_t address,
                                         velmarch::MonotonicClock::time_point since) const {
  return devices_.claims_address(address, since);
}

void HubCore::await_probe_window() {
  std::this_thread::sleep_for(address_probe_window_);
  handle_received();
}

bool HubCore::probe(uint32_t candidate, bool client_claim) {
  const auto since = monotonic_now();
  if (client_claim) announce();
  send_envelope(MessageType::DISCOVERY_REQUEST, BROADCAST_ADDRESS, {}, 0);
  await_probe_window();
  return is_address_claimed_by_peer(candidate, since) ||
         (client_claim && is_client_claim_outranked(candidate, since));
}

bool HubCore::is_client_claim_outranked(uint32_t address,
                                        velmarch::MonotonicClock::time_point since) const {
  // A claimant announces its claim at the start of each of its windows, and
  // each answer it sends replaces its earlier claims: two windows back catch
  // a claim announced before this probe began, however late the claimant's
  // next announcement, and pass over a claimant that has ended.
  const uint32_t own = address_.load();
  for (uint32_t claimant : peer_claims_.claimants(address, since - 2 * address_probe_window_)) {
    if (claimant < own) return true;
  }
  return false;
}

void HubCore::commit_address(uint32_t candidate) {
  address_.store(candidate);
  set_dropped_source(candidate);
  set_sent_source(candidate);
}

void HubCore::commit_address_for_check(uint32_t candidate) {
  std::random_device random;
  uint32_t token = 0;
  while (token == 0) token = random();
  claim_twin_outranks_.store(false);
  address_.store(candidate);
  claim_token_.store(token);
  set_dropped_source(K_NO_SOURCE);
  set_sent_source(candidate);
}

void HubCore::resolve_address() {
  uint32_t candidate =
      preferred_address_ == BROADCAST_ADDRESS ? derive_alternate_address(0) : preferred_address_;
  bool name_checked = false;
  for (int attempt = 0; attempt < K_ADDRESS_ATTEMPTS; ++attempt) {
    if (attempt > 0) candidate = derive_alternate_address(attempt);
    const std::string probe_count = attempt_text(attempt);
    const auto since = monotonic_now();
    if (probe(candidate, false)) {
      emit_warning("[bus] WARNING: address " + std::to_string(candidate) +
                   " already in use on this bus (probe " + probe_count +
                   ") - retrying with an alternate address");
      continue;
    }
    commit_address_for_check(candidate);
    if (!name_checked) {
      resolve_name_collision();
      name_checked = true;
    }
    address_state_.store(AddressState::Claimed);
    if (!lost_address_to_twin() && !is_address_claimed_by_peer(candidate, since)) return;
    address_state_.store(AddressState::Unclaimed);
    emit_warning("[bus] WARNING: address " + std::to_string(candidate) +
                 " was claimed by another device at the same instant, right after announcing "
                 "(probe " +
                 probe_count + ") - retrying with an alternate address");
  }
  commit_address(candidate);
  if (!name_checked) resolve_name_collision();
  address_state_.store(AddressState::Claimed);
  announce();
  emit_warning("[bus] WARNING: giving up after " + std::to_string(K_ADDRESS_ATTEMPTS) +
               " probe attempts - committing to address " + std::to_string(candidate) +
               " even though it still appears to be in use; this Hub and another device may now "
               "both answer to the same address");
}

bool HubCore::lost_address_to_twin() {
  announce();
  await_probe_window();
  claim_token_.store(0);
  set_dropped_source(address_.load());
  return claim_twin_outranks_.load();
}

void HubCore::judge_claim_twin(const std::vector<proto::bus::DiscoveryRecord>& records) {
  const uint32_t own = claim_token_.load();
  for (const auto& record : records) {
    if (record.kind != proto::bus::K_CLAIM_TOKEN_RECORD_KIND) continue;
    if (record.domain == own) return;  // our own answer, come back
    if (record.domain < own) claim_twin_outranks_.store(true);
    return;
  }
  claim_twin_outranks_.store(true);  // a node that holds the address
}

bool HubCore::is_own_source_during_check(const ReceivedFrame& frame) const {
  return claim_token_.load() != 0 && frame.source == static_cast<uint16_t>(address_.load()) &&
         frame.type != static_cast<uint8_t>(MessageType::DISCOVERY_RESPONSE);
}

void HubCore::resolve_name_collision() {
  const std::string name = name_of(identity_snapshot());
  if (name.empty()) return;
  std::set<std::string> taken;
  for (const auto& [address, device] : devices_.shared_snapshot()) {
    taken.insert(name_of(device->identity));
  }
  if (taken.count(name) == 0) return;
  const std::string base = name.size() < proto::bus::K_IDENTITY_TEXT_SIZE
                               ? name
                               : name.substr(0, proto::bus::K_IDENTITY_TEXT_SIZE - 1);
  for (char digit = '2'; digit <= '9'; ++digit) {
    const std::string candidate = base + digit;
    if (taken.count(candidate) != 0) continue;
    {
      platform::MutexLock lock(identity_mutex_);
      std::memset(identity_.name, 0, proto::bus::K_IDENTITY_TEXT_SIZE);
      std::memcpy(identity_.name, candidate.data(), candidate.size());
    }
    emit_warning("[bus] WARNING: name '" + name + "' already in use on this bus - renamed to '" +
                 candidate + "'");
    return;
  }
  emit_warning("[bus] WARNING: name '" + name +
               "' already in use on this bus, and every auto-suffix up to '" + base +
               "9' is ALSO taken - keeping the colliding name; two devices will now answer to "
               "the same name");
}

void HubCore::announce() {
  send_envelope(MessageType::DISCOVERY_RESPONSE, BROADCAST_ADDRESS, build_discovery_body(), 0);
}

bool HubCore::probe_local_client_candidate(uint32_t candidate) {
  {
    platform::MutexLock lock(client_claims_mutex_);
    if (candidate == address_.load() || is_client_address_held_here(candidate)) return true;
    claiming_.insert(candidate);
  }
  bool taken = false;
  for (int round = 0; round < K_CLIENT_PROBES && !taken; ++round) taken = probe(candidate, true);
  if (taken) end_client_claim(candidate, std::string());
  return taken;
}

bool HubCore::is_client_address_held_here(uint32_t address) const {
  if (local_clients_.has(address) || claiming_.count(address) != 0) return true;
  const auto reserved = reserved_.find(address);
  return reserved != reserved_.end() &&
         monotonic_now() - reserved->second.since <= K_CLIENT_RESERVATION_LIFETIME;
}

void HubCore::end_client_claim(uint32_t address, const std::string& name) {
  platform::MutexLock lock(client_claims_mutex_);
  claiming_.erase(address);
  reserved_.erase(address);
  const auto now = monotonic_now();
  std::erase_if(reserved_, [&](const auto& entry) {
    return now - entry.second.since > K_CLIENT_RESERVATION_LIFETIME;
  });
  if (!name.empty()) reserved_[address] = ClientReservation{name, now};
  std::erase_if(claimed_ahead_,
                [&](const ClaimedAhead& ahead) REQUIRES(client_claims_mutex_) { return reserved_.count(ahead.address) == 0; });
}

std::vector<proto::bus::DiscoveryRecord> HubCore::build_claim_records() const {
  std::vector<proto::bus::DiscoveryRecord> records;
  platform::MutexLock lock(client_claims_mutex_);
  for (uint32_t address : claiming_) {
    records.push_back({"", address, proto::bus::K_CLAIM_RECORD_KIND, "claiming"});
  }
  return records;
}

std::string HubCore::client_candidate_taken_text(uint32_t candidate, int attempt) const {
  return "[bus] WARNING: local-client address " + std::to_string(candidate) +
         " already in use on this bus (probe " + attempt_text(attempt) +
         ") - retrying with an alternate address";
}

std::string HubCore::client_gave_up_text(uint32_t candidate) const {
  return "[bus] WARNING: giving up after " + std::to_string(K_ADDRESS_ATTEMPTS) +
         " probe attempts - committing local client to address " + std::to_string(candidate) +
         " even though it still appears to be in use; two clients may now both answer "
         "to the same address";
}

uint32_t HubCore::resolve_local_client_address(uint32_t preferred, uint64_t seed,
                                               const std::string& name) {
  if (auto ahead = take_claimed_ahead(ClientClaim{preferred, seed, name})) {
    for (const std::string& warning : ahead->second) emit_warning(warning);
    return ahead->first;
  }
  // A resolved address is held for its client from here on, and every node
  // is told at once, so that one still probing it moves on.
  const std::string holder = name.empty() ? std::string("client") : name;
  uint32_t candidate = preferred;
  for (int attempt = 0; attempt < K_ADDRESS_ATTEMPTS; ++attempt) {
    if (attempt > 0) candidate = derive_alternate_address(attempt, seed, name);
    if (!probe_local_client_candidate(candidate)) {
      end_client_claim(candidate, holder);
      announce();
      return candidate;
    }
    emit_warning(client_candidate_taken_text(candidate, attempt));
  }
  end_client_claim(candidate, holder);
  announce();
  emit_warning(client_gave_up_text(candidate));
  return candidate;
}

void HubCore::claim_local_client_addresses(const std::vector<ClientClaim>& claims) {
  // Every claim walks its candidates as resolve_local_client_address does;
  // the candidates of one round, each claimed here before it is probed, are
  // probed in the same windows, each with its own request.
  struct Walk {
    const ClientClaim* claim;
    int attempt = 0;
    uint32_t candidate = 0;
    std::vector<std::string> warnings;
    bool taken = false;
  };
  std::vector<Walk> walks;
  for (const ClientClaim& claim : claims) walks.push_back(Walk{&claim, 0, claim.preferred, {}, false});
  const auto finish = [this](Walk& walk) {
    const std::string& name = walk.claim->name;
    end_client_claim(walk.candidate, name.empty() ? std::string("client") : name);
    platform::MutexLock lock(client_claims_mutex_);
    claimed_ahead_.push_back(ClaimedAhead{*walk.claim, walk.candidate, std::move(walk.warnings)});
  };
  // Moves `walk` past a taken candidate; true when it has given up.
  const auto next_candidate = [this, &finish](Walk& walk) {
    walk.warnings.push_back(client_candidate_taken_text(walk.candidate, walk.attempt));
    if (++walk.attempt == K_ADDRESS_ATTEMPTS) {
      walk.warnings.push_back(client_gave_up_text(walk.candidate));
      finish(walk);
      return true;
    }
    walk.candidate = derive_alternate_address(walk.attempt, walk.claim->seed, walk.claim->name);
    return false;
  };
  std::vector<Walk*> open;
  for (Walk& walk : walks) open.push_back(&walk);
  while (!open.empty()) {
    std::vector<Walk*> probing;
    for (Walk* walk : open) {
      for (;;) {
        bool here;
        {
          platform::MutexLock lock(client_claims_mutex_);
          here = walk->candidate == address_.load() || is_client_address_held_here(walk->candidate);
          if (!here) claiming_.insert(walk->candidate);
        }
        if (!here) {
          walk->taken = false;
          probing.push_back(walk);
          break;
        }
        if (next_candidate(*walk)) break;
      }
    }
    for (int round = 0; round < K_CLIENT_PROBES; ++round) {
      std::vector<Walk*> untested;
      for (Walk* walk : probing) {
        if (!walk->taken) untested.push_back(walk);
      }
      if (untested.empty()) break;
      const auto since = monotonic_now();
      announce();
      for (size_t i = 0; i < untested.size(); ++i) {
        send_envelope(MessageType::DISCOVERY_REQUEST, BROADCAST_ADDRESS, {}, 0);
      }
      await_probe_window();
      for (Walk* walk : untested) {
        walk->taken = is_address_claimed_by_peer(walk->candidate, since) ||
                      is_client_claim_outranked(walk->candidate, since);
      }
    }
    open.clear();
    for (Walk* walk : probing) {
      if (!walk->taken) {
        finish(*walk);
        continue;
      }
      end_client_claim(walk->candidate, std::string());
      if (!next_candidate(*walk)) open.push_back(walk);
    }
  }
  announce();
}

std::optional<std::pair<uint32_t, std::vector<std::string>>> HubCore::take_claimed_ahead(
    const ClientClaim& claim) {
  platform::MutexLock lock(client_claims_mutex_);
  const auto now = monotonic_now();
  for (auto it = claimed_ahead_.begin(); it != claimed_ahead_.end(); ++it) {
    if (it->claim.preferred != claim.preferred || it->claim.seed != claim.seed ||
        it->claim.name != claim.name) {
      continue;
    }
    std::pair<uint32_t, std::vector<std::string>> taken{it->address, std::move(it->warnings)};
    claimed_ahead_.erase(it);
    // Held no more (expired, or taken by a client of that address) means
    // the claim has lapsed: the caller resolves afresh.
    const auto reserved = reserved_.find(taken.first);
    if (reserved == reserved_.end() || local_clients_.has(taken.first) ||
        now - reserved->second.since > K_CLIENT_RESERVATION_LIFETIME) {
      return std::nullopt;
    }
    reserved->second.since = now;
    return taken;
  }
  return std::nullopt;
}

std::shared_ptr<LocalClient> HubCore::connect_resolved(uint32_t preferred, NodeIdentity identity,
                                                       uint64_t seed) {
  const std::string name = name_of(identity);
  uint32_t candidate = preferred;
  for (int attempt = 0; attempt < K_ADDRESS_ATTEMPTS; ++attempt) {
    if (attempt > 0) candidate = derive_alternate_address(attempt, seed, name);
    const auto since = monotonic_now();
    if (probe_local_client_candidate(candidate)) {
      emit_warning(client_candidate_taken_text(candidate, attempt));
      continue;
    }
    auto client = connect(candidate, identity);
    announce();
    await_probe_window();
    if (!is_address_claimed_by_peer(candidate, since)) return client;
    emit_warning("[bus] WARNING: local-client address " + std::to_string(candidate) +
                 " was claimed by another device at the same instant, right after announcing "
                 "(probe " +
                 attempt_text(attempt) + ") - retrying with an alternate address");
  }
  auto client = connect(candidate, identity);
  announce();
  emit_warning(client_gave_up_text(candidate));
  return client;
}

void HubCore::discover() { discover(BROADCAST_ADDRESS); }

size_t HubCore::discover(uint32_t destination) {
  return send_envelope(MessageType::DISCOVERY_REQUEST, destination, {}, 0);
}

void HubCore::handle_discovery_request(uint32_t source) {
  uint32_t destination = BROADCAST_ADDRESS;
  if (source != K_ANONYMOUS_SOURCE) {
    const auto now = monotonic_now();
    platform::MutexLock lock(state_mutex_);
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
  if (claim_token_.load() != 0 && source == static_cast<uint16_t>(address_.load())) {
    judge_claim_twin(proto::bus::decode_topics_and_roles_after_identity(
                         body, K_MAX_DEVICE_RECORD_BYTES - sizeof(DiscoveredDevice))
                         .records);
    return;
  }
  NodeIdentity identity = proto::bus::decode_identity(body);
  if (address_state_.load() == AddressState::Claimed && source == address_.load() &&
      name_of(identity) == name_of(identity_snapshot())) {
    return;  // our own announcement or answer
  }
  // Decoded no further than the registry keeps of a record.
  proto::bus::TopicsAndRoles decoded = proto::bus::decode_topics_and_roles_after_identity(
      body, K_MAX_DEVICE_RECORD_BYTES - sizeof(DiscoveredDevice));
  note_claims(source, decoded.records);
  learn_routes(source, decoded.records);
  for (const auto& topic : decoded.publications) {
    learn_topic_name(proto::bus::topic_hash(topic.name.c_str()), topic.name);
  }
  DiscoveredDevice device;
  device.identity = identity;
  device.address = source;
  device.publications = std::move(decoded.publications);
  device.subscriptions = std::move(decoded.subscriptions);
  device.roles = std::move(decoded.roles);
  device.hosted_modules = std::move(decoded.hosted_modules);
  device.last_seen = monotonic_now();
  devices_.upsert(source, std::move(device), decoded.cut);
}

std::vector<uint8_t> HubCore::build_discovery_body() {
  std::vector<TopicDescription> publications;
  std::vector<TopicDescription> subscriptions;
  std::vector<std::string> roles;
  {
    platform::MutexLock lock(state_mutex_);
    snapshot_publications_and_subscriptions_locked(publications, subscriptions);
    roles.assign(roles_.begin(), roles_.end());
  }
  std::vector<proto::bus::DiscoveryRecord> records = build_discovery_records();
  for (auto& claim : build_claim_records()) records.push_back(std::move(claim));
  if (const uint32_t token = claim_token_.load(); token != 0) {
    records.push_back({"", token, proto::bus::K_CLAIM_TOKEN_RECORD_KIND, "claim token"});
  }
  return proto::bus::encode_identity_topics_and_roles(identity_snapshot(), publications, roles,
                                                       records, subscriptions,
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
    const std::string name = name_of(identity);
    platform::MutexLock lock(state_mutex_);
    modules.push_back({address, name, module_topics_locked(address, name)});
  }
  // Addresses resolved for clients not registered yet are held as theirs.
  platform::MutexLock lock(client_claims_mutex_);
  const auto now = monotonic_now();
  for (const auto& [address, reservation] : reserved_) {
    if (now - reservation.since > K_CLIENT_RESERVATION_LIFETIME || local_clients_.has(address)) {
      continue;
    }
    modules.push_back({address, reservation.name, {}});
  }
  return modules;
}

void HubCore::note_claims(uint32_t source,
                          const std::vector<proto::bus::DiscoveryRecord>& records) {
  std::vector<uint32_t> claims;
  for (const auto& record : records) {
    if (record.kind == proto::bus::K_CLAIM_RECORD_KIND) claims.push_back(record.domain);
  }
  peer_claims_.note(source, claims, monotonic_now());
}

std::vector<std::string> HubCore::module_topics_locked(uint32_t address,
                                                       const std::string& name) const {
  std::vector<std::string> topics;
  if (name.empty()) return topics;
  const std::string prefix = name + ".";
  for (const auto& [qualified, owner] : client_topic_owners_) {
    if (owner == address && qualified.compare(0, prefix.size(), prefix) == 0) {
      topics.push_back(qualified.substr(prefix.size()));
    }
  }
  return topics;
}

void HubCore::snapshot_publications_and_subscriptions_locked(
    std::vector<TopicDescription>& publications,
    std::vector<TopicDescription>& subscriptions) const {
  std::map<std::string, TopicDescription> merged(publications_.begin(), publications_.end());
  for (const auto& [name, description] : served_descriptions_) {
    merged.try_emplace(
        name, TopicDescription{name, description, proto::bus::TopicKind::kServed, {}, false});
  }
  for (auto& [name, topic] : merged) publications.push_back(std::move(topic));
  for (const auto& [name, description] : subscriptions_) {
    subscriptions.push_back(
        TopicDescription{name, description, proto::bus::TopicKind::kEvent, {}, false});
  }
}

DiscoveredDevice HubCore::own_device() const {
  DiscoveredDevice self;
  {
    platform::MutexLock lock(state_mutex_);
    snapshot_publications_and_subscriptions_locked(self.publications, self.subscriptions);
    self.roles.assign(roles_.begin(), roles_.end());
  }
  self.identity = identity_snapshot();
  self.address = address_.load();
  self.last_seen = monotonic_now();
  return self;
}

std::unordered_map<uint32_t, DiscoveredDevice> HubCore::discovered_devices() const {
  auto devices = devices_.snapshot();
  DiscoveredDevice self = own_device();
  const uint32_t address = self.address;
  devices[address] = std::move(self);
  return devices;
}

SharedDeviceTable HubCore::shared_devices() const {
  SharedDeviceTable devices = devices_.shared_snapshot();
  auto self = std::make_shared<const DiscoveredDevice>(own_device());
  devices[self->address] = std::move(self);
  return devices;
}

std::vector<std::pair<uint32_t, NodeIdentity>> HubCore::list_hosted_local_clients() {
  std::vector<std::pair<uint32_t, NodeIdentity>> hosted;
  for (const auto& [address, client] : local_clients_.live_snapshot()) {
    hosted.emplace_back(address, client->identity());
  }
  return hosted;
}

}  // namespace velmarch::bus
