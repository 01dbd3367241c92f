#include "framework/app/records/incident_rate_limiter.h"

#include "platform/mutex.h"

namespace velmarch {

bool IncidentRateLimiter::admit(Clock::time_point now) {
  platform::MutexLock lock(last_admitted_mutex_);
  if (last_admitted_ && now - *last_admitted_ < min_interval_) return false;
  last_admitted_ = now;
  return true;
}

}  // namespace velmarch
