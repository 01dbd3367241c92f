// The requests a gateway node handed to the node of another routing domain,
// each under a message id of the handing node's own. The far side answers a
// request from another domain at that domain's number, a broadcast there,
// and the message ids of different requesters may be equal; the reply that
// comes back with the node's own id finds its requester's id and origin
// here and goes to that requester alone. Every operation holds the table's
// lock for its whole length.
//
// Requests come from the network, so the table is bounded: an entry lives
// K_CROSSED_REQUEST_LIFETIME (a reply after that is dropped) and beyond
// K_CROSSED_REQUEST_CAPACITY the oldest entry goes.
#pragma once

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"
#include "proto/bus/origin.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velmarch::bus {

inline constexpr size_t K_CROSSED_REQUEST_CAPACITY = 4096;
inline constexpr std::chrono::seconds K_CROSSED_REQUEST_LIFETIME{60};

class CrossedRequestTable {
 public:
  using Clock = velmarch::MonotonicClock;

  // The requester of a request that crossed: where it started and the
  // message id it had there.
  struct Requester {
    proto::bus::Origin origin;
    uint32_t msg_id = 0;
  };

  explicit CrossedRequestTable(size_t capacity = K_CROSSED_REQUEST_CAPACITY,
                               Clock::duration lifetime = K_CROSSED_REQUEST_LIFETIME);
  CrossedRequestTable(const CrossedRequestTable&) = delete;
  CrossedRequestTable& operator=(const CrossedRequestTable&) = delete;

  // The message id under which the request `msg_id` from `origin` crosses:
  // the one it was given before (its earlier fragments), else a new one
  // drawn from `fresh_id`, noted at `now`.
  uint32_t id_across(proto::bus::Origin origin, uint32_t msg_id, Clock::time_point now,
                     const std::function<uint32_t()>& fresh_id);

  // The requester of the request that crossed under `id`; none when no
  // live entry has it.
  std::optional<Requester> find(uint32_t id, Clock::time_point now) const;

  size_t size() const;

 private:
  struct Entry {
    Requester requester;
    Clock::time_point noted;
  };
  struct RequesterKey {
    uint32_t domain = 0;
    uint16_t node = 0;
    uint32_t msg_id = 0;
    bool operator==(const RequesterKey&) const = default;
  };
  struct RequesterKeyHash {
    size_t operator()(const RequesterKey& key) const;
  };
  // Drops expired entries and, to make room for one more, the oldest.
  void trim_locked(Clock::time_point now) REQUIRES(mutex_);

  const size_t capacity_;
  const Clock::duration lifetime_;
  mutable platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint32_t, Entry> by_id_ GUARDED_BY(mutex_);
  std::unordered_map<RequesterKey, uint32_t, RequesterKeyHash> by_requester_ GUARDED_BY(mutex_);
  std::deque<std::pair<uint32_t, Clock::time_point>> order_ GUARDED_BY(mutex_);  // (id, noted), oldest first
};

}  // namespace velmarch::bus
