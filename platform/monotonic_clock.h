// The one clock of the program: the monotonic time that components read for
// ages, time-outs and cooldowns, the wall time that stamps log lines, and
// the waits that pass such time. Components take it as a reference (real by
// default) so that a test can own the time they see and wake their waits
// when it moves that time on.
#pragma once

#include <chrono>
#include <atomic>
#include <new>
#include <climits>
#include <thread>

#include "platform/mutex.h"

namespace velmarch {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = time_point::duration;
  // Wall-clock time in microseconds since the Unix epoch.
  using wall_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;

  // The wall clock, for time stamps; never for measuring time.
  virtual wall_time wall_now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }

  // Waits on `cv` under `lock` until it is notified or now() reaches
  // `deadline`; may also return spuriously, so callers check their condition
  // and the deadline again. kTimeout only once the deadline has passed.
  virtual std::cv_status wait_until(platform::CondVar& cv, platform::MutexLock& lock, time_point deadline) const {
    return cv.wait_until(lock, deadline);
  }

  // Blocks the calling thread until now() reaches `deadline`.
  virtual void sleep_until(time_point deadline) const { std::this_thread::sleep_until(deadline); }

  // The time-out to hand poll(2) for a wait that ends at `deadline`: 0 once
  // it has passed, -1 for time_point::max(). The caller polls again until
  // its condition holds or now() reaches the deadline.
  virtual int poll_timeout_ms(time_point deadline) const {
    if (deadline == time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
  }

  // wait_until(cv, lock, deadline) until `ready()` holds; returns its last
  // value, false when the deadline came first.
  template <typename Predicate>
  bool wait_until(platform::CondVar& cv, platform::MutexLock& lock, time_point deadline, Predicate ready) const
      NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (wait_until(cv, lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  template <typename Predicate>
  bool wait_for(platform::CondVar& cv, platform::MutexLock& lock, duration wait, Predicate ready) const {
    return wait_until(cv, lock, now() + wait, std::move(ready));
  }

  void sleep_for(duration wait) const { sleep_until(now() + wait); }

  // std::chrono::steady_clock and system_clock; lives as long as the process.
  static const MonotonicClock& steady();

  // The clock of components that are given none: steady() unless a test has
  // installed another with set_process(), which must then outlive its use.
  static const MonotonicClock& process() { return *installed().load(std::memory_order_acquire); }
  static void set_process(const MonotonicClock& clock) { installed().store(&clock, std::memory_order_release); }

 private:
  static std::atomic<const MonotonicClock*>& installed() {
    static std::atomic<const MonotonicClock*> clock{&steady()};
    return clock;
  }
};

inline const MonotonicClock& MonotonicClock::steady() {
  struct Steady final : MonotonicClock {
    time_point now() const override { return std::chrono::steady_clock::now(); }
  };
  // Built in place and never destroyed: threads and objects that outlive
  // static destruction may still read it, and a crash handler, which must
  // not allocate, may be the first to.
  alignas(Steady) static unsigned char storage[sizeof(Steady)];
  static const Steady* const clock = ::new (static_cast<void*>(storage)) Steady;
  return *clock;
}

}  // namespace velmarch
