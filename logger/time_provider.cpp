#include "logger/time_provider.h"

#include <cstdio>
#include <cstring>
#include <ctime>

std::string ITimeProvider::time_stamp() const { return format_time_stamp(now()); }

std::string ITimeProvider::format_time_stamp(TimePoint t) {
  const auto since_epoch = t.time_since_epoch();
  const long long ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  int millis = static_cast<int>(ms_total % 1000);
  if (millis < 0) millis += 1000;  // readings before the epoch
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[32] = {};
  std::strftime(buf, sizeof(buf), "%Y-%m-%d_%H:%M:%S", &local);
  const std::size_t len = std::strlen(buf);
  if (len < sizeof(buf)) std::snprintf(buf + len, sizeof(buf) - len, ".%03d", millis);
  return std::string(buf);
}

ITimeProvider::TimePoint SystemTimeProvider::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
