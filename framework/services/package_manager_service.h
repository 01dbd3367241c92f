// The daemon's package manager: keeps packages in a store directory, records
// them in registry.json, installs and removes them from local artifacts, runs
// their processes and keeps them running.
//
// Store layout under the root given at construction:
//   registry.json                      the installed packages
//   store/<name>/<version>/            an install directory
//   store/<name>/<version>.staging/    an install in progress
//
// Thread safety: every public operation holds the one service lock for its
// whole duration (external commands, scripts and the stop grace period
// included), so operations run one at a time, the supervisor's passes too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/json/json_value.h"
#include "framework/services/package_registry.h"

namespace velmarch {

inline constexpr std::chrono::milliseconds K_PACKAGE_MANAGER_SUPERVISE_POLL{1000};
inline constexpr std::chrono::seconds K_PACKAGE_MANAGER_RESPAWN_COOLDOWN{3};
inline constexpr std::chrono::seconds K_PACKAGE_MANAGER_STOP_GRACE{3};
inline constexpr std::chrono::milliseconds K_PACKAGE_MANAGER_STOP_POLL{50};

// The result of every package operation. Error texts begin with the
// operation's name and a colon.
struct PackageManagerReply {
  bool ok = false;
  std::string error;  // empty on success
  json::Value data;   // null when the operation returns nothing

  static PackageManagerReply success(json::Value data = {});
  static PackageManagerReply failure(std::string error);
};

struct PackageInstallRequest {
  std::string name;
  std::string version;
  std::string arch;
  std::string artifact_path;  // a gzip tar holding manifest.json and payload.tar
  bool start_after_install = true;
};

class PackageManagerService {
 public:
  // Creates the store directories, loads registry.json and starts the
  // supervisor, whose first pass (one poll period from now) starts every
  // package that is not administratively stopped. The pkgmgr bus module is
  // attached here once the daemon hands in its bus node. `supervise_poll` is
  // the supervisor's period.
  explicit PackageManagerService(std::string store_root,
                                 std::chrono::milliseconds supervise_poll = K_PACKAGE_MANAGER_SUPERVISE_POLL);

  // Ends and joins the supervisor. Package processes keep running.
  ~PackageManagerService();

  PackageManagerService(const PackageManagerService&) = delete;
  PackageManagerService& operator=(const PackageManagerService&) = delete;

  // Installs from the artifact: unpacks into a staging directory, checks it,
  // runs its install.sh, moves it into place, stops the old process, records
  // the new entry and (with start_after_install) starts it. A failure before
  // the move leaves the registry, the installed files and the running
  // process as they were.
  PackageManagerReply install(const PackageInstallRequest& request);

  // Stops the package, runs its uninstall.sh, deletes its install directory
  // and removes its record. Files outside the store are never deleted.
  PackageManagerReply uninstall(const std::string& name);

  // Starts the manifest's executable in the install directory, unless running.
  PackageManagerReply start(const std::string& name);

  // SIGTERM, then SIGKILL after the grace period; marks the package
  // administratively stopped, so the supervisor leaves it alone.
  PackageManagerReply stop(const std::string& name);

  // stop, then start; fails with the stop text for an unknown name.
  PackageManagerReply restart(const std::string& name);

  // Replaces the arguments used from the next start on.
  PackageManagerReply set_launch_args(const std::string& name, std::vector<std::string> args);

  // The installed manifest of one package as data.
  PackageManagerReply manifest(const std::string& name);

  // An array of {name, version, arch, status, launch_args, started_at}, by name.
  PackageManagerReply list_installed();

  const std::string& store_root() const { return store_root_; }

 private:
  PackageManagerReply install_locked(const PackageInstallRequest& request);
  PackageManagerReply start_locked(const std::string& name);
  PackageManagerReply stop_locked(const std::string& name);
  void save_registry() const;
  void supervise_loop();
  void supervise_pass(std::map<std::string, std::chrono::steady_clock::time_point>& last_starts);

  const std::string store_root_;
  const std::string packages_dir_;   // store_root_/store
  const std::string registry_path_;  // store_root_/registry.json
  const std::chrono::milliseconds supervise_poll_;

  std::mutex mutex_;  // guards registry_, every write of registry.json and every operation
  PackageRegistry registry_;

  std::mutex supervisor_wait_mutex_;  // pairs with supervisor_wake_ for stop_
  std::condition_variable supervisor_wake_;
  std::atomic<bool> stop_{false};
  std::thread supervisor_;
};

}  // namespace velmarch
