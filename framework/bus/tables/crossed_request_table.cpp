#include "framework/bus/tables/crossed_request_table.h"

#include "platform/mutex.h"

namespace velmarch::bus {

size_t CrossedRequestTable::RequesterKeyHash::operator()(const RequesterKey& key) const {
  const uint64_t origin = (static_cast<uint64_t>(key.domain) << 16) | key.node;
  const size_t h = std::hash<uint64_t>()(origin);
  return h ^ (std::hash<uint32_t>()(key.msg_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

CrossedRequestTable::CrossedRequestTable(size_t capacity, Clock::duration lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

uint32_t CrossedRequestTable::id_across(proto::bus::Origin origin, uint32_t msg_id,
                                        Clock::time_point now,
                                        const std::function<uint32_t()>& fresh_id) {
  const RequesterKey key{origin.domain, origin.node, msg_id};
  platform::MutexLock lock(mutex_);
  trim_locked(now);
  const auto known = by_requester_.find(key);
  if (known != by_requester_.end()) return known->second;
  const uint32_t id = fresh_id();
  // A counter that came round again: the old holder of the id gives way.
  const auto old = by_id_.find(id);
  if (old != by_id_.end()) {
    const Requester& was = old->second.requester;
    by_requester_.erase(RequesterKey{was.origin.domain, was.origin.node, was.msg_id});
    by_id_.erase(old);
  }
  by_id_[id] = Entry{Requester{origin, msg_id}, now};
  by_requester_[key] = id;
  order_.emplace_back(id, now);
  return id;
}

std::optional<CrossedRequestTable::Requester> CrossedRequestTable::find(
    uint32_t id, Clock::time_point now) const {
  platform::MutexLock lock(mutex_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end() || now - it->second.noted > lifetime_) return std::nullopt;
  return it->second.requester;
}

size_t CrossedRequestTable::size() const {
  platform::MutexLock lock(mutex_);
  return by_id_.size();
}

void CrossedRequestTable::trim_locked(Clock::time_point now) {
  while (!order_.empty()) {
    const auto [id, noted] = order_.front();
    const auto it = by_id_.find(id);
    // An id given anew since (its counter came round) left an old record.
    const bool current = it != by_id_.end() && it->second.noted == noted;
    if (current && now - noted <= lifetime_ && by_id_.size() < capacity_) return;
    if (current) {
      const Requester& was = it->second.requester;
      by_requester_.erase(RequesterKey{was.origin.domain, was.origin.node, was.msg_id});
      by_id_.erase(it);
    }
    order_.pop_front();
  }
}

}  // namespace velmarch::bus
