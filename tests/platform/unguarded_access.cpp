// Compiled, not run: the thread-safety check of a clang tree must reject a
// write of a guarded member without its mutex (VM_HOLD_LOCK=0) and accept the
// same write under a MutexLock (VM_HOLD_LOCK=1).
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

}  // namespace

void vm_unguarded_access_probe() { Counter().add(); }
