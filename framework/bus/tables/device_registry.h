// The other nodes a node has heard on the bus, one record per address, each
// replaced whole by a newer report. Every operation holds the table's lock
// for its whole length.
//
// Discovery responses come from the network, so the table is bounded in
// records and in bytes: a record keeps at most K_MAX_DEVICE_RECORD_BYTES
// (its first topics, roles and modules), and a new or grown record that
// takes the table past K_DEVICE_REGISTRY_CAPACITY records or
// K_DEVICE_REGISTRY_BUDGET bytes evicts the records seen least recently.
// The first eviction and the first cut record are reported once each
// through the warning sink (called after the lock is released). Records are
// kept immutable and shared, so the shared snapshot copies no text.
#pragma once

#include "framework/bus/diagnostics/bus_warning.h"
#include "framework/bus/wire/discovery_body.h"
#include "framework/bus/wire/node_identity.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarch::bus {

inline constexpr size_t K_DEVICE_REGISTRY_CAPACITY = 4096;
inline constexpr size_t K_MAX_DEVICE_RECORD_BYTES = 64 * 1024;
inline constexpr size_t K_DEVICE_REGISTRY_BUDGET = 16 * 1024 * 1024;

struct DiscoveredDevice {
  proto::bus::NodeIdentity identity;
  uint32_t address = 0;  // equal to the key it is stored under
  std::vector<proto::bus::TopicDescription> publications;
  std::vector<proto::bus::TopicDescription> subscriptions;
  std::vector<std::string> roles;
  std::vector<proto::bus::HostedModuleInfo> hosted_modules;
  velmarch::MonotonicClock::time_point last_seen{};
};

// Records by address, shared with the table that holds them.
using SharedDeviceTable = std::unordered_map<uint32_t, std::shared_ptr<const DiscoveredDevice>>;

class DeviceRegistry {
 public:
  explicit DeviceRegistry(size_t capacity = K_DEVICE_REGISTRY_CAPACITY, WarningSink warn = {},
                          size_t budget = K_DEVICE_REGISTRY_BUDGET,
                          size_t record_limit = K_MAX_DEVICE_RECORD_BYTES);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Bytes a record holds in memory, as the table counts them.
  static size_t footprint(const DiscoveredDevice& device);

  // The record under `address` becomes `device`, whole, cut to the record
  // limit (publications, roles, subscriptions, then hosted modules, each
  // list kept from its start). `cut` says the caller already left entries
  // out for that limit. Records seen least recently make room as needed.
  void upsert(uint32_t address, DiscoveredDevice device, bool cut = false);

  // A copy of the record under `address`.
  std::optional<DiscoveredDevice> find(uint32_t address) const;

  // True when some record lists a hosted module at `address` (the records'
  // own addresses are not compared).
  bool has_hosted_module(uint32_t address) const;

  // True when a record seen at or after `since` is `address`'s own or lists
  // a hosted module at `address`.
  bool claims_address(uint32_t address, velmarch::MonotonicClock::time_point since) const;

  // A copy of the whole table.
  std::unordered_map<uint32_t, DiscoveredDevice> snapshot() const;

  // The records themselves, shared: no text is copied.
  SharedDeviceTable shared_snapshot() const;

  // Bytes the table holds, by footprint(); at most the budget, save a lone
  // record of up to the record limit.
  size_t bytes() const;

 private:
  struct Entry {
    std::shared_ptr<const DiscoveredDevice> device;
    size_t bytes = 0;
  };

  // Keeps `device` within the record limit; true when entries were dropped.
  bool trim(DiscoveredDevice& device) const;
  // Removes the record with the oldest last_seen other than `keep`'s;
  // false when there is none.
  bool evict_oldest_locked(uint32_t keep) REQUIRES(mutex_);
  // Adds `delta` (+1 or -1) to the hosted-module counts of `device`.
  void count_modules_locked(const DiscoveredDevice& device, int delta) REQUIRES(mutex_);

  const size_t capacity_;
  const WarningSink warn_;
  const size_t budget_;
  const size_t record_limit_;
  mutable platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint32_t, Entry> devices_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, size_t> hosted_module_counts_ GUARDED_BY(mutex_);  // module address -> listings
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  bool eviction_reported_ GUARDED_BY(mutex_) = false;
  bool cut_reported_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmarch::bus
