// Releasing an in-process bus client from the thread that owns it. While the
// node delivers a message it holds a short-lived reference to every client;
// when the owner's release comes at that moment, the client would be
// destroyed on the delivering thread, which may be the client's own worker,
// and a worker cannot join itself.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "platform/monotonic_clock.h"

namespace velmarch::detail {

inline constexpr std::chrono::milliseconds K_CLIENT_RELEASE_WAIT{1000};

// Drops `client` once no one else holds it, waiting up to `limit` for the
// node's temporary references to go (then dropping it anyway).
template <class T>
void release_last_reference(std::shared_ptr<T> client, std::chrono::milliseconds limit = K_CLIENT_RELEASE_WAIT) {
  const MonotonicClock& clock = MonotonicClock::process();
  const auto deadline = clock.now() + limit;
  while (client.use_count() > 1 && clock.now() < deadline) clock.sleep_for(std::chrono::milliseconds(1));
  client.reset();
}

}  // namespace velmarch::detail
