#include "framework/bus/tables/routing_table.h"

#include <string>
#include <utility>

namespace velmarch::bus {

RoutingTable::RoutingTable(size_t learned_capacity, WarningSink warn)
    : learned_capacity_(learned_capacity), warn_(std::move(warn)) {}

bool RoutingTable::add(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route) {
  return store(key, next_hop, std::move(sender), domain_route, true);
}

bool RoutingTable::add_if_absent(uint32_t key, uint32_t next_hop, RouteSender sender,
                                 bool domain_route) {
  return store(key, next_hop, std::move(sender), domain_route, false);
}

bool RoutingTable::store(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route,
                         bool replace) {
  bool report = false;
  bool stored = false;
  Route displaced;  // its sender is destroyed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(key);
    const bool exists = it != routes_.end();
    if (exists && !replace) return false;
    const bool was_learned = exists && !it->second.sender;
    const bool is_learned = !sender;
    if (is_learned && !was_learned && learned_count_ >= learned_capacity_) {
      report = !refusal_reported_;
      refusal_reported_ = true;
    } else {
      if (was_learned) --learned_count_;
      if (is_learned) ++learned_count_;
      Route route{next_hop, std::move(sender), domain_route};
      if (exists) {
        displaced = std::exchange(it->second, std::move(route));
      } else {
        routes_.emplace(key, std::move(route));
      }
      stored = true;
    }
  }
  if (report) {
    emit_bus_warning(warn_, "[bus] WARNING: routing table holds " +
                                std::to_string(learned_capacity_) +
                                " learned routes - refusing new learned routes; further refusals "
                                "are not reported");
  }
  return stored;
}

std::optional<Route> RoutingTable::find(uint32_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

bool RoutingTable::has(uint32_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routes_.count(key) != 0;
}

std::unordered_map<uint32_t, Route> RoutingTable::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routes_;
}

}  // namespace velmarch::bus
