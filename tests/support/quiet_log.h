// Waiting for a file logger to fall quiet: the logger writes messages of its
// own (about its destination) from its writer thread after the lines that
// caused them, so a flush can return before they are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "framework/log/logger.h"

namespace velmarch::testing {

// Returns once the line count stayed the same for 20 ms.
inline void wait_for_quiet_log(Logger& logger) {
  for (std::uint64_t count = ~std::uint64_t{0}; count != logger.stats().line_count;) {
    count = logger.stats().line_count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmarch::testing
