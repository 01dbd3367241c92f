// Waiting for a condition in tests, with a deadline that only a failing test
// reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// How long a wait for something that must happen lasts. A fixture start
// claims bus addresses in real probe windows; under the sanitizers on a
// loaded two-core machine one start can take many seconds. Only a failing
// test ever waits this long.
inline constexpr std::chrono::milliseconds K_PATIENCE = std::chrono::seconds(60);

// Polls `done` every `poll` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = K_PATIENCE,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace test_support
