// A logger that keeps each line's level and message in memory, for tests that
// check what a component logged.
#pragma once

#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logger/ilogger.h"
#include "logger/time_stamp.h"

namespace test_support {

class CapturingLogger : public ILogger {
 public:
  using Line = std::pair<LogLevel, std::string>;

  // `level`, when given, replaces the logger's default threshold.
  explicit CapturingLogger(std::optional<LogLevel> level = std::nullopt) : ILogger("test", velmarch::MonotonicClock::steady()) {
    if (level) set_level(*level);
  }
  std::ostream& get_stream() override { return stream_; }

  // The lines logged so far, in order.
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void log_impl(LogLevel level, std::string, std::string message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, std::move(message));
  }

 private:
  std::ostringstream stream_;
  std::mutex mutex_;  // guards lines_
  std::vector<Line> lines_;
};

}  // namespace test_support
