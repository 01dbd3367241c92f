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

namespace lock_order_cases {

struct Locks {
  platform::Mutex leaf{platform::LockOrder::kLeaf};
  platform::Mutex first;
  platform::Mutex second;
};

}  // namespace lock_order_cases

TEST(LockOrder, ABreachEndsTheProcessWithTheRuleItBroke) {
#ifndef PLATFORM_CHECK_LOCK_ORDER
  GTEST_SKIP() << "the lock order is checked only in the sanitizer trees";
#else
  using lock_order_cases::Locks;
  struct Case {
    const char* name;
    void (*breach)(Locks&);
    const char* rule;
  };
  const Case cases[] = {
      {"a lock under a leaf",
       [](Locks& l) {
         platform::MutexLock held(l.leaf);
         platform::MutexLock next(l.first);
       },
       "a mutex taken while a leaf mutex is held"},
      {"a pair held together, in either order",
       [](Locks& l) NO_THREAD_SAFETY_ANALYSIS {
         l.first.never_held_with(l.second);
         platform::MutexLock held(l.second);
         l.first.lock();
       },
       "two mutexes that are never held together"},
      {"a mutex taken twice",
       [](Locks& l) NO_THREAD_SAFETY_ANALYSIS {
         platform::MutexLock held(l.first);
         l.first.lock();
       },
       "a mutex taken again by the thread that holds it"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Locks locks;
          c.breach(locks);
        },
        c.rule);
  }
#endif
}

TEST(LockOrder, LocksThatKeepTheRulesPass) {
  lock_order_cases::Locks l;
  l.first.never_held_with(l.second);
  platform::CondVar changed;
  {
    // A leaf last; a wait gives its mutex up and takes it again.
    platform::MutexLock a(l.first);
    changed.wait_for(a, std::chrono::milliseconds(0));
    platform::MutexLock b(l.leaf);
  }
  {
    platform::MutexLock a(l.second);
    a.unlock();
    platform::MutexLock b(l.first);
    if (l.leaf.try_lock()) {
      l.leaf.unlock();
    } else {
      ADD_FAILURE() << "try_lock of a free leaf failed";
    }
  }
  EXPECT_TRUE(is_free_elsewhere(l.first));
  EXPECT_TRUE(is_free_elsewhere(l.second));
}
