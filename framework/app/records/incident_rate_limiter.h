// The rate limit of incident reports: at most one per interval, counted from
// the last report written, not from the last error, also across the images
// of a process that re-executes itself.
#pragma once

#include <chrono>
#include <optional>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace velmarch {

constexpr std::chrono::seconds K_INCIDENT_MIN_INTERVAL{30};

class IncidentRateLimiter {
 public:
  using Clock = velmarch::MonotonicClock;

  explicit IncidentRateLimiter(Clock::duration min_interval = K_INCIDENT_MIN_INTERVAL)
      : min_interval_(min_interval) {}

  // True when a report may be written at `now`: the first call, or one at
  // least the interval after the last admitted call, which `now` then
  // replaces. A refused call changes nothing. Safe from any thread.
  bool admit(Clock::time_point now);

  // Counts a report written `age` before `now`, by an earlier image of the
  // process, as the last admitted one unless a later one was admitted; a
  // negative age (a wall clock set back since) counts as 0.
  void note_earlier_report(Clock::duration age, Clock::time_point now);

 private:
  const Clock::duration min_interval_;
  platform::Mutex last_admitted_mutex_;
  std::optional<Clock::time_point> last_admitted_ GUARDED_BY(last_admitted_mutex_);
};

}  // namespace velmarch
