#include "framework/services/package_manager_service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <set>

#include "framework/app/context/app_context.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/services/package_artifact.h"
#include "framework/services/package_files.h"
#include "framework/system/errno_text.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "framework/system/process.h"
#include "fs_tools/fs_tools.h"
#include "logger/ilogger.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

std::string not_installed(const char* op, const std::string& name) {
  return std::string(op) + ": \"" + name + "\" is not installed";
}

const char* status_of(const PackageEntry& e) {
  if (e.pid > 0) return "running";
  return e.administratively_stopped ? "stopped" : "down";
}

// The start time the listing shows: 0 unless running.
std::int64_t listed_start_of(const PackageEntry& e) { return e.pid > 0 ? e.started_at : 0; }

std::string save_failure(const char* op, const std::string& error) {
  return std::string(op) + ": couldn't save registry.json: " + error;
}

// The path the entry's process is started as; empty without an executable.
std::string program_of(const PackageEntry& e) {
  const std::string executable = e.manifest.at("executable").as_string("");
  return executable.empty() ? std::string() : fs_tools::join_path(e.install_path, executable);
}

// A tool's standard error as one log line, control bytes as blanks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text.empty() ? "(no output)" : text;
}

// Why an install script refused the install: how it ended and the last lines
// it wrote.
std::string script_failure(const ScriptRun& ran) {
  std::string text = "install: install.sh exited non-zero - rolled back, nothing installed (exit status " +
                     std::to_string(ran.status) + ")";
  if (!ran.output_tail.empty()) text += "; its last output:\n" + ran.output_tail;
  return text;
}

// `path` with empty and "." components dropped, as text.
std::string normal_path(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out += "/" + part;
    at = end + 1;
  }
  if (out.empty()) return path.empty() || path.front() != '/' ? "." : "/";
  return path.front() == '/' ? out : out.substr(1);
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace {

std::shared_ptr<bus::LocalClient> connect_pkgmgr_module(AppContext& context) {
  const std::uint32_t preferred =
      static_cast<std::uint32_t>(context.config.get<long long>("shared_bus_address")) + PackageManagerService::K_ADDRESS_OFFSET;
  const std::uint64_t seed = std::hash<std::string>{}(context.app_name + ".pkgmgr");
  const std::uint32_t address = context.bus.resolve_local_client_address(preferred, seed, "pkgmgr");
  return context.bus.connect(address, proto::bus::make_identity("pkgmgr", context.app_name, 1, "", ""));
}

}  // namespace

PackageManagerService::PackageManagerService(std::string store_root, std::chrono::milliseconds supervise_poll,
                                             ILogger* log, const MonotonicClock& clock)
    : PackageManagerService(std::move(store_root), supervise_poll, log, clock, nullptr) {}

PackageManagerService::PackageManagerService(AppContext& context, std::string store_root,
                                             std::chrono::milliseconds supervise_poll)
    : PackageManagerService(std::move(store_root), supervise_poll, &context.logger, MonotonicClock::steady(),
                            connect_pkgmgr_module(context)) {}

PackageManagerService::PackageManagerService(std::string store_root, std::chrono::milliseconds supervise_poll,
                                             ILogger* log, const MonotonicClock& clock,
                                             std::shared_ptr<bus::LocalClient> bus_client)
    : store_root_(std::move(store_root)),
      packages_dir_(fs_tools::join_path(store_root_, "store")),
      registry_path_(fs_tools::join_path(store_root_, "registry.json")),
      runtime_path_(fs_tools::join_path(store_root_, "runtime.json")),
      intent_path_(fs_tools::join_path(store_root_, "intent.json")),
      supervise_poll_(supervise_poll),
      clock_(clock),
      log_(log),
      boot_id_(current_boot_id()),
      bus_client_(std::move(bus_client)),
      intent_file_(intent_path_) {
  mkdir_recursive(store_root_);
  mkdir_recursive(packages_dir_);
  RegistryLoad load = load_registry_file(registry_path_, packages_dir_);
  registry_ = std::move(load.registry);
  for (const std::string& path : load.unloaded_paths) unloaded_paths_.insert(normal_path(path));
  const bool registry_absent = !fs_tools::path_exists(registry_path_);
  const bool fresh = registry_absent && fs_tools::list_dir_fs(packages_dir_, "*").empty();
  if (!load.own_form && !fresh) {
    this->log(LogLevel::WARNING, "packages: " + registry_path_ + " could not be read whole (it " + load.problem +
                               "); nothing in the store is removed at this start" +
                               (registry_absent ? " but what an unfinished operation recorded it made" : ""));
  } else if (!store_is_own()) {
    this->log(LogLevel::WARNING, "packages: " + packages_dir_ + " is not a directory of its own (a link?); nothing in it is removed");
  }
  const bool store_own = load.own_form && store_is_own();
  put_back_kept_copies();
  take_over_processes(store_own);
  // An unfinished record that could not be carried out stays for a later start.
  if (reconcile_store(store_own, registry_absent)) intent_file_.open();
  if (bus_client_) serve_topics();
  supervisor_ = std::thread([this] { supervise_loop(); });
}

PackageManagerService::~PackageManagerService() {
  abort_scripts();
  detail::release_last_reference(std::move(bus_client_));
  {
    platform::MutexLock lock(supervisor_wait_mutex_);
    stop_.store(true);
  }
  supervisor_wake_.notify_all();
  supervisor_.join();
}

void PackageManagerService::serve_topics() {
  using Bytes = std::vector<std::uint8_t>;
  using Operation = std::function<PackageManagerReply(const Bytes&)>;
  const auto serve = [this](const char* topic, const char* description, Operation op) {
    bus_client_->serve(
        topic, [op = std::move(op)](const Bytes& body) { return op(body).build(); }, description);
  };
  const auto by_name = [this](PackageManagerReply (PackageManagerService::*op)(const std::string&)) -> Operation {
    return [this, op](const Bytes& body) { return (this->*op)(PackageNameRequest::parse(body).name); };
  };
  serve("pkgmgr.list_installed", "Lists every installed package - name/version/arch/status",
        [this](const Bytes&) { return list_installed(); });
  serve("pkgmgr.manifest", "Returns the installed manifest for one package by name",
        by_name(&PackageManagerService::manifest));
  serve("pkgmgr.start", "Starts an installed package's process if it isn't already running",
        by_name(&PackageManagerService::start));
  serve("pkgmgr.stop",
        "Stops an installed package's process and marks it administratively stopped - it will NOT be "
        "auto-respawned until start()/restart() is called again",
        by_name(&PackageManagerService::stop));
  serve("pkgmgr.restart", "Stops then starts an installed package", by_name(&PackageManagerService::restart));
  serve("pkgmgr.uninstall", "Stops (if running) and removes an installed package's files + registry entry",
        by_name(&PackageManagerService::uninstall));
  serve("pkgmgr.install",
        "Installs a package from an already-downloaded, self-describing local artifact tarball (embeds its own "
        "manifest.json - see manifest-schema.md) - fetching from a registry server is the caller's own concern, "
        "not this topic's",
        [this](const Bytes& body) { return install(PackageInstallRequest::parse(body)); });
  serve("pkgmgr.set_launch_args",
        "Replaces a package's extra argv entries (after its own executable path) - takes effect on the next "
        "start/restart",
        [this](const Bytes& body) {
          PackageArgsRequest request = PackageArgsRequest::parse(body);
          return set_launch_args(request.name, std::move(request.args));
        });
}

Status PackageManagerService::save_registry() const {
  return write_registry_file(registry_path_, registry_);
}

void PackageManagerService::save_runtime() {
  RuntimeFile runtime{boot_id_, unclaimed_};
  for (const auto& [name, p] : processes_) runtime.processes.insert_or_assign(name, p);
  const Status saved = write_runtime_file(runtime_path_, runtime);
  if (!saved.ok() && !runtime_save_failing_) {
    log(LogLevel::ERROR, "packages: couldn't save " + runtime_path_ + ": " + saved.text() +
                             " - a daemon started again will not know the packages running now");
  } else if (saved.ok() && runtime_save_failing_) {
    log(LogLevel::INFO, "packages: " + runtime_path_ + " saved again");
  }
  runtime_save_failing_ = !saved.ok();
  runtime_journaled_ = runtime_journaled_ && !saved.ok();
}

void PackageManagerService::record_start_locked(const std::string& name, const PackageProcess& process) {
  if (in_pass_ && append_runtime_record(runtime_path_, boot_id_, name, process).ok()) {
    runtime_journaled_ = true;
  } else {
    save_runtime();
  }
}

void PackageManagerService::abort_scripts() { scripts_.abort_all(K_PACKAGE_MANAGER_STOP_GRACE); }

void PackageManagerService::log(LogLevel level, const std::string& message) {
  if (log_ != nullptr) log_->log(level, message);
}

void PackageManagerService::set_install_step_hook(std::function<void(InstallStep)> hook) {
  platform::MutexLock lock(mutex_);
  install_step_hook_ = std::move(hook);
}

void PackageManagerService::set_pass_start_hook(std::function<void(const std::string&)> hook) {
  platform::MutexLock lock(mutex_);
  pass_start_hook_ = std::move(hook);
}

void PackageManagerService::run_install_step(InstallStep step) {
  if (install_step_hook_) install_step_hook_(step);
}

bool PackageManagerService::store_is_own(const std::string& package_dir) const {
  return fs_tools::is_dir(packages_dir_) && (package_dir.empty() || fs_tools::is_dir(package_dir));
}

bool PackageManagerService::named_locked(const std::string& path) const {
  for (const auto& [name, e] : registry_) {
    if (e.install_path == path) return true;
  }
  return unloaded_paths_.count(normal_path(path)) != 0;
}

void PackageManagerService::put_back_kept_copies() {
  if (!store_is_own()) return;
  for (const std::string& package_dir : fs_tools::list_dir_fs(packages_dir_, "*")) {
    if (!fs_tools::is_dir(package_dir)) continue;
    for (const std::string& kept : fs_tools::list_dir_fs(package_dir, "*" + std::string(K_PACKAGE_KEPT_SUFFIX))) {
      const std::string dir = kept.substr(0, kept.size() - K_PACKAGE_KEPT_SUFFIX.size());
      if (named_locked(kept) || !fs_tools::is_dir(kept) || fs_tools::path_exists(dir)) continue;
      if (::rename(kept.c_str(), dir.c_str()) == 0) {
        log(LogLevel::WARNING, "packages: put " + dir + " back from the copy an interrupted install kept");
      }
    }
  }
}

bool PackageManagerService::reconcile_store(bool store_own, bool registry_absent) {
  // No writer runs yet, so a temporary file of the store's is a dead one's.
  for (const std::string& file : {registry_path_, runtime_path_}) ::unlink((file + ".tmp").c_str());
  const std::optional<StoreIntent> intent = read_store_intent(intent_path_);
  const bool carried_out = store_own || (registry_absent && store_is_own());
  if (intent && carried_out) finish_recorded_operation(*intent, store_own);
  if (!store_own) return carried_out || !intent;
  std::vector<std::string> unnamed;
  for (const std::string& package_dir : fs_tools::list_dir_fs(packages_dir_, "*")) {
    if (named_locked(package_dir)) continue;
    if (!fs_tools::is_dir(package_dir)) {
      unnamed.push_back(package_dir);
      continue;
    }
    bool holds_named = false;
    bool removed = false;
    std::vector<std::string> left;
    for (const std::string& dir : fs_tools::list_dir_fs(package_dir, "*")) {
      if (named_locked(dir)) {
        holds_named = true;
      } else if (fs_tools::is_dir(dir) && (ends_with(dir, K_PACKAGE_STAGING_SUFFIX) || ends_with(dir, K_PACKAGE_KEPT_SUFFIX))) {
        log(LogLevel::WARNING, "packages: removed " + dir + ", left by an interrupted install");
        remove_tree(dir);
        removed = true;
      } else {
        left.push_back(dir);
      }
    }
    // A package directory that only held an interrupted install's work goes with it.
    if (removed && !holds_named && left.empty() && ::rmdir(package_dir.c_str()) == 0) continue;
    if (!holds_named && left.empty()) left.push_back(package_dir);
    unnamed.insert(unnamed.end(), left.begin(), left.end());
  }
  for (const std::string& path : unnamed) {
    log(LogLevel::WARNING, "packages: " + path + " is named by no installed package and no unfinished operation; left in place");
  }
  return true;
}

void PackageManagerService::finish_recorded_operation(const StoreIntent& intent, bool registry_read) {
  const std::string package_dir = fs_tools::join_path(packages_dir_, intent.name);
  const std::string dir = install_path_of(packages_dir_, intent.name, intent.version);
  const std::string what = (intent.op == StoreIntent::Op::kInstall ? "an interrupted install of " : "an interrupted uninstall of ") +
                           intent.name + " " + intent.version;
  const auto remove = [&](const std::string& path) REQUIRES(mutex_) {
    if (named_locked(path) || !fs_tools::path_exists(path)) return;
    log(LogLevel::WARNING, "packages: removed " + path + ", as " + what + " would have");
    remove_tree(path);
  };
  if (store_is_own(package_dir)) {
    if (intent.op == StoreIntent::Op::kUninstall) {
      if (registry_read && registry_.count(intent.name) == 0) {
        remove(dir);
        remove_unregistered_locked(package_dir, true);
      }
      return;
    }
    remove(dir + std::string(K_PACKAGE_STAGING_SUFFIX));
    remove(dir + std::string(K_PACKAGE_KEPT_SUFFIX));
    if (registry_read) {
      for (const std::string& version : intent.removes) remove(install_path_of(packages_dir_, intent.name, version));
    }
    if (intent.creates_install_dir) remove(dir);
  }
  if (intent.creates_package_dir) ::rmdir(package_dir.c_str());
}

StoreIntent PackageManagerService::install_intent_locked(const PackageInstallRequest& req,
                                                         const std::string& final_dir) const {
  StoreIntent intent;
  intent.op = StoreIntent::Op::kInstall;
  intent.name = req.name;
  intent.version = req.version;
  const std::string package_dir = fs_tools::dir_name(final_dir);
  intent.creates_package_dir = !fs_tools::path_exists(package_dir);
  intent.creates_install_dir = !fs_tools::path_exists(final_dir);
  for (const std::string& dir : fs_tools::list_dir_fs(package_dir, "*")) {
    const std::string version = fs_tools::file_name(dir);
    if (dir == final_dir || unloaded_paths_.count(normal_path(dir)) != 0) continue;
    if (PackageRequest::install_refusal(req.name, version, "").ok()) intent.removes.push_back(version);
  }
  return intent;
}

std::string PackageManagerService::record_intent_locked(const char* op, const StoreIntent& intent) {
  const Status recorded = intent_file_.record(intent);
  if (recorded.ok()) return {};
  return std::string(op) + ": couldn't record the operation in " + intent_path_ + ": " + recorded.text();
}

void PackageManagerService::remove_unregistered_locked(const std::string& package_dir, bool report) {
  if (named_locked(package_dir)) return;
  if (fs_tools::is_dir(package_dir)) {
    for (const std::string& dir : fs_tools::list_dir_fs(package_dir, "*")) {
      if (named_locked(dir)) continue;
      if (report) log(LogLevel::WARNING, "packages: removed " + dir + ", which no installed package names");
      remove_tree(dir);
    }
    if (::rmdir(package_dir.c_str()) != 0) return;
  } else if (fs_tools::path_exists(package_dir)) {
    remove_tree(package_dir);
  } else {
    return;
  }
  if (report) log(LogLevel::INFO, "packages: removed " + package_dir + ", which held no installed package");
}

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
    e.pid = p.pid;
    e.started_at = p.started_at;
    processes_[name] = p;
    log(LogLevel::INFO, "packages: " + which + " runs since before this start; taken over");
  }
  save_runtime();
}

PackageManagerReply PackageManagerService::install(const PackageInstallRequest& request) {
  const Result<InstallableParts> package = InstallableParts::check(request.name, request.version, request.arch);
  if (!package.ok()) return PackageManagerReply::failure(package.status().text());
  return install(*package, request.artifact_path, request.start_after_install);
}

PackageManagerReply PackageManagerService::install(const InstallableParts& package, const std::string& artifact_path,
                                                   bool start_after_install) {
  platform::MutexLock lock(mutex_);
  return install_locked(
      PackageInstallRequest{package.name(), package.version(), package.arch(), artifact_path, start_after_install});
}

PackageManagerReply PackageManagerService::install_locked(const PackageInstallRequest& req) {
  const std::string final_dir = install_path_of(packages_dir_, req.name, req.version);
  const std::string staging = final_dir + std::string(K_PACKAGE_STAGING_SUFFIX);
  const std::string kept = final_dir + std::string(K_PACKAGE_KEPT_SUFFIX);
  auto fail = [&staging, &final_dir](std::string error) {
    remove_tree(staging);
    // The package's own directory goes too when nothing else is in it.
    ::rmdir(fs_tools::dir_name(final_dir).c_str());
    return PackageManagerReply::failure(std::move(error));
  };

  if (std::string refused = record_intent_locked("install", install_intent_locked(req, final_dir)); !refused.empty()) {
    return PackageManagerReply::failure(std::move(refused));
  }
  const StoreIntentDone done(intent_file_);
  remove_tree(staging);
  mkdir_recursive(staging);
  json::Value manifest;
  if (const std::optional<ArtifactFailure> refused = unpack_artifact(req.artifact_path, staging, &manifest)) {
    if (refused->kind == ArtifactFailure::Kind::kUnpack) {
      const std::string archive = refused->in_payload ? fs_tools::join_path(staging, "payload.tar") : req.artifact_path;
      log(LogLevel::ERROR, "install: extracting " + archive + " into " + staging + " failed (status " +
                               std::to_string(refused->tar.status) + "): " + one_line(refused->tar.error));
    }
    return fail(describe_refusal(*refused, ArtifactReader::kInstaller));
  }
  const std::string executable = manifest.at("executable").as_string("");
  if (!executable.empty() && !stays_inside(executable)) {
    return fail("install: manifest's \"executable\" (" + executable + ") must lie inside the package directory");
  }

  const ScriptCheck install_script = check_lifecycle_script(staging, "install.sh");
  if (install_script == ScriptCheck::kRefused) {
    return fail("install: install.sh is not a file inside the package directory - nothing installed");
  }
  if (install_script == ScriptCheck::kUsable) {
    const ScriptRun ran = run_lifecycle_script(staging, "install.sh", req.name, req.version, req.arch, final_dir,
                                               "install", &scripts_, K_PACKAGE_MANAGER_STOP_GRACE);
    if (scripts_.aborted()) return fail("install: the daemon is stopping - install.sh was ended, nothing installed");
    if (!ran.ok()) return fail(script_failure(ran));
  }

  // Every file of the new tree is on disk before a name points at it, and
  // the rename before the registry names the directory.
  FileLayer& files = file_layer();
  if (const Status flushed = files.sync_tree(staging); !flushed.ok()) {
    return fail("install: couldn't flush the unpacked files: " + flushed.text());
  }
  run_install_step(InstallStep::kStaged);

  // A same-version directory is kept aside until the new entry is on disk,
  // so that no failure and no kill leaves the package without files.
  if (fs_tools::path_exists(kept)) remove_tree(kept);
  const bool replaces = fs_tools::path_exists(final_dir);
  if (replaces && ::rename(final_dir.c_str(), kept.c_str()) != 0) {
    return fail(std::string("install: couldn't move the installed files aside: ") + errno_text(errno));
  }
  run_install_step(InstallStep::kOldMovedAside);
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    const int err = errno;
    if (replaces) ::rename(kept.c_str(), final_dir.c_str());
    return fail(std::string("install: couldn't move staged files into place: ") + errno_text(err));
  }
  if (const Status flushed = files.sync_dir(fs_tools::dir_name(final_dir)); !flushed.ok()) {
    remove_tree(final_dir);
    if (replaces) ::rename(kept.c_str(), final_dir.c_str());
    return fail("install: couldn't flush " + fs_tools::dir_name(final_dir) + ": " + flushed.text());
  }
  run_install_step(InstallStep::kNewMovedIn);

  PackageEntry entry;
  entry.name = req.name;
  entry.version = req.version;
  entry.arch = req.arch;
  entry.install_path = final_dir;
  entry.manifest = std::move(manifest);
  std::optional<PackageEntry> old;
  if (auto it = registry_.find(req.name); it != registry_.end()) old = it->second;
  registry_.insert_or_assign(req.name, std::move(entry));
  if (const Status error = save_registry(); !error.ok()) {
    if (old) {
      registry_.insert_or_assign(req.name, *old);
    } else {
      registry_.erase(req.name);
    }
    remove_tree(final_dir);
    if (replaces) ::rename(kept.c_str(), final_dir.c_str());
    return PackageManagerReply::failure(save_failure("install", error.text()));
  }
  run_install_step(InstallStep::kRegistrySaved);

  // The old version's process (of this or another directory) ends only now,
  // and then the files of every other version go: nothing runs from them.
  if (old) end_process_locked(req.name, *old);
  remove_tree(kept);
  remove_unregistered_locked(fs_tools::dir_name(final_dir), false);
  // Those removals are on disk before the record of the install is cleared.
  file_layer().sync_dir(fs_tools::dir_name(final_dir));
  if (req.start_after_install) start_locked(req.name);
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::uninstall(const std::string& name) {
  platform::MutexLock lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("uninstall", name));
  if (const Status error = stop_entry_locked(name, it->second, true); !error.ok()) {
    return PackageManagerReply::failure(save_failure("uninstall", error.text()));
  }
  // The record goes first: a kill after it leaves unregistered files, never
  // a registered package without them.
  const PackageEntry e = it->second;
  StoreIntent removal;
  removal.op = StoreIntent::Op::kUninstall;
  removal.name = e.name;
  removal.version = e.version;
  if (std::string refused = record_intent_locked("uninstall", removal); !refused.empty()) {
    return PackageManagerReply::failure(std::move(refused));
  }
  const StoreIntentDone done(intent_file_);
  registry_.erase(it);
  if (const Status error = save_registry(); !error.ok()) {
    registry_.emplace(name, e);
    return PackageManagerReply::failure(save_failure("uninstall", error.text()));
  }
  if (lies_below(packages_dir_, e.install_path)) {
    if (check_lifecycle_script(e.install_path, "uninstall.sh") == ScriptCheck::kUsable) {
      run_lifecycle_script(e.install_path, "uninstall.sh", e.name, e.version, e.arch, e.install_path,
                           "uninstall", &scripts_, K_PACKAGE_MANAGER_STOP_GRACE);
    }
    remove_tree(e.install_path);
  }
  // The package's own directory goes whole, with whatever another version left.
  const std::string package_dir = fs_tools::join_path(packages_dir_, name);
  if (name.find('/') == std::string::npos && lies_below(packages_dir_, package_dir)) {
    remove_unregistered_locked(package_dir, false);
  }
  // The removals are on disk before the record of the uninstall is cleared.
  FileLayer& files = file_layer();
  if (fs_tools::is_dir(package_dir)) files.sync_dir(package_dir);
  files.sync_dir(packages_dir_);
  return PackageManagerReply::success();
}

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

PackageManagerReply PackageManagerService::manifest(const std::string& name) {
  platform::MutexLock lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("manifest", name));
  return PackageManagerReply::success(it->second.manifest);
}

std::vector<PackageSummary> PackageManagerService::list_snapshot() {
  platform::MutexLock lock(mutex_);
  return list_snapshot_locked();
}

std::vector<PackageSummary> PackageManagerService::list_snapshot_locked() const {
  std::vector<PackageSummary> packages;
  packages.reserve(registry_.size());
  for (const auto& [name, e] : registry_) {
    packages.push_back({e.name, e.version, e.arch, status_of(e), e.launch_args, listed_start_of(e), e.start_failure});
  }
  return packages;
}

bool PackageManagerService::listed_is_current_locked() const {
  if (listed_json_ == nullptr || listed_.size() != registry_.size()) return false;
  auto listed = listed_.begin();
  for (const auto& [name, e] : registry_) {
    const PackageSummary& p = *listed++;
    if (p.name != e.name || p.version != e.version || p.arch != e.arch || p.status != status_of(e) ||
        p.launch_args != e.launch_args || p.started_at != listed_start_of(e) || p.reason != e.start_failure) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const std::string> PackageManagerService::list_json() {
  std::vector<PackageSummary> packages;
  {
    platform::MutexLock lock(mutex_);
    if (listed_is_current_locked()) return listed_json_;
    packages = list_snapshot_locked();
  }
  // Made outside the lock; a listing made at once by another caller is as
  // good, each kept with the fields it was made of.
  auto text = std::make_shared<std::string>();
  append_package_list_json(packages, *text);
  platform::MutexLock lock(mutex_);
  listed_ = std::move(packages);
  listed_json_ = text;
  return text;
}

PackageManagerReply PackageManagerService::list_installed() {
  return PackageManagerReply::success(json::Value::parse(*list_json()));
}

PackageManagerReply PackageManagerService::start_locked(const std::string& name) {
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("start", name));
  PackageEntry& e = it->second;
  if (e.pid > 0) return PackageManagerReply::success();
  const std::string program = program_of(e);
  if (program.empty()) return start_failed_locked(e, "start: manifest has no \"executable\" field");
  if (const std::optional<std::string> defect = program_defect(e.install_path, program)) {
    return start_failed_locked(e, "start: " + *defect);
  }

  // The cleared stop mark is on disk before the process runs. When the mark
  // was clear already the file would not change, so it is not written: a
  // supervisor pass that starts many packages writes it not once each.
  const bool was_stopped = e.administratively_stopped;
  e.administratively_stopped = false;
  if (was_stopped) {
    if (const Status error = save_registry(); !error.ok()) {
      e.administratively_stopped = true;
      return PackageManagerReply::failure(save_failure("start", error.text()));
    }
  }
  const auto undo_mark = [&]() REQUIRES(mutex_) {
    if (!was_stopped) return;
    e.administratively_stopped = true;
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

  e.pid = pid;
  e.started_at = static_cast<std::int64_t>(std::time(nullptr));
  PackageProcess& p = processes_[name];
  p.pid = pid;
  p.start_time = process_start_time(pid).value_or(0);
  p.started_at = e.started_at;
  p.program = program;
  p.install_dir = directory_id(e.install_path);
  p.child = true;
  p.leads_group = true;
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
  const bool was_stopped = e.administratively_stopped;
  e.administratively_stopped = was_stopped || mark_stopped;
  if (const Status error = save_registry(); !error.ok()) {
    e.administratively_stopped = was_stopped;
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
    processes_.erase(p);
  } else {
    end_child(e.pid, SIGTERM, K_PACKAGE_MANAGER_STOP_GRACE, false);
  }
  e.pid = -1;
  save_runtime();
}

void PackageManagerService::supervise_loop() {
  std::map<std::string, MonotonicClock::time_point> last_starts;
  while (!stop_.load(std::memory_order_relaxed)) {
    {
      platform::MutexLock wait_lock(supervisor_wait_mutex_);
      supervisor_wake_.wait_for(wait_lock, supervise_poll_, [this] { return stop_.load(); });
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
          processes_.erase(p);
        }
        e.pid = -1;
        runtime_changed = true;
      }
    }
    if (e.pid > 0 || e.administratively_stopped) continue;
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
