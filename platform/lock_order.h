// The run-time check of the order in which a thread takes mutexes
// (platform::Mutex), compiled in where PLATFORM_CHECK_LOCK_ORDER is defined
// and empty elsewhere. Each thread keeps the mutexes it holds; a lock that
// breaks its mutex's rule prints the rule and aborts, so that a test run
// finds an order that could deadlock before two threads ever meet in it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace platform {

// A mutex's place in the lock order.
enum class LockOrder : unsigned char {
  kFree,  // no rule of its own
  kLeaf,  // while it is held its thread takes no other mutex
};

namespace lock_order {

#ifdef PLATFORM_CHECK_LOCK_ORDER

struct Held {
  static constexpr std::size_t K_CAPACITY = 32;
  const void* mutexes[K_CAPACITY] = {};
  std::size_t count = 0;
  std::size_t leaves = 0;
};

inline thread_local Held held;

[[noreturn]] inline void broken(const char* rule) {
  std::fprintf(stderr, "lock order broken: %s\n", rule);
  std::abort();
}

inline void before_lock(const void* mutex, LockOrder, const void* partner) {
  if (held.leaves != 0) broken("a mutex taken while a leaf mutex is held");
  if (held.count == Held::K_CAPACITY) broken("more mutexes held at once than any path of this program takes");
  for (std::size_t i = 0; i < held.count; ++i) {
    if (held.mutexes[i] == mutex) broken("a mutex taken again by the thread that holds it");
    if (partner != nullptr && held.mutexes[i] == partner) broken("two mutexes that are never held together");
  }
}

inline void acquired(const void* mutex, LockOrder order) {
  if (held.count == Held::K_CAPACITY) broken("more mutexes held at once than any path of this program takes");
  held.mutexes[held.count++] = mutex;
  if (order == LockOrder::kLeaf) ++held.leaves;
}

inline void released(const void* mutex, LockOrder order) {
  for (std::size_t i = held.count; i-- > 0;) {
    if (held.mutexes[i] != mutex) continue;
    for (std::size_t j = i + 1; j < held.count; ++j) held.mutexes[j - 1] = held.mutexes[j];
    --held.count;
    break;
  }
  if (order == LockOrder::kLeaf) --held.leaves;
}

#else

inline void before_lock(const void*, LockOrder, const void*) {}
inline void acquired(const void*, LockOrder) {}
inline void released(const void*, LockOrder) {}

#endif

}  // namespace lock_order
}  // namespace platform
