#include "framework/services/package_manager_service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "framework/services/package_files.h"
#include "framework/services/package_manager_helpers.h"
#include "framework/system/errno_text.h"
#include "framework/system/files.h"
#include "framework/system/process.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace velmarch {

PackageManagerReply PackageManagerService::start(const std::string& name) {
  platform::MutexLock lock(mutex_);
  return start_locked(name);
}

PackageManagerReply PackageManagerService::stop(const std::string& name) {
  platform::MutexLock lock(mutex_);
  return stop_locked(name);
}

PackageManagerReply PackageManagerService::restart(const std::string& name) {
  platform::MutexLock lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("stop", name));
  // No stop mark: a daemon killed before the start finds the package wanted
  // running. The lock keeps the supervisor out until the start.
  if (const Status error = stop_entry_locked(name, it->second, false); !error.ok()) {
    return PackageManagerReply::failure(save_failure("stop", error.text()));
  }
  return start_locked(name);
}

PackageManagerReply PackageManagerService::set_launch_args(const std::string& name,
                                                           std::vector<std::string> args) {
  platform::MutexLock lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("set_launch_args", name));
  it->second.launch_args.swap(args);
  if (const Status error = save_registry(); !error.ok()) {
    it->second.launch_args.swap(args);
    return PackageManagerReply::failure(save_failure("set_launch_args", error.text()));
  }
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::start_locked(const std::string& name) {
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("start", name));
  PackageEntry& e = it->second;
  if (e.pid > 0) return PackageManagerReply::success();
  if (e.digest_pending) {
    // Asked for before the start-up check came to it: this one is read now.
    const std::optional<std::string> digest = sha256_of_file(fs_tools::join_path(e.install_path, "payload.tar"));
    if (digest) {
      settle_digest_locked(e, digest);
    } else {
      e.digest_pending = false;
    }
  }
  if (!e.damage.empty()) return start_failed_locked(e, e.damage);
  const std::string program = program_of(e);
  if (program.empty()) return start_failed_locked(e, "start: manifest has no \"executable\" field");
  if (const std::optional<std::string> defect = program_defect(e.install_path, program)) {
    return start_failed_locked(e, "start: " + *defect);
  }

  // The cleared stop mark is on disk before the process runs. When the mark
  // was clear already the file would not change, so it is not written: a
  // supervisor pass that starts many packages writes it not once each.
  const bool was_stopped = e.administratively_stopped;
  if (was_stopped) {
    change_state_locked(name, e, PackageState::kDown);
    if (const Status error = save_registry(); !error.ok()) {
      change_state_locked(name, e, PackageState::kStopped);
      return PackageManagerReply::failure(save_failure("start", error.text()));
    }
  }
  const auto undo_mark = [&]() REQUIRES(mutex_) {
    if (!was_stopped) return;
    change_state_locked(name, e, PackageState::kStopped);
    save_registry();
  };

  ChildLaunch launch;
  launch.program = program;
  launch.args.push_back(launch.program);
  launch.args.insert(launch.args.end(), e.launch_args.begin(), e.launch_args.end());
  launch.env = environment_without({"CONSOLE_APP_GATEWAY_TCP_PORT"});
  launch.working_dir = e.install_path;
  // Out of the daemon's session, no signal meant for the daemon's terminal
  // reaches the package, and a stop reaches everything the package started.
  launch.new_session = true;
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    undo_mark();
    return PackageManagerReply::failure(std::string("start: fork() failed: ") + errno_text(errno));
  }
  UniqueFd report_read(report[0]);
  launch.error_report_fd = report[1];
  const pid_t pid = spawn_child(launch);
  ::close(report[1]);
  if (pid < 0) {
    undo_mark();
    return PackageManagerReply::failure(std::string("start: fork() failed: ") + errno_text(-pid));
  }
  // The child reports why its change of directory or exec failed, and
  // closes the report unwritten once the program runs.
  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &exec_error, sizeof(exec_error))) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(exec_error)) && exec_error != 0) {
    wait_child(pid);
    undo_mark();
    return start_failed_locked(e, "start: couldn't run " + program + ": " + errno_text(exec_error));
  }
  if (!e.start_failure.empty()) log(LogLevel::INFO, "packages: package '" + name + "' started again");
  e.start_failure.clear();

  PackageProcess p;
  p.pid = pid;
  p.start_time = process_start_time(pid).value_or(0);
  p.started_at = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  p.program = program;
  p.install_dir = directory_id(e.install_path);
  p.child = true;
  p.leads_group = true;
  change_state_locked(name, e, PackageState::kRunning, &p);
  record_start_locked(name, p);
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::start_failed_locked(PackageEntry& e, const std::string& reason) {
  if (e.start_failure != reason) log(LogLevel::ERROR, "packages: package '" + e.name + "' cannot start: " + reason);
  e.start_failure = reason;
  return PackageManagerReply::failure(reason);
}

PackageManagerReply PackageManagerService::stop_locked(const std::string& name) {
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("stop", name));
  if (const Status error = stop_entry_locked(name, it->second, true); !error.ok()) {
    return PackageManagerReply::failure(save_failure("stop", error.text()));
  }
  return PackageManagerReply::success();
}

Status PackageManagerService::stop_entry_locked(const std::string& name, PackageEntry& e, bool mark_stopped) {
  const bool marks = mark_stopped && !e.administratively_stopped;
  const bool running = e.pid > 0;
  if (marks) change_state_locked(name, e, running ? PackageState::kStopping : PackageState::kStopped);
  if (const Status error = save_registry(); !error.ok()) {
    if (marks) change_state_locked(name, e, running ? PackageState::kRunning : PackageState::kDown);
    return error;
  }
  end_process_locked(name, e);
  return Status();
}

void PackageManagerService::end_process_locked(const std::string& name, PackageEntry& e) {
  if (e.pid <= 0) return;
  auto p = processes_.find(name);
  if (p != processes_.end()) {
    end_process(p->second, K_PACKAGE_MANAGER_STOP_GRACE, K_PACKAGE_MANAGER_STOP_POLL);
  } else {
    end_child(e.pid, SIGTERM, K_PACKAGE_MANAGER_STOP_GRACE, false);
  }
  change_state_locked(name, e, e.administratively_stopped ? PackageState::kStopped : PackageState::kDown);
  save_runtime();
}

}  // namespace velmarch
