// Compiled, not run: the thread-safety check of a clang tree must reject a
// write of a guarded member without its mutex (VM_HOLD_LOCK=0) and accept the
// same write under a MutexLock (VM_HOLD_LOCK=1); and reject two mutexes taken
// against their declared order (VM_REVERSE_ORDER=1).
#include "platform/mutex.h"

namespace {

class Counter {
 public:
  void add() {
#if VM_HOLD_LOCK
    platform::MutexLock lock(mutex_);
#endif
    ++count_;
  }

 private:
  platform::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

class Ordered {
 public:
  void both() {
#if VM_REVERSE_ORDER
    platform::MutexLock second(second_);
    platform::MutexLock first(first_);
#else
    platform::MutexLock first(first_);
    platform::MutexLock second(second_);
#endif
  }

 private:
  platform::Mutex first_ ACQUIRED_BEFORE(second_);
  platform::Mutex second_;
};

}  // namespace

void vm_unguarded_access_probe() {
  Counter().add();
  Ordered().both();
}
