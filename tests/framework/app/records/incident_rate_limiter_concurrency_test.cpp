#include "framework/app/records/incident_rate_limiter.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmarch {
namespace {

using std::chrono::seconds;

TEST(IncidentRateLimiter, ConcurrentCallersGetOneReportPerWindow) {
  IncidentRateLimiter limiter;
  const IncidentRateLimiter::Clock::time_point now{seconds(100)};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) admitted += limiter.admit(now + std::chrono::milliseconds(k)) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace velmarch
