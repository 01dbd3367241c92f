#include "framework/bus/tables/device_registry.h"

#include <algorithm>

namespace velmarch::bus {

DeviceRegistry::DeviceRegistry(size_t capacity, WarningSink warn)
    : capacity_(std::max<size_t>(capacity, 1)), warn_(std::move(warn)) {}

void DeviceRegistry::upsert(uint32_t address, DiscoveredDevice device) {
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it != devices_.end()) {
      it->second = std::move(device);
      return;
    }
    if (devices_.size() >= capacity_) {
      const auto oldest = std::min_element(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      devices_.erase(oldest);
      report = !eviction_reported_;
      eviction_reported_ = true;
    }
    devices_.emplace(address, std::move(device));
  }
  if (report) {
    emit_bus_warning(warn_, "[bus] WARNING: device registry full (" + std::to_string(capacity_) +
                                " devices) - evicting the least recently seen device; further "
                                "evictions are not reported");
  }
}

std::optional<DiscoveredDevice> DeviceRegistry::find(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(address);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

bool DeviceRegistry::has_hosted_module(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, device] : devices_) {
    for (const auto& module : device.hosted_modules) {
      if (module.address == address) return true;
    }
  }
  return false;
}

std::unordered_map<uint32_t, DiscoveredDevice> DeviceRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

}  // namespace velmarch::bus
