// A mutex whose waiters give up at a deadline (TimedLockable). Built on a
// mutex and a condition variable, so that every wait is one the thread
// sanitizer follows.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/mutex.h"

namespace rurarezivud {

class CAPABILITY("mutex") DeadlineMutex {
 public:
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
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    platform::MutexLock lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this]() REQUIRES(mutex_) { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) TRY_ACQUIRE(true) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }

  void unlock() RELEASE() {
    {
      platform::MutexLock lock(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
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
