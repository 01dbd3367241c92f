// A monotonic clock that stands still until the test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "framework/system/monotonic_clock.h"

namespace test_support {

// Starts at the steady clock's reading when made; safe to read and advance
// from any thread.
class ManualClock : public velmarch::MonotonicClock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
  time_point now() const override { return time_point(time_point::duration(now_.load())); }
  void advance(std::chrono::nanoseconds by) {
    now_.fetch_add(std::chrono::duration_cast<time_point::duration>(by).count());
  }

 private:
  std::atomic<time_point::rep> now_;
};

}  // namespace test_support
