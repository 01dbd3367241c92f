#include "framework/services/package_manager_service.h"

#include "framework/system/process.h"
#include "platform/mutex.h"

namespace velmarch {

void PackageManagerService::supervise_loop() {
  std::map<std::string, MonotonicClock::time_point> last_starts;
  while (!stop_.load(std::memory_order_relaxed)) {
    {
      platform::MutexLock wait_lock(supervisor_wait_mutex_);
      clock_.wait_for(supervisor_wake_, wait_lock, supervise_poll_, [this] { return stop_.load(); });
    }
    if (stop_.load()) break;
    supervise_pass(last_starts);
    supervisor_passes_.fetch_add(1);
  }
}

void PackageManagerService::supervise_pass(
    std::map<std::string, MonotonicClock::time_point>& last_starts) {
  platform::MutexLock lock(mutex_);
  in_pass_ = true;
  bool runtime_changed = false;
  for (auto& [name, e] : registry_) {
    if (e.pid > 0) {
      auto p = processes_.find(name);
      const ProcessState state = p != processes_.end() ? check_process(p->second)
                                 : child_exited(e.pid) ? ProcessState::kExited
                                                       : ProcessState::kRunning;
      const auto which = [&package = name, pid = e.pid] {
        return "package '" + package + "' (pid " + std::to_string(pid);
      };
      if (state == ProcessState::kGone) {
        log(LogLevel::INFO,
            "packages: " + which() + ", started by an earlier daemon) has ended; its exit status is unknown");
      }
      if (state != ProcessState::kRunning) {
        // What the package started and left running in its group would run
        // on beside the next start of it.
        if (p != processes_.end()) {
          if (end_process(p->second, K_PACKAGE_MANAGER_STOP_GRACE, K_PACKAGE_MANAGER_STOP_POLL)) {
            log(LogLevel::WARNING, "packages: " + which() + ") ended and left processes in its group; they were ended");
          }
        }
        change_state_locked(name, e, PackageState::kDown);
        runtime_changed = true;
      }
    }
    // One whose payload.tar awaits its digest starts once it is found sound.
    if (e.pid > 0 || e.administratively_stopped || e.digest_pending) continue;
    const auto now = clock_.now();
    auto last = last_starts.find(name);
    if (last != last_starts.end() && now - last->second < K_PACKAGE_MANAGER_RESPAWN_COOLDOWN) continue;
    last_starts[name] = now;
    start_locked(name);
    if (pass_start_hook_) pass_start_hook_(name);
  }
  // A runtime file that could not be written is written again at each pass
  // until it is, so that a daemon started later knows what runs; the starts
  // journaled since the last write go into it once a pass.
  in_pass_ = false;
  if (runtime_changed || runtime_save_failing_ || runtime_journaled_) save_runtime();
}

}  // namespace velmarch
