// The clock every logger and component reads.
#pragma once

#include <chrono>
#include <string>

class ITimeProvider {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

  virtual ~ITimeProvider() = default;

  // Wall-clock time in microseconds since the Unix epoch.
  virtual TimePoint now() const = 0;

  // One now() reading as local time "YYYY-MM-DD_HH:MM:SS.mmm".
  std::string time_stamp() const;

  // The text time_stamp() gives for the reading `t`.
  static std::string format_time_stamp(TimePoint t);
};

// now() is std::chrono::system_clock at microsecond resolution.
class SystemTimeProvider : public ITimeProvider {
 public:
  TimePoint now() const override;
};
