#include "framework/services/package_manager_service.h"

#include <functional>

#include "framework/app/context/app_context.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/services/package_manager_helpers.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"
#include "logger/ilogger.h"
#include "platform/mutex.h"

namespace velmarch {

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
                                             ILogger* log, const MonotonicClock& clock, bool check_installs)
    : PackageManagerService(std::move(store_root), supervise_poll, log, clock, nullptr, check_installs) {}

PackageManagerService::PackageManagerService(AppContext& context, std::string store_root,
                                             std::chrono::milliseconds supervise_poll)
    : PackageManagerService(std::move(store_root), supervise_poll, &context.logger, MonotonicClock::process(),
                            connect_pkgmgr_module(context), true) {}

PackageManagerService::PackageManagerService(std::string store_root, std::chrono::milliseconds supervise_poll,
                                             ILogger* log, const MonotonicClock& clock,
                                             std::shared_ptr<bus::LocalClient> bus_client, bool check_installs)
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
  if (check_installs) check_installs_locked();
  if (bus_client_) serve_topics();
  supervisor_ = std::thread([this] { supervise_loop(); });
  // The digests read the whole store, whatever its size: the service serves
  // meanwhile.
  if (check_installs) {
    digest_checker_ = std::thread([this] { check_digests(); });
  } else {
    installs_checked_.store(true);
  }
}

PackageManagerService::~PackageManagerService() {
  abort_scripts();
  if (digest_checker_.joinable()) digest_checker_.join();
  detail::release_last_reference(std::move(bus_client_));
  {
    platform::MutexLock lock(supervisor_wait_mutex_);
    stop_.store(true);
  }
  supervisor_wake_.notify_all();
  supervisor_.join();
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

void PackageManagerService::change_state_locked(const std::string& name, PackageEntry& e, PackageState to,
                                                const PackageProcess* process) {
  if (const Status fault = change_package_state(name, e, processes_, to, process); !fault.ok()) {
    log(LogLevel::ERROR, fault.text());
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

bool PackageManagerService::store_is_own(const std::string& package_dir) const {
  return fs_tools::is_dir(packages_dir_) && (package_dir.empty() || fs_tools::is_dir(package_dir));
}

bool PackageManagerService::named_locked(const std::string& path) const {
  for (const auto& [name, e] : registry_) {
    if (e.install_path == path) return true;
  }
  return unloaded_paths_.count(normal_path(path)) != 0;
}

}  // namespace velmarch
