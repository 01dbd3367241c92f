// The text a log line's wall-clock reading is stamped with.
#pragma once

#include <string>

#include "platform/monotonic_clock.h"

// `t` as local time "YYYY-MM-DD_HH:MM:SS.mmm".
std::string format_time_stamp(velmarch::MonotonicClock::wall_time t);

// One wall_now() reading of `clock`, formatted.
inline std::string time_stamp(const velmarch::MonotonicClock& clock) { return format_time_stamp(clock.wall_now()); }
