// Whether a file logger's line count has caught up with its file. The writer
// counts a line after it has written it, so a flush can return while the
// count still lags the file by the line written last.
#pragma once

#include "framework/log/logger.h"

namespace velmarch::testing {

// True when the logger writes to a file and has counted every line in it.
inline bool log_counts_every_line(Logger& logger) {
  const LogStats stats = logger.stats();
  return !stats.path.empty() && stats.line_count == Logger::count_lines(stats.path);
}

}  // namespace velmarch::testing
