#include "RurarEzivudApp/registry/package_updates.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/services/package_manager_service.h"
#include "RurarEzivudApp/registry/package_fetcher.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

const char* const K_ABANDONED = "update abandoned: the daemon is stopping";
const char* const K_STOPPING = "the daemon is stopping";

bool finished(const UpdateStatus& status) { return status.phase == "done" || status.phase == "error"; }

// `text` in at most `limit` bytes: its start and its end around " … ", each
// cut between characters.
std::string cut_middle(const std::string& text, std::size_t limit) {
  static constexpr std::string_view K_GAP = " … ";
  if (text.size() <= limit) return text;
  const auto continuation = [&](std::size_t at) { return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t head = (limit - K_GAP.size()) / 2;
  std::size_t tail_start = text.size() - (limit - K_GAP.size() - head);
  while (head > 0 && continuation(head)) --head;
  while (continuation(tail_start)) ++tail_start;
  return text.substr(0, head) + std::string(K_GAP) + text.substr(tail_start);
}

// A failure's text in one log line: each line feed as " | ".
std::string log_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

struct PackageUpdates::Request {
  velmarch::PackageRequest package;
  bool start_after_install = false;
  FetchInstallDone done;  // set for a fetch-install

  bool is_update() const { return !done; }
};

// What the workers share with the owner; each worker holds it, so it lives
// until the last of them has ended.
struct PackageUpdates::State {
  State(std::string dir, RegistryClient& client, velmarch::PackageManagerService& service, ILogger* logger,
        const velmarch::MonotonicClock& time)
      : downloads_dir(std::move(dir)), registry(client), packages(service), log(logger), clock(time) {}

  // A package with a request running, waiting, or both.
  struct Slot {
    bool running = false;
    std::deque<Request> waiting;  // oldest first; at most one update

    Request* waiting_update() {
      for (Request& r : waiting) {
        if (r.is_update()) return &r;
      }
      return nullptr;
    }
  };
  struct Entry {
    UpdateStatus status;
    std::uint64_t written = 0;  // the write counter when it was last written
  };

  // Runs `call` unless the drain is over; while it runs, close() waits for it.
  template <typename Call>
  bool with_components(Call&& call) {
    {
      platform::MutexLock lock(mutex);
      if (barred) return false;
      ++in_component_calls;
    }
    call();
    platform::MutexLock lock(mutex);
    --in_component_calls;
    changed.notify_all();
    return true;
  }

  // A running update's phase; dropped once a newer update of the package waits.
  void record(const std::string& name, std::string phase, std::string error, const std::string& version) {
    platform::MutexLock lock(mutex);
    const auto slot = slots.find(name);
    if (slot != slots.end() && slot->second.waiting_update() != nullptr) return;
    write_locked(name, UpdateStatus{std::move(phase), std::move(error), version});
  }

  void write_locked(const std::string& name, UpdateStatus status) REQUIRES(mutex) {
    status.error = cut_middle(status.error, K_MAX_ERROR_BYTES);
    if (table.count(name) == 0 && table.size() >= K_MAX_STATUS_ENTRIES) evict_locked();
    Entry& entry = table[name];
    entry.status = std::move(status);
    entry.written = ++writes;
  }

  // Drops the package whose update ended longest ago. There is always one:
  // fewer packages than the table holds can be running or waiting.
  void evict_locked() REQUIRES(mutex) {
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (finished(it->second.status) && (oldest == table.end() || it->second.written < oldest->second.written)) {
        oldest = it;
      }
    }
    if (oldest != table.end()) table.erase(oldest);
  }

  // Logs a failed request once, unless the components may be gone.
  void log_failure(const std::string& what, const std::string& error) {
    if (log == nullptr) return;
    with_components([&] { log->log(LogLevel::ERROR, what + " failed: " + log_line(error)); });
  }

  const std::string downloads_dir;
  RegistryClient& registry;                    // used only inside with_components
  velmarch::PackageManagerService& packages;  // used only inside with_components
  ILogger* const log;                          // used only inside with_components; may be null
  const velmarch::MonotonicClock& clock;

  mutable platform::Mutex mutex;  // the update mutex
  platform::CondVar changed;
  std::map<std::string, Entry> table GUARDED_BY(mutex);
  std::uint64_t writes GUARDED_BY(mutex) = 0;
  std::map<std::string, Slot> slots GUARDED_BY(mutex);
  std::deque<std::string> ready GUARDED_BY(mutex);  // packages whose request waits and none runs, oldest first
  std::size_t waiting GUARDED_BY(mutex) = 0;        // requests waiting, in all slots
  std::size_t running GUARDED_BY(mutex) = 0;        // requests begun and not yet ended
  std::size_t in_component_calls GUARDED_BY(mutex) = 0;
  RegistryClient::Transfers downloads GUARDED_BY(mutex);  // the workers' downloads, ended when the drain is over
  bool closing GUARDED_BY(mutex) = false;  // no update begins
  bool barred GUARDED_BY(mutex) = false;   // no update calls a component: they may be gone
};

PackageUpdates::PackageUpdates(std::string downloads_dir, RegistryClient& registry,
                               velmarch::PackageManagerService& packages, ILogger* log,
                               const velmarch::MonotonicClock& clock)
    : state_(std::make_shared<State>(std::move(downloads_dir), registry, packages, log, clock)) {
  try {
    for (std::size_t i = 0; i < K_WORKERS; ++i) std::thread([state = state_] { work(state); }).detach();
  } catch (...) {
    close();
    throw;
  }
}

PackageUpdates::~PackageUpdates() { close(); }

PackageUpdates::Submitted PackageUpdates::run_update_async(velmarch::PackageRequest request) {
  return submit(std::move(request), false, {});
}

PackageUpdates::Submitted PackageUpdates::fetch_install_async(velmarch::PackageRequest request,
                                                             bool start_after_install, FetchInstallDone done) {
  return submit(std::move(request), start_after_install, std::move(done));
}

PackageUpdates::Submitted PackageUpdates::submit(velmarch::PackageRequest package, bool start_after_install,
                                                 FetchInstallDone done) {
  const std::string name = package.name();
  Request request{std::move(package), start_after_install, std::move(done)};
  State& state = *state_;
  platform::MutexLock lock(state.mutex);
  if (state.closing) return Submitted::kClosed;
  auto slot = state.slots.find(name);
  Request* replaced = request.is_update() && slot != state.slots.end() ? slot->second.waiting_update() : nullptr;
  if (replaced == nullptr && state.waiting >= K_MAX_WAITING) return Submitted::kBusy;
  if (slot == state.slots.end()) slot = state.slots.emplace(name, State::Slot{}).first;
  if (request.is_update()) state.write_locked(name, UpdateStatus{"queued", "", request.package.version()});
  if (replaced != nullptr) {
    *replaced = std::move(request);
    return Submitted::kAccepted;
  }
  ++state.waiting;
  if (!slot->second.running && slot->second.waiting.empty()) state.ready.push_back(name);
  slot->second.waiting.push_back(std::move(request));
  state.changed.notify_all();
  return Submitted::kAccepted;
}

void PackageUpdates::work(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  platform::MutexLock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&]() REQUIRES(state.mutex) { return state.closing || !state.ready.empty(); });
    if (state.closing) return;
    const std::string name = std::move(state.ready.front());
    state.ready.pop_front();
    State::Slot& slot = state.slots.at(name);
    const Request request = std::move(slot.waiting.front());
    slot.waiting.pop_front();
    slot.running = true;
    --state.waiting;
    ++state.running;
    if (request.is_update()) state.write_locked(name, UpdateStatus{"downloading", "", request.package.version()});
    lock.unlock();
    if (request.is_update()) {
      update(state, request);
    } else {
      fetch_install(state, request);
    }
    lock.lock();
    // The slot stays in the map while its request runs.
    State::Slot& ended = state.slots.at(name);
    ended.running = false;
    if (!ended.waiting.empty()) {
      state.ready.push_back(name);
    } else {
      state.slots.erase(name);
    }
    --state.running;
    state.changed.notify_all();
  }
}

void PackageUpdates::fetch_install(State& state, const Request& request) {
  velmarch::PackageManagerReply reply;
  if (!state.with_components([&] {
        reply = PackageFetcher(state.downloads_dir, state.registry, state.packages, &state.downloads)
                    .fetch_install(request.package, request.start_after_install);
      })) {
    reply = velmarch::PackageManagerReply::failure(std::string("fetch_install: ") + K_STOPPING);
  }
  if (!reply.ok) {
    state.log_failure("fetch-install of " + request.package.name() + " " + request.package.version(), reply.error);
  }
  request.done(reply);
}

void PackageUpdates::update(State& state, const Request& request) {
  const std::string& name = request.package.name();
  const std::string& version = request.package.version();
  const PackageFetcher fetcher(state.downloads_dir, state.registry, state.packages, &state.downloads);
  const auto record = [&](const char* phase, const std::string& error) {
    if (std::string_view(phase) == "error") state.log_failure("update of " + name + " to " + version, error);
    state.record(name, phase, error, version);
  };
  const DownloadFile file(state.downloads_dir);
  velmarch::Result<velmarch::InstallableParts> package = velmarch::Status::error(K_ABANDONED);
  state.with_components([&] { package = fetcher.download(request.package, file); });
  if (!package.ok()) return record("error", package.status().text());

  record("installing", "");
  velmarch::PackageManagerReply reply;
  if (!state.with_components([&] { reply = fetcher.install(*package, file, false); })) {
    return record("error", K_ABANDONED);
  }
  if (!reply.ok) return record("error", reply.error);

  record("starting", "");
  if (!state.with_components([&] { reply = state.packages.start(name); })) return record("error", K_ABANDONED);
  record(reply.ok ? "done" : "error", reply.error);
}

std::optional<UpdateStatus> PackageUpdates::status(const std::string& name) const {
  platform::MutexLock lock(state_->mutex);
  const auto it = state_->table.find(name);
  if (it == state_->table.end()) return std::nullopt;
  return it->second.status;
}

void PackageUpdates::close() {
  State& state = *state_;
  platform::MutexLock lock(state.mutex);
  const bool first = !state.closing;
  state.closing = true;
  state.changed.notify_all();
  if (!first) return;
  std::vector<FetchInstallDone> unanswered;
  for (auto& [name, slot] : state.slots) {
    for (Request& request : slot.waiting) {
      if (request.is_update()) {
        state.write_locked(name, UpdateStatus{"error", K_ABANDONED, request.package.version()});
      } else {
        unanswered.push_back(std::move(request.done));
      }
    }
    slot.waiting.clear();
  }
  state.waiting = 0;
  state.ready.clear();
  lock.unlock();
  for (const FetchInstallDone& done : unanswered) {
    done(velmarch::PackageManagerReply::failure(std::string("fetch_install: ") + K_STOPPING));
  }
  lock.lock();
  state.clock.wait_for(state.changed, lock, K_DRAIN_LIMIT, [&]() REQUIRES(state.mutex) { return state.running == 0; });
  state.barred = true;
  state.downloads.abort_all();
  // An install inside the package manager may wait on an install.sh that
  // never ends: the scripts are ended, so the call returns.
  lock.unlock();
  state.packages.abort_scripts();
  lock.lock();
  state.changed.wait(lock, [&]() REQUIRES(state.mutex) { return state.in_component_calls == 0; });
  state.clock.wait_for(state.changed, lock, K_ABORT_WAIT, [&]() REQUIRES(state.mutex) { return state.running == 0; });
}

}  // namespace rurarezivud
