// The monotonic clock that components read for ages, time-outs and
// cooldowns, behind an interface so that a test can own the time they see.
#pragma once

#include <chrono>

namespace velmarch {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;

  // std::chrono::steady_clock; lives as long as the process.
  static const MonotonicClock& steady();
};

inline const MonotonicClock& MonotonicClock::steady() {
  struct Steady final : MonotonicClock {
    time_point now() const override { return std::chrono::steady_clock::now(); }
  };
  static const Steady clock;
  return clock;
}

}  // namespace velmarch
