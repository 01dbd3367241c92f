// A mutex whose waiters give up at a deadline (TimedLockable, for
// std::unique_lock with a time point). Built on a mutex and a condition
// variable, so that every wait is one the thread sanitizer follows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rurarezivud {

class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // True once held; false when still taken at `deadline`.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace rurarezivud
