// The daemon's package manager: keeps packages in a store directory, records
// them in registry.json, installs and removes them from local artifacts, runs
// their processes and keeps them running.
//
// Store layout under the root given at construction:
//   registry.json                      the installed packages
//   runtime.json                       their running processes (package_runtime.h)
//   runtime.json.journal               the starts since runtime.json was last written
//   store/<name>/<version>/            an install directory
//   store/<name>/<version>.staging/    an install in progress
//   store/<name>/<version>.previous/   the files a same-version install replaces,
//                                      kept until the new ones are recorded
//
// Package processes outlive the daemon. A new instance takes over each
// process that runtime.json names and that still runs as recorded (same boot,
// pid and start time; whatever it runs since), started as the program and
// from the install directory the registry names, instead of starting the
// package again, and ends one left from an install or a stop that was cut
// short. A restart sets no stop mark, so one cut short leaves the package
// wanted running.
//
// Each package process leads a session and process group of its own, so no
// signal meant for the daemon's terminal (Ctrl-C, a hangup) reaches it. Its
// end, by a stop, restart, install or uninstall, signals the whole group, so
// nothing the package started runs on after it; and a package whose process
// exited has what it left in its group ended before it is started again. A
// process taken over that leads no group of its own is signalled alone.
//
// The store holds one directory for each installed package, with the
// installed version's directory alone in it: an install removes the other
// versions once the old process has ended, an uninstall the package's whole
// directory. Each install and uninstall first records what it will create
// and remove (store_intent.h). A kill at any point of an operation leaves
// every registered package with its files: construction puts a kept copy
// back where its directory is missing and, once the processes are taken
// over, finishes or undoes the recorded operation and removes the store's
// own temporary names; every other directory stays, told in the log. It
// removes nothing beside a registry.json that is missing or not as the
// daemon writes it, or a package directory that is a link. An operation whose registry.json
// cannot be written fails with the reason and changes nothing it could undo;
// a stop or an install ends no process before the change is on disk.
//
// Construction then checks each registered install against what it
// recorded: its directory (no link), manifest.json (parses, names no other
// package or version), payload.tar (a file) and the program. Once the
// service runs, one checksum run compares every payload.tar with the sha256
// its manifest names, on a thread of its own that a stop ends. A damaged
// install lists the cause as its reason, told once in the log at ERROR; no
// start runs it until an install replaces it. The supervisor starts no
// package whose digest is still being checked; a start asked for meanwhile
// checks that one payload.tar itself.
//
// Thread safety: every public operation holds the one service lock for its
// whole duration (external commands, scripts and the stop grace period
// included), so operations run one at a time, the supervisor's passes too.
// The listing holds it only while it copies the records: its JSON is
// written after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <functional>
#include <optional>

#include "framework/json/json_value.h"
#include "framework/services/package_manager_envelopes.h"
#include "framework/services/package_registry.h"
#include "framework/services/package_request.h"
#include "framework/services/package_runtime.h"
#include "framework/services/package_state.h"
#include "framework/services/store_intent.h"
#include "platform/monotonic_clock.h"
#include "framework/system/process.h"
#include "logger/log_level.h"
#include "platform/mutex.h"

class AppContext;
class ILogger;

namespace velmarch::bus {
class LocalClient;
}

namespace velmarch {

inline constexpr std::chrono::milliseconds K_PACKAGE_MANAGER_SUPERVISE_POLL{1000};
inline constexpr std::chrono::seconds K_PACKAGE_MANAGER_RESPAWN_COOLDOWN{3};
inline constexpr std::chrono::seconds K_PACKAGE_MANAGER_STOP_GRACE{3};
inline constexpr std::chrono::milliseconds K_PACKAGE_MANAGER_STOP_POLL{50};

class PackageManagerService {
 public:
  // The `pkgmgr` node's preferred address, as an offset from
  // shared_bus_address.
  static constexpr std::uint32_t K_ADDRESS_OFFSET = 1000;

  // The points of an install at which its files change place, in order.
  enum class InstallStep {
    kStaged,         // unpacked, checked, install.sh run; nothing moved yet
    kOldMovedAside,  // a same-version directory renamed to <version>.previous
    kNewMovedIn,     // <version>.staging renamed to <version>
    kRegistrySaved,  // the new entry on disk; the kept copy not yet removed
  };

  // Creates the store directories, loads registry.json, repairs what an
  // interrupted install left (see the file comment), takes over the package
  // processes that still run and starts the supervisor, whose first pass (one
  // poll period from now) starts every other package that is not
  // administratively stopped. `supervise_poll` is the supervisor's period;
  // `log` (may be null) receives the take-overs and the failures of tools;
  // the supervisor's period and respawn cooldown pass on `clock`, which must
  // outlive the service. Offers no bus topics. Without `check_installs` the
  // installs are not checked (for measuring what the check costs).
  explicit PackageManagerService(std::string store_root,
                                 std::chrono::milliseconds supervise_poll = K_PACKAGE_MANAGER_SUPERVISE_POLL,
                                 ILogger* log = nullptr, const MonotonicClock& clock = MonotonicClock::process(),
                                 bool check_installs = true);

  // As above, logging to the context's logger, and serves the pkgmgr.*
  // topics (see serve_topics) on a bus module of its own, "pkgmgr",
  // preferring the address shared_bus_address + 1000 on the context's bus
  // node, before the supervisor starts.
  PackageManagerService(AppContext& context, std::string store_root,
                        std::chrono::milliseconds supervise_poll = K_PACKAGE_MANAGER_SUPERVISE_POLL);

  // Ends the lifecycle scripts and the digest check running (abort_scripts)
  // and joins the check's thread, releases the bus module (a request in
  // progress is answered first), then ends and joins the supervisor.
  // Package processes keep running.
  ~PackageManagerService();

  PackageManagerService(const PackageManagerService&) = delete;
  PackageManagerService& operator=(const PackageManagerService&) = delete;

  // Installs from the artifact: unpacks into a staging directory, checks it,
  // runs its install.sh, moves a same-version directory aside and the new
  // one into place, records the new entry, stops the old process, removes
  // the files of every other version and (with start_after_install) starts
  // it. Every failure,
  // a failed registry save included, leaves the registry, the installed
  // files and the running process as they were, and a package never
  // installed before leaves no directory of its own. The manifest's executable
  // must be a relative path that does not climb out of the install
  // directory, and the package may hold no device node, FIFO or socket.
  // tar's standard error is logged at ERROR when it fails.
  // The request's name, version and arch are checked first
  // (InstallableParts::check), its refusal the reply.
  PackageManagerReply install(const PackageInstallRequest& request);
  // The same for parts that are checked already.
  PackageManagerReply install(const InstallableParts& package, const std::string& artifact_path,
                              bool start_after_install);

  // Stops the package, removes its record, runs its uninstall.sh and deletes
  // the package's whole directory in the store. Files outside the store are
  // never deleted.
  PackageManagerReply uninstall(const std::string& name);

  // Ends every lifecycle script running now, and the start-up digest check,
  // with what each started in its group (SIGTERM, then SIGKILL after
  // K_PACKAGE_MANAGER_STOP_GRACE), and runs none from now on: an install
  // whose install.sh is ended is refused and leaves nothing, as any refused
  // install. For a stop of the daemon, so
  // that no operation waits for a script that never ends. Safe from any
  // thread, without the service lock; returns once the scripts have ended.
  void abort_scripts();

  // Starts the manifest's executable in the install directory, unless
  // running. A program that cannot run (missing, empty, not executable, an
  // exec that fails) or an install found damaged fails the start with its
  // cause, which the listing shows as the entry's reason and the log tells
  // once.
  PackageManagerReply start(const std::string& name);

  // SIGTERM to the package's process group, then SIGKILL to what is left of
  // it after the grace period; marks the package administratively stopped,
  // so the supervisor leaves it alone.
  PackageManagerReply stop(const std::string& name);

  // Ends the process as stop does but leaves the stop mark as it was, then
  // starts it; fails with the stop text for an unknown name.
  PackageManagerReply restart(const std::string& name);

  // Replaces the arguments used from the next start on.
  PackageManagerReply set_launch_args(const std::string& name, std::vector<std::string> args);

  // The installed manifest of one package as data.
  PackageManagerReply manifest(const std::string& name);

  // Copies of every package's listing fields, by name.
  std::vector<PackageSummary> list_snapshot();

  // list_snapshot() as its JSON text (append_package_list_json), made
  // again only when a listing field has changed since it was last made.
  std::shared_ptr<const std::string> list_json();

  // list_snapshot() as data: an array of {name, version, arch, status,
  // launch_args, started_at}, by name.
  PackageManagerReply list_installed();

  const std::string& store_root() const { return store_root_; }

  // For tests: called under the lock at each step of every later install,
  // so that a test can end the process exactly there.
  void set_install_step_hook(std::function<void(InstallStep)> hook);

  // For tests: true once the start-up check of the installs has ended,
  // digests included (also when a stop ended it).
  bool installs_checked() const { return installs_checked_.load(); }

  // For tests: the supervisor passes completed so far.
  std::uint64_t supervisor_passes() const { return supervisor_passes_.load(); }

  // For tests: called under the lock after each start that a supervisor
  // pass makes, once the start is recorded, with the package's name.
  void set_pass_start_hook(std::function<void(const std::string&)> hook);

 private:
  PackageManagerService(std::string store_root, std::chrono::milliseconds supervise_poll, ILogger* log,
                        const MonotonicClock& clock, std::shared_ptr<bus::LocalClient> bus_client,
                        bool check_installs);

  // Bus topics (package_manager_topics.cpp).
  // Registers on bus_client_, in this order: pkgmgr.list_installed,
  // pkgmgr.manifest, pkgmgr.start, pkgmgr.stop, pkgmgr.restart,
  // pkgmgr.uninstall, pkgmgr.install, pkgmgr.set_launch_args. Each handler
  // parses its request envelope (a malformed one throws, so the requester
  // gets no reply), calls the operation and answers its reply envelope.
  void serve_topics();

  // Start-up repair of the store (package_store_repair.cpp).
  // Puts back a kept copy whose install directory is missing, where the
  // store's directories are its own (see store_is_own).
  void put_back_kept_copies() REQUIRES(mutex_);
  // With `store_own`: finishes or undoes the operation intent.json records,
  // and removes the work directories no entry names (.staging, .previous);
  // with `registry_absent` (no registry.json was ever written: a first
  // install was cut short) only undoes what the record says its operation
  // created. Removes the temporary files of the store's own files, and
  // tells once in the log each directory of the store that nothing names,
  // which stays. Runs after take_over_processes, so that nothing runs from
  // what goes. True when a recorded operation was carried out or none was
  // recorded.
  bool reconcile_store(bool store_own, bool registry_absent) REQUIRES(mutex_);
  // Carries out what an interrupted operation recorded: an install's new
  // directory goes unless an entry names it, the versions it replaced go
  // once no entry names them (only with `registry_read`); an uninstall's
  // directory goes once its entry is gone.
  void finish_recorded_operation(const StoreIntent& intent, bool registry_read) REQUIRES(mutex_);

  // Start-up check of the installs (package_install_check.cpp).
  // Marks each entry whose install directory is damaged (see the file
  // comment), telling it as start_failed_locked does, and each other one
  // whose manifest names a sha256 as awaiting its digest.
  void check_installs_locked() REQUIRES(mutex_);
  // The digest check's thread: one checksum run over the payload.tar of every
  // entry awaiting its digest, then the entries it does not match marked
  // damaged; ends early, marking nothing, once abort_scripts was called.
  void check_digests();
  // With `digest` of its payload.tar (nothing: the file could not be read),
  // the entry's digest check is done: marked damaged unless it matches.
  void settle_digest_locked(PackageEntry& e, const std::optional<std::string>& digest) REQUIRES(mutex_);

  // Start-up take-over of the processes left running (package_process_takeover.cpp).
  // Adopts or ends the processes runtime.json names (see the file comment);
  // with `store_own`, one of a package not installed that runs from the
  // store as recorded is ended.
  void take_over_processes(bool store_own) REQUIRES(mutex_);

  // Install and uninstall (package_install.cpp).
  // install() of `request`, whose name, version and arch are InstallableParts.
  PackageManagerReply install_locked(const PackageInstallRequest& request) REQUIRES(mutex_);
  // The record of an install of `request` into `final_dir`: what it creates
  // and the other versions it removes once done.
  StoreIntent install_intent_locked(const PackageInstallRequest& request, const std::string& final_dir) const
      REQUIRES(mutex_);
  // Records `intent` before its operation touches the store; the failure's
  // text for `op`'s reply, empty when recorded.
  std::string record_intent_locked(const char* op, const StoreIntent& intent) REQUIRES(mutex_);
  // Removes every entry of the package directory `package_dir` that nothing
  // names (named_locked), then the directory when that left it empty (or it
  // is no directory); with `report` each removal is logged.
  void remove_unregistered_locked(const std::string& package_dir, bool report) REQUIRES(mutex_);
  void run_install_step(InstallStep step) REQUIRES(mutex_);

  // Process control (package_process_control.cpp).
  PackageManagerReply start_locked(const std::string& name) REQUIRES(mutex_);
  PackageManagerReply stop_locked(const std::string& name) REQUIRES(mutex_);
  // Records why the entry cannot start, logging it once each time the
  // reason changes, and answers it.
  PackageManagerReply start_failed_locked(PackageEntry& e, const std::string& reason) REQUIRES(mutex_);
  // Marks the entry stopped (with mark_stopped; else leaves its mark as it
  // is), saves, then ends its process. The save's error text when it failed;
  // nothing has changed then.
  Status stop_entry_locked(const std::string& name, PackageEntry& entry, bool mark_stopped) REQUIRES(mutex_);
  // Ends the entry's process, if any, and forgets it.
  void end_process_locked(const std::string& name, PackageEntry& entry) REQUIRES(mutex_);

  // Supervisor (package_supervisor.cpp).
  void supervise_loop();
  void supervise_pass(std::map<std::string, MonotonicClock::time_point>& last_starts);

  // Listing (package_listing.cpp).
  std::vector<PackageSummary> list_snapshot_locked() const REQUIRES(mutex_);
  // Whether listed_ still holds every entry's listing fields.
  bool listed_is_current_locked() const REQUIRES(mutex_);

  // The package state's one writer (package_state.h): moves the entry `e` of
  // `name` to `to`; a transition the table does not allow is a fault, which
  // ends the process in the debug and sanitizer trees and is logged at ERROR
  // (the state left as it was) in the others.
  void change_state_locked(const std::string& name, PackageEntry& e, PackageState to,
                           const PackageProcess* process = nullptr) REQUIRES(mutex_);

  // The store's files and the log, shared by the concerns above.
  // True when the store's package directory and, when given, `package_dir`
  // in it are directories themselves, no links: removals below them stay
  // in the store.
  bool store_is_own(const std::string& package_dir = "") const;
  // True when a registry entry names `path` as its install directory, or
  // registry.json named it for an element the daemon could not load.
  bool named_locked(const std::string& path) const REQUIRES(mutex_);
  // The error text when registry.json could not be written.
  Status save_registry() const REQUIRES(mutex_);
  void save_runtime() REQUIRES(mutex_);
  // Records the process just started for `name`: within a supervisor pass,
  // which writes the whole runtime file once at its end, in the file's
  // journal; otherwise, or when the journal cannot be written, in the file.
  void record_start_locked(const std::string& name, const PackageProcess& process) REQUIRES(mutex_);
  void log(LogLevel level, const std::string& message);

  const std::string store_root_;
  const std::string packages_dir_;   // store_root_/store
  const std::string registry_path_;  // store_root_/registry.json
  const std::string runtime_path_;   // store_root_/runtime.json
  const std::string intent_path_;    // store_root_/intent.json
  const std::chrono::milliseconds supervise_poll_;
  const MonotonicClock& clock_;  // the supervisor's, for its period and the respawn cooldown
  ILogger* const log_;  // null: nothing is logged
  const std::string boot_id_;
  std::shared_ptr<bus::LocalClient> bus_client_;  // the pkgmgr module; null without a bus

  platform::Mutex mutex_;  // also held by every write of the store's files and every operation
  PackageRegistry registry_ GUARDED_BY(mutex_);
  // Install paths, normalised, that registry.json named for elements not
  // loaded: never removed by this daemon.
  std::set<std::string> unloaded_paths_ GUARDED_BY(mutex_);
  StoreIntentFile intent_file_ GUARDED_BY(mutex_);
  PackageProcesses processes_ GUARDED_BY(mutex_);  // one record for each entry whose pid is above 0 (package_state.h)
  // Records of running processes of packages not installed that this start
  // left alone; written on with processes_ (which wins for a name).
  PackageProcesses unclaimed_ GUARDED_BY(mutex_);
  bool runtime_save_failing_ GUARDED_BY(mutex_) = false;  // the last write of runtime.json failed; each pass tries again
  bool runtime_journaled_ GUARDED_BY(mutex_) = false;  // starts recorded in the journal only; the next pass writes the file
  bool in_pass_ GUARDED_BY(mutex_) = false;            // a supervisor pass is under way
  std::function<void(InstallStep)> install_step_hook_ GUARDED_BY(mutex_);
  std::function<void(const std::string&)> pass_start_hook_ GUARDED_BY(mutex_);
  // The last listing list_json() made, and the fields it was made of.
  std::vector<PackageSummary> listed_ GUARDED_BY(mutex_);
  std::shared_ptr<const std::string> listed_json_ GUARDED_BY(mutex_);

  ChildGroups scripts_;  // the lifecycle scripts and the digest check running; has a lock of its own
  std::thread digest_checker_;  // check_digests(); not started without check_installs
  std::atomic<bool> installs_checked_{false};

  platform::Mutex supervisor_wait_mutex_;  // pairs with supervisor_wake_ for stop_
  platform::CondVar supervisor_wake_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> supervisor_passes_{0};
  std::thread supervisor_;
};

}  // namespace velmarch
