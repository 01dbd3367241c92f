// A clock that stands still until the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace test_support {

// Starts at the steady and system clocks' readings when made; safe to read
// and advance from any thread. Its waits end once the test has moved the
// time past their deadlines (they look at the time again every millisecond
// of real time, and may return spuriously meanwhile, as the real ones may).
// A test that checks that nothing happened up to some time advances to it,
// then waits until the component's thread waits again (await_waiting) and
// so has seen that time, then checks.
class ManualClock : public velmarch::MonotonicClock {
 public:
  ManualClock()
      : now_(std::chrono::steady_clock::now().time_since_epoch().count()),
        wall_base_(velmarch::MonotonicClock::wall_now()) {}

  time_point now() const override { return time_point(duration(now_.load())); }
  wall_time wall_now() const override {
    return wall_base_ + std::chrono::duration_cast<std::chrono::microseconds>(now() - start_);
  }

  void advance(std::chrono::nanoseconds by) {
    platform::MutexLock lock(mutex_);
    now_.fetch_add(std::chrono::duration_cast<duration>(by).count());
    waiting_.clear();
    changed_.notify_all();
  }

  // Blocks until `threads` threads have each begun a wait on this clock
  // since the last advance whose deadline lies after `t` (false if that
  // takes more than a minute of real time: a component that never waits so
  // again).
  bool await_wait_ending_after(time_point t, std::size_t threads = 1) const {
    platform::MutexLock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&]() REQUIRES(mutex_) {
      std::size_t later = 0;
      for (const auto& [thread, deadline] : waiting_) later += deadline > t;
      return later >= threads;
    });
  }
  // Any wait begun since the last advance.
  bool await_waiting() const { return await_wait_ending_after(now()); }

  std::cv_status wait_until(platform::CondVar& cv, platform::MutexLock& lock, time_point deadline) const override {
    if (!note_waiting(deadline)) return std::cv_status::timeout;
    cv.wait_for(lock, K_SLICE);
    return now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  void sleep_until(time_point deadline) const override {
    while (note_waiting(deadline)) std::this_thread::sleep_for(K_SLICE);
  }

  int poll_timeout_ms(time_point deadline) const override {
    if (!note_waiting(deadline)) return 0;
    return int(K_SLICE.count());
  }

 private:
  static constexpr std::chrono::milliseconds K_SLICE{1};

  // Whether `deadline` is still ahead; if so the calling thread counts as
  // waiting at the current time.
  bool note_waiting(time_point deadline) const {
    platform::MutexLock lock(mutex_);
    if (now() >= deadline) return false;
    const auto [at, added] = waiting_.try_emplace(std::this_thread::get_id(), deadline);
    if (added || at->second != deadline) {
      at->second = deadline;
      changed_.notify_all();
    }
    return true;
  }

  std::atomic<duration::rep> now_;
  const time_point start_ = now();
  const wall_time wall_base_;
  mutable platform::Mutex mutex_;
  mutable platform::CondVar changed_;
  // The thread that began a wait since the last advance, and that wait's end.
  mutable std::map<std::thread::id, time_point> waiting_ GUARDED_BY(mutex_);
};

}  // namespace test_support
