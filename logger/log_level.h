// Severity of a log call. Levels are ordered by their numeric value.
#pragma once

#include <cstdint>
#include <ostream>

enum class LogLevel : std::uint8_t {
  TRACE = 0,
  INFO = 1,
  WARNING = 2,
  ERROR = 3,
};

// "TRACE", "INFO", "WARNING" or "ERROR"; "UNKNOWN" for any other value.
// The text has static storage duration.
const char* log_level_name(LogLevel level);

// Writes log_level_name(level) and nothing else.
std::ostream& operator<<(std::ostream& os, const LogLevel& level);
