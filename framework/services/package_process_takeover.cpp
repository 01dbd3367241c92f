#include "framework/services/package_manager_service.h"

#include "framework/services/package_files.h"
#include "framework/services/package_manager_helpers.h"
#include "framework/system/process.h"

namespace velmarch {

void PackageManagerService::take_over_processes(bool store_own) {
  const RuntimeFile runtime = read_runtime_file(runtime_path_);
  if (boot_id_.empty() || runtime.boot_id != boot_id_) {
    // Written at once, so that the starts journaled from now on follow a
    // file of this boot.
    save_runtime();
    return;
  }
  for (auto [name, p] : runtime.processes) {
    // After a re-execution the processes are still this one's children.
    p.child = is_own_child(p.pid, p.start_time);
    p.leads_group = leads_own_session(p.pid, p.start_time);
    if (!process_running(p.pid, p.start_time)) {
      // An exited child still names its group: what is left of it ends too.
      if (p.child) end_process(p, K_PACKAGE_MANAGER_STOP_GRACE, K_PACKAGE_MANAGER_STOP_POLL);
      continue;
    }
    const std::string which = "package '" + name + "' (pid " + std::to_string(p.pid) + ")";
    auto it = registry_.find(name);
    if (it == registry_.end()) {
      // Its files go with the store's unnamed directories (reconcile_store).
      if (store_own && lies_below(packages_dir_, p.program) && runs_program(p.pid, p.start_time, p.program)) {
        log(LogLevel::INFO, "packages: " + which + " runs from files no installed package names; ending it");
        end_process(p, K_PACKAGE_MANAGER_STOP_GRACE, K_PACKAGE_MANAGER_STOP_POLL);
      } else {
        log(LogLevel::WARNING, "packages: " + which + " runs but is not installed; left alone");
        // Kept, so that a start with the package's entry back takes it over.
        unclaimed_[name] = p;
      }
      continue;
    }
    PackageEntry& e = it->second;
    if (e.administratively_stopped || p.program != program_of(e) || p.install_dir != directory_id(e.install_path)) {
      // Only a process that runs what the record says is ended: a record
      // may name a process it never started.
      if (!runs_program(p.pid, p.start_time, p.program)) {
        log(LogLevel::WARNING, "packages: " + which + " does not run " + p.program + " as recorded; left alone");
        continue;
      }
      log(LogLevel::INFO, "packages: " + which + " was left running by an interrupted stop or install; ending it");
      end_process(p, K_PACKAGE_MANAGER_STOP_GRACE, K_PACKAGE_MANAGER_STOP_POLL);
      continue;
    }
    change_state_locked(name, e, PackageState::kRunning, &p);
    log(LogLevel::INFO, "packages: " + which + " runs since before this start; taken over");
  }
  save_runtime();
}

}  // namespace velmarch
