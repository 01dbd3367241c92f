// Callers waiting for replies to their requests, by message id. A requester
// registers a waiter before it sends, waits on the waiter's condition for a
// reply, reads the replies under the waiter's lock and unregisters.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"

namespace velmarch::bus {

class PendingRequestTracker {
 public:
  struct Waiter {
    platform::Mutex mutex;
    platform::CondVar cv;                                // notified after each reply
    std::unordered_map<uint32_t, std::vector<uint8_t>> replies GUARDED_BY(mutex);  // by responder address
  };

  PendingRequestTracker() = default;
  PendingRequestTracker(const PendingRequestTracker&) = delete;
  PendingRequestTracker& operator=(const PendingRequestTracker&) = delete;

  // A new empty waiter stored under `msg_id`; an earlier waiter of that id
  // receives nothing more.
  std::shared_ptr<Waiter> register_waiter(uint32_t msg_id);

  // Removes the waiter of `msg_id`, if any.
  void unregister(uint32_t msg_id);

  // Files `payload` as the reply of `source` (replacing an earlier one of
  // that source) with the waiter of `msg_id` and wakes its threads. False,
  // and the payload dropped, when no waiter is registered.
  bool deliver(uint32_t msg_id, uint32_t source, std::vector<uint8_t> payload);

  // Wakes every registered waiter's threads without a reply, so that they
  // look again at whatever else they wait for.
  void wake_all();

 private:
  platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);
};

}  // namespace velmarch::bus
