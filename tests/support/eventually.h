// Waiting for a condition in tests, with a deadline that only a failing test
// reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` every `poll` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace test_support
