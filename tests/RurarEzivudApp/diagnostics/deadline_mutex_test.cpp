// Waits for a DeadlineMutex on a clock the test moves.
#include "RurarEzivudApp/diagnostics/deadline_mutex.h"

#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(DeadlineMutex, AWaiterGivesUpOnlyOnceItsClockPassesTheDeadline) {
  test_support::ManualClock clock;
  rurarezivud::DeadlineMutex mutex(clock);
  mutex.lock();
  const auto deadline = clock.now() + 5s;
  std::future<bool> took = std::async(std::launch::async, [&] {
    if (!mutex.try_lock_until(deadline)) return false;
    mutex.unlock();
    return true;
  });
  clock.advance(5s - 1ns);
  EXPECT_TRUE(clock.await_wait_ending_after(clock.now())) << "the waiter waits on the clock";
  EXPECT_EQ(took.wait_for(0s), std::future_status::timeout) << "gave up before its deadline";
  clock.advance(1ns);
  EXPECT_FALSE(took.get());
  mutex.unlock();
}

TEST(DeadlineMutex, AWaiterTakesTheMutexReleasedBeforeItsDeadline) {
  test_support::ManualClock clock;
  rurarezivud::DeadlineMutex mutex(clock);
  mutex.lock();
  std::future<bool> took = std::async(std::launch::async, [&] {
    if (!mutex.try_lock_for(1s)) return false;
    mutex.unlock();
    return true;
  });
  EXPECT_TRUE(clock.await_waiting());
  mutex.unlock();
  EXPECT_TRUE(took.get());
}

}  // namespace
