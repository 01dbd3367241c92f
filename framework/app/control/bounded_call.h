// Running a call that might wait for the calling thread itself (a logger
// flush reached from the logger's own writer thread) with a bound on the wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/mutex.h"

namespace velmarch::detail {

// Runs `call` on a detached thread and waits at most `timeout` for it: its
// result, or nothing when it did not return in time (it goes on by itself and
// its result is dropped) or threw.
template <class T>
std::optional<T> call_with_timeout(std::function<T()> call, std::chrono::milliseconds timeout) {
  struct State {
    platform::Mutex mutex;
    platform::CondVar cv;
    std::optional<T> result GUARDED_BY(mutex);
    bool done GUARDED_BY(mutex) = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call)] {
    std::optional<T> result;
    try {
      result = call();
    } catch (...) {
    }
    {
      platform::MutexLock lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
    }
    state->cv.notify_all();
  }).detach();
  platform::MutexLock lock(state->mutex);
  if (!state->cv.wait_for(lock, timeout, [&]() REQUIRES(state->mutex) { return state->done; })) return std::nullopt;
  return std::move(state->result);
}

}  // namespace velmarch::detail
