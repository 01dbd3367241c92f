#include "RurarEzivudApp/diagnostics/diagnostics_client.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "framework/app/context/app_context.h"
#include "framework/bus/node/release_last_reference.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

using proto::bus::HubSummary;
using proto::bus::ModuleSummary;
using proto::bus::NetworkDomain;

// The hub at `hub_address` in the domain numbered `domain`, searched as
// find_module_address_by_name does; null when there is none.
const HubSummary* find_hub(const NetworkDomain& map, std::uint32_t hub_address, std::uint32_t domain) {
  if (map.domain == domain) {
    for (const HubSummary& hub : map.hubs) {
      if (hub.address == hub_address) return &hub;
    }
  }
  for (const NetworkDomain& child : map.children) {
    if (const HubSummary* hub = find_hub(child, hub_address, domain)) return hub;
  }
  return nullptr;
}

std::shared_ptr<velmarch::AppControlClient> connect_diagnostics_node(velmarch::bus::IHub& node,
                                                                     std::uint32_t shared_bus_address,
                                                                     const std::string& app_name) {
  const std::uint32_t preferred = shared_bus_address + DiagnosticsClient::K_ADDRESS_OFFSET;
  const std::uint64_t seed = std::hash<std::string>{}(app_name + ".diagnostics");
  const std::uint32_t address = node.resolve_local_client_address(preferred, seed, "diagnostics");
  return velmarch::AppControlClient::create(
      node, address,
      velmarch::AppControlClient::Params{"diagnostics", velmarch::bus::K_LOCAL_CLIENT_BROADCAST,
                                         velmarch::bus::K_LOCAL_CLIENT_BROADCAST});
}

}  // namespace

std::optional<HubLocation> find_hub_by_name(const NetworkDomain& map, const std::string& name) {
  for (const HubSummary& hub : map.hubs) {
    if (hub.name == name) return HubLocation{hub.address, map.domain};
  }
  for (const NetworkDomain& child : map.children) {
    if (auto found = find_hub_by_name(child, name)) return found;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_module_address_by_name(const NetworkDomain& map, std::uint32_t hub_address,
                                                         std::uint32_t domain, const std::string& module_name) {
  const HubSummary* hub = find_hub(map, hub_address, domain);
  if (hub == nullptr) return std::nullopt;
  for (const ModuleSummary& module : hub->modules) {
    if (module.name == module_name) return module.address;
  }
  return std::nullopt;
}

bool is_address_owned_by_hub(const NetworkDomain& map, std::uint32_t hub_address, std::uint32_t domain,
                             std::uint32_t address) {
  const HubSummary* hub = find_hub(map, hub_address, domain);
  if (hub == nullptr) return false;
  if (hub->address == address) return true;
  for (const ModuleSummary& module : hub->modules) {
    if (module.address == address) return true;
  }
  return false;
}

std::optional<NetworkDomain> merge_network_maps(std::vector<std::pair<std::uint32_t, NetworkDomain>> answers) {
  if (answers.empty()) return std::nullopt;
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NetworkDomain merged;
  merged.domain = answers.front().second.domain;
  std::map<std::uint32_t, std::size_t> hub_index;
  std::vector<bool> told_by_itself;
  std::set<std::uint32_t> child_domains;
  const auto add_child = [&](NetworkDomain child) {
    if (child.domain != merged.domain && child_domains.insert(child.domain).second) {
      merged.children.push_back(std::move(child));
    }
  };
  for (auto& [responder, map] : answers) {
    if (map.domain != merged.domain) {
      add_child(std::move(map));
      continue;
    }
    for (HubSummary& hub : map.hubs) {
      const bool by_itself = hub.address == responder;
      const auto [it, fresh] = hub_index.emplace(hub.address, merged.hubs.size());
      if (fresh) {
        merged.hubs.push_back(std::move(hub));
        told_by_itself.push_back(by_itself);
        continue;
      }
      HubSummary& kept = merged.hubs[it->second];
      if (told_by_itself[it->second]) continue;
      if (by_itself || (kept.modules.empty() && !hub.modules.empty())) {
        kept = std::move(hub);
        told_by_itself[it->second] = by_itself;
      }
    }
    for (NetworkDomain& child : map.children) add_child(std::move(child));
  }
  return merged;
}

DiagnosticsClient::DiagnosticsClient(AppContext& context, const Clock& clock)
    : DiagnosticsClient(context.bus, static_cast<std::uint32_t>(context.config.get<long long>("shared_bus_address")),
                        context.app_name, clock) {}

DiagnosticsClient::DiagnosticsClient(velmarch::bus::IHub& node, std::uint32_t shared_bus_address,
                                     const std::string& app_name, const Clock& clock)
    : node_(node),
      clock_(clock),
      client_(connect_diagnostics_node(node, shared_bus_address, app_name)),
      client_mutex_(clock),
      discovery_thread_([this] { discovery_loop(); }) {}

DiagnosticsClient::~DiagnosticsClient() {
  {
    platform::MutexLock lock(stop_mutex_);
    stop_.store(true);
  }
  stop_cv_.notify_all();
  if (discovery_thread_.joinable()) discovery_thread_.join();
  velmarch::detail::release_last_reference(std::move(client_));
}

void DiagnosticsClient::discovery_loop() {
  while (!stop_.load()) {
    std::vector<std::pair<std::uint32_t, NetworkDomain>> answers =
        client_->collect_network_maps(K_DISCOVERY_HOP_COUNT, K_DISCOVERY_TIMEOUT);
    NetworkDomain own = node_.local_network_map();
    const std::uint32_t own_address = own.hubs.front().address;
    answers.emplace_back(own_address, std::move(own));
    std::optional<NetworkDomain> map = merge_network_maps(std::move(answers));
    if (map) {
      platform::MutexLock lock(map_mutex_);
      map_ = std::move(map);
    }
    platform::MutexLock lock(stop_mutex_);
    clock_.wait_for(stop_cv_, lock, K_DISCOVERY_INTERVAL, [this] { return stop_.load(); });
  }
}

bool DiagnosticsClient::has_map() const {
  platform::MutexLock lock(map_mutex_);
  return map_.has_value();
}

bool DiagnosticsClient::is_discovered(const std::string& name) const {
  return hub_location(name).has_value();
}

std::optional<HubLocation> DiagnosticsClient::hub_location(const std::string& name) const {
  platform::MutexLock lock(map_mutex_);
  if (!map_) return std::nullopt;
  return find_hub_by_name(*map_, name);
}

bool DiagnosticsClient::hub_owns_address(const std::string& name, std::uint32_t address) const {
  platform::MutexLock lock(map_mutex_);
  if (!map_) return false;
  const std::optional<HubLocation> location = find_hub_by_name(*map_, name);
  return location && is_address_owned_by_hub(*map_, location->hub_address, location->domain, address);
}

std::optional<DiagnosticsClient::Targets> DiagnosticsClient::package_targets(const std::string& name) const {
  platform::MutexLock lock(map_mutex_);
  if (!map_) return std::nullopt;
  const std::optional<HubLocation> location = find_hub_by_name(*map_, name);
  if (!location) return std::nullopt;
  const auto module = [&](const char* module_name) REQUIRES(map_mutex_) {
    return find_module_address_by_name(*map_, location->hub_address, location->domain, module_name)
        .value_or(location->hub_address);
  };
  return Targets{module("control"), module("config"), module("logger")};
}

std::chrono::milliseconds DiagnosticsClient::time_left(Clock::time_point deadline) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace rurarezivud
