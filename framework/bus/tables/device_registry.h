// The other nodes a node has heard on the bus, one record per address, each
// replaced whole by a newer report. Every operation holds the table's lock
// for its whole length.
//
// Discovery responses come from the network, so the table is bounded: a
// new address beyond the capacity evicts the record seen least recently,
// and the first eviction is reported once through the warning sink (called
// after the lock is released).
#pragma once

#include "framework/bus/diagnostics/bus_warning.h"
#include "framework/bus/wire/discovery_body.h"
#include "framework/bus/wire/node_identity.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarch::bus {

inline constexpr size_t K_DEVICE_REGISTRY_CAPACITY = 4096;

struct DiscoveredDevice {
  proto::bus::NodeIdentity identity;
  uint32_t address = 0;  // equal to the key it is stored under
  std::vector<proto::bus::TopicDescription> publications;
  std::vector<proto::bus::TopicDescription> subscriptions;
  std::vector<std::string> roles;
  std::vector<proto::bus::HostedModuleInfo> hosted_modules;
  std::chrono::steady_clock::time_point last_seen{};
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(size_t capacity = K_DEVICE_REGISTRY_CAPACITY, WarningSink warn = {});
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The record under `address` becomes `device`, whole. A new address in a
  // full table first evicts the record with the oldest last_seen.
  void upsert(uint32_t address, DiscoveredDevice device);

  // A copy of the record under `address`.
  std::optional<DiscoveredDevice> find(uint32_t address) const;

  // True when some record lists a hosted module at `address` (the records'
  // own addresses are not compared).
  bool has_hosted_module(uint32_t address) const;

  // A copy of the whole table.
  std::unordered_map<uint32_t, DiscoveredDevice> snapshot() const;

 private:
  const size_t capacity_;
  const WarningSink warn_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, DiscoveredDevice> devices_;
  bool eviction_reported_ = false;
};

}  // namespace velmarch::bus
