#include "framework/app/records/incident_rate_limiter.h"

#include <algorithm>

#include "platform/mutex.h"

namespace velmarch {

bool IncidentRateLimiter::admit(Clock::time_point now) {
  platform::MutexLock lock(last_admitted_mutex_);
  if (last_admitted_ && now - *last_admitted_ < min_interval_) return false;
  last_admitted_ = now;
  return true;
}

void IncidentRateLimiter::note_earlier_report(Clock::duration age, Clock::time_point now) {
  const Clock::time_point at = now - std::max(age, Clock::duration::zero());
  platform::MutexLock lock(last_admitted_mutex_);
  if (!last_admitted_ || *last_admitted_ < at) last_admitted_ = at;
}

}  // namespace velmarch
