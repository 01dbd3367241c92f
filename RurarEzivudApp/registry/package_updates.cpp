#include "RurarEzivudApp/registry/package_updates.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "framework/services/package_manager_service.h"
#include "RurarEzivudApp/registry/package_fetcher.h"
#include "RurarEzivudApp/registry/registry_client.h"

namespace rurarezivud {

namespace {

const char* const K_ABANDONED = "update abandoned: the daemon is stopping";

}  // namespace

// What the workers share with the owner; each worker holds it, so it lives
// until the last of them has ended.
struct PackageUpdates::State {
  State(std::string dir, RegistryClient& client, velmarch::PackageManagerService& service)
      : downloads_dir(std::move(dir)), registry(client), packages(service) {}

  // Runs `call` unless the drain is over; while it runs, close() waits for it.
  template <typename Call>
  bool with_components(Call&& call) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (barred) return false;
      ++in_component_calls;
    }
    call();
    std::lock_guard<std::mutex> lock(mutex);
    --in_component_calls;
    changed.notify_all();
    return true;
  }

  void record(const std::string& name, std::string phase, std::string error, const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex);
    table[name] = UpdateStatus{std::move(phase), std::move(error), version};
  }

  void worker_ended() {
    std::lock_guard<std::mutex> lock(mutex);
    --workers;
    changed.notify_all();
  }

  const std::string downloads_dir;
  RegistryClient& registry;                    // used only inside with_components
  velmarch::PackageManagerService& packages;  // used only inside with_components

  mutable std::mutex mutex;  // the update mutex: guards the members below
  std::condition_variable changed;
  std::map<std::string, UpdateStatus> table;
  std::set<std::string> updating;  // names whose update is under way
  std::size_t workers = 0;          // updates begun and not yet ended
  std::size_t in_component_calls = 0;
  RegistryClient::Transfers downloads;  // the workers' downloads, ended when the drain is over
  bool closing = false;  // no update begins
  bool barred = false;   // no update calls a component: they may be gone
};

PackageUpdates::PackageUpdates(std::string downloads_dir, RegistryClient& registry,
                               velmarch::PackageManagerService& packages)
    : state_(std::make_shared<State>(std::move(downloads_dir), registry, packages)) {}

PackageUpdates::~PackageUpdates() { close(); }

void PackageUpdates::run_update_async(std::string name, std::string channel, std::string version, std::string arch) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closing) return;
    ++state_->workers;
  }
  try {
    std::thread([state = state_, name = std::move(name), channel = std::move(channel), version = std::move(version),
                 arch = std::move(arch)] {
      update(*state, name, channel, version, arch);
      state->worker_ended();
    }).detach();
  } catch (...) {
    state_->worker_ended();
    throw;
  }
}

void PackageUpdates::run_update(const std::string& name, const std::string& channel, const std::string& version,
                                const std::string& arch) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closing) return;
    ++state_->workers;
  }
  update(*state_, name, channel, version, arch);
  state_->worker_ended();
}

void PackageUpdates::update(State& state, const std::string& name, const std::string& channel,
                            const std::string& version, const std::string& arch) {
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.closing || state.updating.count(name) == 0; });
    if (state.closing) return;
    state.updating.insert(name);
    state.table[name] = UpdateStatus{"downloading", "", version};
  }
  struct Turn {
    State& state;
    const std::string& name;
    ~Turn() {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.updating.erase(name);
      state.changed.notify_all();
    }
  } turn{state, name};

  if (!PackageFetcher::valid_artifact_parts(name, version, arch)) {
    state.record(name, "error", PackageFetcher::invalid_parts_error(), version);
    return;
  }
  std::string url;
  std::string path;
  int stall_seconds = 0;
  if (!state.with_components([&] {
        const PackageFetcher fetcher(state.downloads_dir, state.registry, state.packages);
        url = state.registry.artifact_url(name, channel.empty() ? PackageFetcher::K_DEFAULT_CHANNEL : channel,
                                          version, arch);
        path = fetcher.artifact_path(name, version, arch);
        stall_seconds = state.registry.stall_seconds();
      })) {
    state.record(name, "error", K_ABANDONED, version);
    return;
  }
  // The download touches neither component, so close() need not wait for it.
  if (const std::optional<std::string> error = RegistryClient::download(url, path, stall_seconds, &state.downloads)) {
    state.record(name, "error", *error, version);
    return;
  }

  state.record(name, "installing", "", version);
  velmarch::PackageManagerReply reply;
  if (!state.with_components([&] {
        reply = state.packages.install(velmarch::PackageInstallRequest{name, version, arch, path, false});
      })) {
    state.record(name, "error", K_ABANDONED, version);
    return;
  }
  if (!reply.ok) {
    state.record(name, "error", reply.error, version);
    return;
  }

  state.record(name, "starting", "", version);
  if (!state.with_components([&] { reply = state.packages.start(name); })) {
    state.record(name, "error", K_ABANDONED, version);
    return;
  }
  if (reply.ok) {
    state.record(name, "done", "", version);
  } else {
    state.record(name, "error", reply.error, version);
  }
}

std::optional<UpdateStatus> PackageUpdates::status(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->table.find(name);
  if (it == state_->table.end()) return std::nullopt;
  return it->second;
}

void PackageUpdates::close() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const bool first = !state_->closing;
  state_->closing = true;
  state_->changed.notify_all();
  if (!first) return;
  state_->changed.wait_for(lock, K_DRAIN_LIMIT, [&] { return state_->workers == 0; });
  state_->barred = true;
  state_->downloads.abort_all();
  state_->changed.wait(lock, [&] { return state_->in_component_calls == 0; });
  state_->changed.wait_for(lock, K_ABORT_WAIT, [&] { return state_->workers == 0; });
}

}  // namespace rurarezivud
