#include "logger/log_level.h"

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::TRACE:
      return "TRACE";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& os, const LogLevel& level) {
  return os << log_level_name(level);
}
