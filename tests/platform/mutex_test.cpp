#include "platform/mutex.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

// try_lock from another thread: whether the mutex is free there.
template <typename AnyMutex>
bool is_free_elsewhere(AnyMutex& mutex) {
  return std::async(std::launch::async, [&] {
           if (!mutex.try_lock()) return false;
           mutex.unlock();
           return true;
         }).get();
}

TEST(MutexLock, HoldsTheMutexUntilUnlockedOrDestroyed) {
  platform::Mutex mutex;
  {
    platform::MutexLock lock(mutex);
    EXPECT_FALSE(is_free_elsewhere(mutex));
    lock.unlock();
    EXPECT_TRUE(is_free_elsewhere(mutex));
    lock.lock();
    EXPECT_FALSE(is_free_elsewhere(mutex));
  }
  EXPECT_TRUE(is_free_elsewhere(mutex));
  if (mutex.try_lock()) {
    platform::MutexLock adopted(mutex, std::adopt_lock);
    EXPECT_FALSE(is_free_elsewhere(mutex));
  } else {
    ADD_FAILURE() << "try_lock of a free mutex failed";
  }
  EXPECT_TRUE(is_free_elsewhere(mutex));
}

// Takes `mutex` again and tells whether another thread could take it then.
bool free_elsewhere_when_taken_again(platform::RecursiveMutex& mutex) {
  platform::RecursiveMutexLock again(mutex);
  return is_free_elsewhere(mutex);
}

TEST(RecursiveMutexLock, ItsHolderTakesItAgainAndOthersWaitForEveryHoldToEnd) {
  platform::RecursiveMutex mutex;
  {
    platform::RecursiveMutexLock outer(mutex);
    EXPECT_FALSE(free_elsewhere_when_taken_again(mutex));
    EXPECT_FALSE(is_free_elsewhere(mutex));
  }
  EXPECT_TRUE(is_free_elsewhere(mutex));
  mutex.lock();
  {
    platform::RecursiveMutexLock adopted(mutex, std::adopt_lock);
    EXPECT_FALSE(is_free_elsewhere(mutex));
  }
  EXPECT_TRUE(is_free_elsewhere(mutex));
}

struct Flag {
  platform::Mutex mutex;
  platform::CondVar changed;
  bool set GUARDED_BY(mutex) = false;
};

TEST(CondVar, PredicateWaitReturnsOnceAnotherThreadChangesTheGuardedState) {
  Flag flag;
  std::thread setter([&] {
    platform::MutexLock lock(flag.mutex);
    flag.set = true;
    flag.changed.notify_all();
  });
  platform::MutexLock lock(flag.mutex);
  const bool ready = flag.changed.wait_for(lock, std::chrono::minutes(1),
                                           [&]() REQUIRES(flag.mutex) { return flag.set; });
  EXPECT_TRUE(ready);
  EXPECT_TRUE(flag.set);
  lock.unlock();
  setter.join();
  platform::MutexLock again(flag.mutex);
  flag.changed.wait(again, [&]() REQUIRES(flag.mutex) { return flag.set; });
}

TEST(CondVar, DeadlineWaitGivesThePredicatesValue) {
  Flag flag;
  platform::MutexLock lock(flag.mutex);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(flag.changed.wait_until(lock, past, [&]() REQUIRES(flag.mutex) { return flag.set; }));
  EXPECT_EQ(flag.changed.wait_until(lock, past), std::cv_status::timeout);
  EXPECT_EQ(flag.changed.wait_for(lock, std::chrono::seconds(-1)), std::cv_status::timeout);
  flag.set = true;
  EXPECT_TRUE(flag.changed.wait_until(lock, past, [&]() REQUIRES(flag.mutex) { return flag.set; }));
  EXPECT_FALSE(is_free_elsewhere(flag.mutex));
}

}  // namespace
