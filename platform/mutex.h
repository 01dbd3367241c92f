// platform::Mutex, MutexLock and CondVar: std::mutex, a scoped lock of it and
// std::condition_variable (and RecursiveMutex with its lock), annotated so
// that clang's -Wthread-safety checks that every GUARDED_BY member is touched
// only under its mutex (the standard library's types carry no annotations).
//
//   platform::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   ...
//   platform::MutexLock lock(mutex_);
//   changed_.wait(lock, [&]() REQUIRES(mutex_) { return count_ > 0; });
//
// clang checks a lambda's body on its own, without the locks of the function
// it stands in: a predicate or callback that reads guarded members while the
// lock is held says so with REQUIRES.
//
// The order in which one thread takes mutexes of different objects is beyond
// that analysis; a mutex states its place in it (LockOrder,
// never_held_with) and, where PLATFORM_CHECK_LOCK_ORDER is defined (the
// sanitizer trees), every lock checks it and a breach ends the process with
// the rule it broke.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/lock_order.h"
#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(LockOrder order) : order_(order) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    lock_order::before_lock(this, order_, partner_);
    mutex_.lock();
    lock_order::acquired(this, order_);
  }
  void unlock() RELEASE() {
    mutex_.unlock();
    lock_order::released(this, order_);
  }
  // Takes the mutex if no thread holds it; returns whether it did.
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    lock_order::acquired(this, order_);
    return true;
  }
  // Tells the analysis that the caller holds the mutex (checked by nothing
  // at run time).
  void assert_held() const ASSERT_CAPABILITY(this) {}

  // From now on no thread holds this mutex and `other` at once. Called
  // before either is used.
  void never_held_with(Mutex& other) {
    partner_ = &other;
    other.partner_ = this;
  }

 private:
  friend class MutexLock;
  std::mutex mutex_;
  LockOrder order_ = LockOrder::kFree;
  const void* partner_ = nullptr;  // never held together with this one
};

// Holds a Mutex from construction to destruction, except between an unlock()
// and the next lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex), lock_(mutex.mutex_, std::defer_lock) { lock(); }
  // Takes over a mutex the caller has already locked.
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex), lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {
    if (lock_.owns_lock()) unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    lock_order::before_lock(&mutex_, mutex_.order_, mutex_.partner_);
    lock_.lock();
    lock_order::acquired(&mutex_, mutex_.order_);
  }
  void unlock() RELEASE() {
    lock_.unlock();
    lock_order::released(&mutex_, mutex_.order_);
  }

 private:
  friend class CondVar;
  Mutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};

// A mutex its holder may take again; each lock() needs its unlock(). The
// analysis does not count: a function takes it at most once itself.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Takes the mutex if no other thread holds it; returns whether it did.
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a RecursiveMutex from construction to destruction.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a hold the caller already has.
  RecursiveMutexLock(RecursiveMutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

// A condition variable waited on under a MutexLock. Each wait gives up the
// mutex while it sleeps and holds it again when it returns; a predicate is
// called with the mutex held.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(ready));
  }

  // Whether the wait ended by a notification (or spuriously) rather than at
  // the deadline.
  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }
  // Returns the predicate's last value: false when the deadline came first.
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, std::move(ready));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
