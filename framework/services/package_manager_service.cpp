#include "framework/services/package_manager_service.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include "framework/app/context/app_context.h"
#include "framework/app/shell/child_process.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/services/package_files.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

std::string not_installed(const char* op, const std::string& name) {
  return std::string(op) + ": \"" + name + "\" is not installed";
}

bool valid_path_part(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool read_whole_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

const char* status_of(const PackageEntry& e) {
  if (e.pid > 0) return "running";
  return e.administratively_stopped ? "stopped" : "down";
}

}  // namespace

namespace {

constexpr std::uint32_t K_PKGMGR_ADDRESS_OFFSET = 1000;

std::shared_ptr<bus::LocalClient> connect_pkgmgr_module(AppContext& context) {
  const std::uint32_t preferred =
      static_cast<std::uint32_t>(context.config.get<long long>("shared_bus_address")) + K_PKGMGR_ADDRESS_OFFSET;
  const std::uint64_t seed = std::hash<std::string>{}(context.app_name + ".pkgmgr");
  const std::uint32_t address = context.bus.resolve_local_client_address(preferred, seed, "pkgmgr");
  return context.bus.connect(address, proto::bus::make_identity("pkgmgr", context.app_name, 1, "", ""));
}

}  // namespace

PackageManagerService::PackageManagerService(std::string store_root, std::chrono::milliseconds supervise_poll)
    : PackageManagerService(std::move(store_root), supervise_poll, nullptr) {}

PackageManagerService::PackageManagerService(AppContext& context, std::string store_root,
                                             std::chrono::milliseconds supervise_poll)
    : PackageManagerService(std::move(store_root), supervise_poll, connect_pkgmgr_module(context)) {}

PackageManagerService::PackageManagerService(std::string store_root, std::chrono::milliseconds supervise_poll,
                                             std::shared_ptr<bus::LocalClient> bus_client)
    : store_root_(std::move(store_root)),
      packages_dir_(fs_tools::join_path(store_root_, "store")),
      registry_path_(fs_tools::join_path(store_root_, "registry.json")),
      supervise_poll_(supervise_poll),
      bus_client_(std::move(bus_client)) {
  mkdir_recursive(store_root_);
  mkdir_recursive(packages_dir_);
  registry_ = read_registry_file(registry_path_);
  if (bus_client_) serve_topics();
  supervisor_ = std::thread([this] { supervise_loop(); });
}

PackageManagerService::~PackageManagerService() {
  detail::release_last_reference(std::move(bus_client_));
  {
    std::lock_guard<std::mutex> lock(supervisor_wait_mutex_);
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

void PackageManagerService::save_registry() const { write_registry_file(registry_path_, registry_); }

PackageManagerReply PackageManagerService::install(const PackageInstallRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  return install_locked(request);
}

PackageManagerReply PackageManagerService::install_locked(const PackageInstallRequest& req) {
  if (!valid_path_part(req.name) || !valid_path_part(req.version)) {
    return PackageManagerReply::failure("install: name/version required");
  }
  if (has_control_byte(req.name) || has_control_byte(req.version) || has_control_byte(req.arch)) {
    return PackageManagerReply::failure("install: name, version and arch must not hold control characters");
  }
  const std::string final_dir = fs_tools::join_path(fs_tools::join_path(packages_dir_, req.name), req.version);
  const std::string staging = final_dir + ".staging";
  auto fail = [&staging](std::string error) {
    remove_tree(staging);
    return PackageManagerReply::failure(std::move(error));
  };

  remove_tree(staging);
  mkdir_recursive(staging);

  // The artifact is outside input: it may carry no link of any kind, or a
  // member of the payload could be written through it out of the store.
  if (!is_regular_file(req.artifact_path, true) || !extract_tar(req.artifact_path, staging, true) ||
      tree_holds_link(staging)) {
    return fail("install: tar extraction failed");
  }

  const std::string manifest_path = fs_tools::join_path(staging, "manifest.json");
  std::string manifest_text;
  if (!is_regular_file(manifest_path) || !read_whole_file(manifest_path, manifest_text)) {
    return fail("install: archive has no manifest.json");
  }
  json::Value manifest;
  try {
    manifest = json::Value::parse(manifest_text);
  } catch (const std::exception& e) {
    return fail(std::string("install: malformed manifest: ") + e.what());
  }

  const std::string payload_path = fs_tools::join_path(staging, "payload.tar");
  if (!is_regular_file(payload_path) || !std::ifstream(payload_path, std::ios::binary).good()) {
    return fail("install: archive has no payload.tar");
  }
  const std::string want_digest = manifest.at("sha256").as_string("");
  if (!want_digest.empty()) {
    std::optional<std::string> digest = sha256_of_file(payload_path);
    if (!digest || *digest != want_digest) {
      return fail("install: checksum mismatch - refusing to install a corrupt/tampered artifact");
    }
  }
  if (!extract_tar(payload_path, staging, false)) return fail("install: payload.tar extraction failed");

  const ScriptCheck install_script = check_lifecycle_script(staging, "install.sh");
  if (install_script == ScriptCheck::kRefused) {
    return fail("install: install.sh is not a file inside the package directory - nothing installed");
  }
  if (install_script == ScriptCheck::kUsable) {
    if (run_lifecycle_script(staging, "install.sh", req.name, req.version, req.arch, final_dir, "install") != 0) {
      return fail("install: install.sh exited non-zero - rolled back, nothing installed");
    }
  }

  remove_tree(final_dir);
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    return fail(std::string("install: couldn't move staged files into place: ") + std::strerror(errno));
  }

  PackageEntry entry;
  entry.name = req.name;
  entry.version = req.version;
  entry.arch = req.arch;
  entry.install_path = final_dir;
  entry.manifest = std::move(manifest);
  stop_locked(req.name);
  registry_.insert_or_assign(req.name, std::move(entry));
  save_registry();
  if (req.start_after_install) start_locked(req.name);
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::uninstall(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("uninstall", name));
  stop_locked(name);

  const PackageEntry& e = it->second;
  if (lies_below(packages_dir_, e.install_path)) {
    if (check_lifecycle_script(e.install_path, "uninstall.sh") == ScriptCheck::kUsable) {
      run_lifecycle_script(e.install_path, "uninstall.sh", e.name, e.version, e.arch, e.install_path,
                           "uninstall");
    }
    remove_tree(e.install_path);
  }
  registry_.erase(it);
  save_registry();
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::start(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_locked(name);
}

PackageManagerReply PackageManagerService::stop(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_locked(name);
}

PackageManagerReply PackageManagerService::restart(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  PackageManagerReply stopped = stop_locked(name);
  if (!stopped.ok) return stopped;
  return start_locked(name);
}

PackageManagerReply PackageManagerService::set_launch_args(const std::string& name,
                                                           std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("set_launch_args", name));
  it->second.launch_args = std::move(args);
  save_registry();
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::manifest(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("manifest", name));
  return PackageManagerReply::success(it->second.manifest);
}

PackageManagerReply PackageManagerService::list_installed() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<json::Value> items;
  items.reserve(registry_.size());
  for (const auto& [name, e] : registry_) {
    std::vector<json::Value> args(e.launch_args.begin(), e.launch_args.end());
    items.emplace_back(std::map<std::string, json::Value>{
        {"name", json::Value(e.name)},
        {"version", json::Value(e.version)},
        {"arch", json::Value(e.arch)},
        {"status", json::Value(status_of(e))},
        {"launch_args", json::Value(std::move(args))},
        {"started_at", json::Value(e.pid > 0 ? static_cast<double>(e.started_at) : 0.0)},
    });
  }
  return PackageManagerReply::success(json::Value(std::move(items)));
}

PackageManagerReply PackageManagerService::start_locked(const std::string& name) {
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("start", name));
  PackageEntry& e = it->second;
  if (e.pid > 0) return PackageManagerReply::success();
  const std::string executable = e.manifest.at("executable").as_string("");
  if (executable.empty()) return PackageManagerReply::failure("start: manifest has no \"executable\" field");

  ChildLaunch launch;
  launch.program = fs_tools::join_path(e.install_path, executable);
  launch.args.push_back(launch.program);
  launch.args.insert(launch.args.end(), e.launch_args.begin(), e.launch_args.end());
  launch.env = environment_without({"CONSOLE_APP_GATEWAY_TCP_PORT"});
  launch.working_dir = e.install_path;
  const pid_t pid = spawn_child(launch);
  if (pid < 0) return PackageManagerReply::failure(std::string("start: fork() failed: ") + std::strerror(-pid));

  e.pid = pid;
  e.started_at = static_cast<std::int64_t>(std::time(nullptr));
  e.administratively_stopped = false;
  save_registry();
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::stop_locked(const std::string& name) {
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("stop", name));
  PackageEntry& e = it->second;
  e.administratively_stopped = true;
  if (e.pid > 0) {
    terminate_child(e.pid, K_PACKAGE_MANAGER_STOP_GRACE, K_PACKAGE_MANAGER_STOP_POLL);
    e.pid = -1;
  }
  save_registry();
  return PackageManagerReply::success();
}

void PackageManagerService::supervise_loop() {
  std::map<std::string, std::chrono::steady_clock::time_point> last_starts;
  while (!stop_.load(std::memory_order_relaxed)) {
    {
      std::unique_lock<std::mutex> wait_lock(supervisor_wait_mutex_);
      supervisor_wake_.wait_for(wait_lock, supervise_poll_, [this] { return stop_.load(); });
    }
    if (stop_.load()) break;
    supervise_pass(last_starts);
  }
}

void PackageManagerService::supervise_pass(
    std::map<std::string, std::chrono::steady_clock::time_point>& last_starts) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, e] : registry_) {
    if (e.pid > 0 && child_exited(e.pid)) e.pid = -1;
    if (e.pid > 0 || e.administratively_stopped) continue;
    const auto now = std::chrono::steady_clock::now();
    auto last = last_starts.find(name);
    if (last != last_starts.end() && now - last->second < K_PACKAGE_MANAGER_RESPAWN_COOLDOWN) continue;
    last_starts[name] = now;
    start_locked(name);
  }
}

}  // namespace velmarch
