#include "framework/bus/tables/pending_request_tracker.h"

#include "platform/mutex.h"

namespace velmarch::bus {

std::shared_ptr<PendingRequestTracker::Waiter> PendingRequestTracker::register_waiter(
    uint32_t msg_id) {
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> replaced;  // released after the lock
  {
    platform::MutexLock lock(mutex_);
    auto& slot = waiters_[msg_id];
    replaced = std::move(slot);
    slot = waiter;
  }
  return waiter;
}

void PendingRequestTracker::unregister(uint32_t msg_id) {
  std::shared_ptr<Waiter> removed;
  platform::MutexLock lock(mutex_);
  const auto it = waiters_.find(msg_id);
  if (it == waiters_.end()) return;
  removed = std::move(it->second);
  waiters_.erase(it);
}

bool PendingRequestTracker::deliver(uint32_t msg_id, uint32_t source,
                                    std::vector<uint8_t> payload) {
  std::shared_ptr<Waiter> waiter;
  {
    platform::MutexLock lock(mutex_);
    const auto it = waiters_.find(msg_id);
    if (it == waiters_.end()) return false;
    waiter = it->second;
  }
  {
    platform::MutexLock lock(waiter->mutex);
    waiter->replies.insert_or_assign(source, std::move(payload));
  }
  waiter->cv.notify_all();
  return true;
}

void PendingRequestTracker::wake_all() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    platform::MutexLock lock(mutex_);
    waiters.reserve(waiters_.size());
    for (const auto& [msg_id, waiter] : waiters_) waiters.push_back(waiter);
  }
  for (const auto& waiter : waiters) {
    // Taking the lock orders this wake-up after a waiter's last look.
    { platform::MutexLock lock(waiter->mutex); }
    waiter->cv.notify_all();
  }
}

}  // namespace velmarch::bus
