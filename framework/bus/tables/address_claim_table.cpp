#include "framework/bus/tables/address_claim_table.h"

#include <algorithm>

#include "platform/mutex.h"

namespace velmarch::bus {

AddressClaimTable::AddressClaimTable(size_t capacity, Clock::duration lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

void AddressClaimTable::note(uint32_t node, const std::vector<uint32_t>& claims,
                             Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  if (claims.empty()) {
    entries_.erase(node);
    return;
  }
  if (entries_.find(node) == entries_.end()) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.heard > lifetime_; });
    if (entries_.size() >= capacity_) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.heard < b.second.heard;
      });
      entries_.erase(oldest);
    }
  }
  Entry& entry = entries_[node];
  entry.claims.assign(claims.begin(),
                      claims.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(claims.size(), K_MAX_CLAIMS_PER_NODE)));
  entry.heard = now;
}

std::vector<uint32_t> AddressClaimTable::claimants(uint32_t address,
                                                   Clock::time_point since) const {
  std::vector<uint32_t> nodes;
  platform::MutexLock lock(mutex_);
  for (const auto& [node, entry] : entries_) {
    if (entry.heard < since) continue;
    if (std::find(entry.claims.begin(), entry.claims.end(), address) != entry.claims.end()) {
      nodes.push_back(node);
    }
  }
  return nodes;
}

size_t AddressClaimTable::size() const {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace velmarch::bus
