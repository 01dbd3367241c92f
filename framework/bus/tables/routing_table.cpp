#include "framework/bus/tables/routing_table.h"

#include <string>
#include <utility>

#include "platform/mutex.h"

namespace velmarch::bus {

RoutingTable::RoutingTable(size_t learned_capacity, WarningSink warn, size_t per_sender)
    : learned_capacity_(learned_capacity), per_sender_(per_sender), warn_(std::move(warn)) {}

bool RoutingTable::add(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route) {
  return store(key, next_hop, std::move(sender), domain_route, true, std::nullopt);
}

bool RoutingTable::add_if_absent(uint32_t key, uint32_t next_hop, RouteSender sender,
                                 bool domain_route) {
  return store(key, next_hop, std::move(sender), domain_route, false, std::nullopt);
}

bool RoutingTable::learn(uint32_t key, uint32_t sender_address) {
  return store(key, key, {}, true, false, sender_address);
}

bool RoutingTable::store(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route,
                         bool replace, std::optional<uint32_t> teacher) {
  bool report = false;
  bool report_sender = false;
  bool stored = false;
  Route displaced;  // its sender is destroyed after the lock is released
  {
    platform::MutexLock lock(mutex_);
    auto it = routes_.find(key);
    const bool exists = it != routes_.end();
    if (exists && !replace) return false;
    const bool was_learned = exists && !it->second.sender;
    const bool is_learned = !sender;
    const auto taught = teacher ? taught_.find(*teacher) : taught_.end();
    if (is_learned && !was_learned && learned_count_ >= learned_capacity_) {
      report = !refusal_reported_;
      refusal_reported_ = true;
    } else if (teacher && taught != taught_.end() && taught->second >= per_sender_) {
      report_sender = !sender_refusal_reported_;
      sender_refusal_reported_ = true;
    } else {
      if (was_learned) --learned_count_;
      if (is_learned) ++learned_count_;
      const auto previous = teacher_of_.find(key);
      if (previous != teacher_of_.end()) {
        if (--taught_[previous->second] == 0) taught_.erase(previous->second);
        teacher_of_.erase(previous);
      }
      if (teacher) {
        teacher_of_.emplace(key, *teacher);
        ++taught_[*teacher];
      }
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
  if (report_sender) {
    emit_bus_warning(warn_, "[bus] WARNING: discovery records of " + std::to_string(*teacher) +
                                " name more than " + std::to_string(per_sender_) +
                                " domains - refusing the rest; further refusals are not "
                                "reported");
  }
  return stored;
}

std::optional<Route> RoutingTable::find(uint32_t key) const {
  platform::MutexLock lock(mutex_);
  const auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

bool RoutingTable::has(uint32_t key) const {
  platform::MutexLock lock(mutex_);
  return routes_.count(key) != 0;
}

std::unordered_map<uint32_t, Route> RoutingTable::snapshot() const {
  platform::MutexLock lock(mutex_);
  return routes_;
}

}  // namespace velmarch::bus
