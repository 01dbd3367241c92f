#include "framework/bus/tables/device_registry.h"

#include <algorithm>
#include <utility>

#include "platform/mutex.h"

namespace velmarch::bus {

namespace {

// Keeps the longest start of `items` whose footprints fit in `left`, which
// it lowers; false when something was dropped.
template <typename T>
bool keep_within(std::vector<T>& items, size_t& left) {
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t bytes = proto::bus::footprint(items[i]);
    if (bytes > left) {
      items.resize(i);
      left = 0;
      return false;
    }
    left -= bytes;
  }
  return true;
}

}  // namespace

DeviceRegistry::DeviceRegistry(size_t capacity, WarningSink warn, size_t budget,
                               size_t record_limit)
    : capacity_(std::max<size_t>(capacity, 1)),
      warn_(std::move(warn)),
      budget_(budget),
      record_limit_(std::max(record_limit, sizeof(DiscoveredDevice))) {}

size_t DeviceRegistry::footprint(const DiscoveredDevice& device) {
  size_t bytes = sizeof(DiscoveredDevice);
  for (const auto& topic : device.publications) bytes += proto::bus::footprint(topic);
  for (const auto& topic : device.subscriptions) bytes += proto::bus::footprint(topic);
  for (const auto& role : device.roles) bytes += proto::bus::footprint(role);
  for (const auto& module : device.hosted_modules) bytes += proto::bus::footprint(module);
  return bytes;
}

bool DeviceRegistry::trim(DiscoveredDevice& device) const {
  if (footprint(device) <= record_limit_) return false;
  size_t left = record_limit_ - sizeof(DiscoveredDevice);
  // Each list is kept from its start; once one is cut the later ones go.
  keep_within(device.publications, left);
  keep_within(device.roles, left);
  keep_within(device.subscriptions, left);
  keep_within(device.hosted_modules, left);
  return true;
}

void DeviceRegistry::count_modules_locked(const DiscoveredDevice& device, int delta) {
  for (const auto& module : device.hosted_modules) {
    if (delta > 0) {
      ++hosted_module_counts_[module.address];
      continue;
    }
    const auto it = hosted_module_counts_.find(module.address);
    if (it != hosted_module_counts_.end() && --it->second == 0) hosted_module_counts_.erase(it);
  }
}

bool DeviceRegistry::evict_oldest_locked(uint32_t keep) {
  auto oldest = devices_.end();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == devices_.end() || it->second.device->last_seen < oldest->second.device->last_seen) {
      oldest = it;
    }
  }
  if (oldest == devices_.end()) return false;
  count_modules_locked(*oldest->second.device, -1);
  bytes_ -= oldest->second.bytes;
  devices_.erase(oldest);
  return true;
}

void DeviceRegistry::upsert(uint32_t address, DiscoveredDevice device, bool cut) {
  cut = trim(device) || cut;
  Entry entry{std::make_shared<const DiscoveredDevice>(std::move(device)), 0};
  entry.bytes = footprint(*entry.device);
  bool report_eviction = false;
  bool report_cut = false;
  std::shared_ptr<const DiscoveredDevice> replaced;  // released after the lock
  {
    platform::MutexLock lock(mutex_);
    auto it = devices_.find(address);
    if (it != devices_.end()) {
      count_modules_locked(*it->second.device, -1);
      bytes_ -= it->second.bytes;
      replaced = std::move(it->second.device);
      devices_.erase(it);
    }
    bool evicted = false;
    while ((devices_.size() >= capacity_ || bytes_ + entry.bytes > budget_) &&
           evict_oldest_locked(address)) {
      evicted = true;
    }
    count_modules_locked(*entry.device, +1);
    bytes_ += entry.bytes;
    devices_.emplace(address, std::move(entry));
    if (evicted && !eviction_reported_) report_eviction = eviction_reported_ = true;
    if (cut && !cut_reported_) report_cut = cut_reported_ = true;
  }
  if (report_cut) {
    emit_bus_warning(warn_, "[bus] WARNING: discovery response from " + std::to_string(address) +
                                " describes more than " + std::to_string(record_limit_) +
                                " bytes of topics, roles and modules - keeping the first ones; "
                                "further cut responses are not reported");
  }
  if (report_eviction) {
    emit_bus_warning(warn_, "[bus] WARNING: device registry full (" + std::to_string(capacity_) +
                                " devices or " + std::to_string(budget_) +
                                " bytes) - evicting the least recently seen device; further "
                                "evictions are not reported");
  }
}

std::optional<DiscoveredDevice> DeviceRegistry::find(uint32_t address) const {
  platform::MutexLock lock(mutex_);
  const auto it = devices_.find(address);
  if (it == devices_.end()) return std::nullopt;
  return *it->second.device;
}

bool DeviceRegistry::has_hosted_module(uint32_t address) const {
  platform::MutexLock lock(mutex_);
  return hosted_module_counts_.count(address) != 0;
}

bool DeviceRegistry::claims_address(uint32_t address,
                                    velmarch::MonotonicClock::time_point since) const {
  platform::MutexLock lock(mutex_);
  const auto own = devices_.find(address);
  if (own != devices_.end() && own->second.device->last_seen >= since) return true;
  if (hosted_module_counts_.count(address) == 0) return false;
  for (const auto& [key, entry] : devices_) {
    if (entry.device->last_seen < since) continue;
    for (const auto& module : entry.device->hosted_modules) {
      if (module.address == address) return true;
    }
  }
  return false;
}

std::unordered_map<uint32_t, DiscoveredDevice> DeviceRegistry::snapshot() const {
  std::unordered_map<uint32_t, DiscoveredDevice> copy;
  platform::MutexLock lock(mutex_);
  copy.reserve(devices_.size());
  for (const auto& [address, entry] : devices_) copy.emplace(address, *entry.device);
  return copy;
}

SharedDeviceTable DeviceRegistry::shared_snapshot() const {
  SharedDeviceTable shared;
  platform::MutexLock lock(mutex_);
  shared.reserve(devices_.size());
  for (const auto& [address, entry] : devices_) shared.emplace(address, entry.device);
  return shared;
}

size_t DeviceRegistry::bytes() const {
  platform::MutexLock lock(mutex_);
  return bytes_;
}

}  // namespace velmarch::bus
