// A mutex whose waiters give up at a deadline (TimedLockable). Built on a
// mutex and a condition variable, so that every wait is one the thread
// sanitizer follows.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace rurarezivud {

class CAPABILITY("mutex") DeadlineMutex {
 public:
  // Deadlines are times of `clock`, which must outlive the mutex.
  explicit DeadlineMutex(const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::process())
      : clock_(clock) {}

  void lock() ACQUIRE() {
    platform::MutexLock lock(mutex_);
    released_.wait(lock, [this]() REQUIRES(mutex_) { return !held_; });
    held_ = true;
  }

  bool try_lock() TRY_ACQUIRE(true) {
    platform::MutexLock lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // True once held; false when still taken at `deadline`.
  bool try_lock_until(velmarch::MonotonicClock::time_point deadline) TRY_ACQUIRE(true) {
    platform::MutexLock lock(mutex_);
    if (!clock_.wait_until(released_, lock, deadline, [this]() REQUIRES(mutex_) { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) TRY_ACQUIRE(true) {
    return try_lock_until(clock_.now() + std::chrono::ceil<velmarch::MonotonicClock::duration>(wait));
  }

  void unlock() RELEASE() {
    {
      platform::MutexLock lock(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  const velmarch::MonotonicClock& clock_;
  platform::Mutex mutex_;
  platform::CondVar released_;
  bool held_ GUARDED_BY(mutex_) = false;
};

// Holds a DeadlineMutex the caller has taken until it goes:
//   if (!mutex.try_lock_until(deadline)) return ...;
//   DeadlineLock lock(mutex, std::adopt_lock);
class SCOPED_CAPABILITY DeadlineLock {
 public:
  DeadlineLock(DeadlineMutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~DeadlineLock() RELEASE() { mutex_.unlock(); }
  DeadlineLock(const DeadlineLock&) = delete;
  DeadlineLock& operator=(const DeadlineLock&) = delete;

 private:
  DeadlineMutex& mutex_;
};

}  // namespace rurarezivud
