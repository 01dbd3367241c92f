// PackageUpdates: package updates and the fetch-installs of the bus, run in
// the background by a fixed pool of K_WORKERS threads, and the
// update-status table that reports the updates. An update runs
// PackageFetcher's steps one by one: it downloads the artifact, installs it
// without starting it, then starts the package, recording its phase at each
// step: "queued" (accepted,
// waiting for a worker), "downloading", "installing", "starting", then
// "done", or "error" with the failed step's text (a download's error
// unprefixed, the package manager's texts unchanged). A failure is
// recorded, never logged. A fetch-install downloads and installs (starting
// the package when asked) and hands its reply to its caller's callback
// when it ends; it writes no status. Both make their request
// (velmarch::PackageRequest) as they are queued.
//
// Each package has at most one request running, updates and fetch-installs
// alike; the others wait, in the order they came. Of updates at most one
// waits: a request while one waits replaces the waiting one's target, and
// the table shows the newest request at once (a running update that has
// been superseded no longer writes its phases). Every fetch-install waits
// for its own turn. Requests of different packages run in parallel up to
// the pool's size (the package manager serialises their installs and
// starts). At most K_MAX_WAITING requests wait; one past that is refused.
// The table keeps at most K_MAX_STATUS_ENTRIES packages (a new one evicts
// the package whose update ended longest ago) and each error text at most
// K_MAX_ERROR_BYTES: its start and its end, where a script's last lines
// stand. A failed update or fetch-install is logged once, at ERROR, with its
// whole text.
//
// Shutdown: close() lets no new request begin (waiting updates end in
// "error", waiting fetch-installs are answered "fetch_install: the daemon is
// stopping") and waits up to K_DRAIN_LIMIT for the running ones to finish.
// Then no update calls the registry client or the package manager any more:
// downloads still running are killed (no curl outlives the daemon), the
// package manager's lifecycle scripts are ended (abort_scripts), so that an
// install waiting on one is refused at once, an update inside such a call is
// waited for until the call returns, and the
// rest are given K_ABORT_WAIT to end. A worker that still has not ended
// touches only the table, which it keeps alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/services/package_manager_envelopes.h"
#include "framework/services/package_request.h"
#include "logger/ilogger.h"
#include "platform/monotonic_clock.h"

namespace velmarch {
class PackageManagerService;
}

namespace rurarezivud {

class RegistryClient;

// The latest update of one package.
struct UpdateStatus {
  std::string phase;  // "queued", "downloading", "installing", "starting", "done" or "error"
  std::string error;  // empty unless phase is "error"
  std::string target_version;

  bool operator==(const UpdateStatus&) const = default;
};

class PackageUpdates {
 public:
  static constexpr std::size_t K_WORKERS = 3;
  static constexpr std::size_t K_MAX_WAITING = 32;
  static constexpr std::size_t K_MAX_STATUS_ENTRIES = 256;
  static constexpr std::size_t K_MAX_ERROR_BYTES = 1024;
  static constexpr std::size_t K_MAX_PART_BYTES = velmarch::PackageRequest::K_MAX_PART_BYTES;
  static constexpr std::chrono::seconds K_DRAIN_LIMIT{10};
  static constexpr std::chrono::seconds K_ABORT_WAIT{5};

  enum class Submitted { kAccepted, kBusy, kClosed };

  // Where a fetch-install's reply goes; called once, on a worker or in close().
  using FetchInstallDone = std::function<void(const velmarch::PackageManagerReply& reply)>;

  // Starts the pool. The registry client, the package manager and `log`
  // (when given) must outlive close(); `clock`, which times close()'s waits,
  // must outlive the workers. Throws std::system_error when no thread can be
  // started.
  PackageUpdates(std::string downloads_dir, RegistryClient& registry, velmarch::PackageManagerService& packages,
                 ILogger* log = nullptr, const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::process());
  // close().
  ~PackageUpdates();

  PackageUpdates(const PackageUpdates&) = delete;
  PackageUpdates& operator=(const PackageUpdates&) = delete;

  // Queues an update to `request` and returns at once, its status "queued"
  // already. Parts the request refuses when it is carried out
  // (velmarch::PackageRequest::refusal) end in "error" before anything is
  // downloaded. kBusy when K_MAX_WAITING other requests wait already (a
  // waiting update of the package is replaced instead), kClosed after
  // close(); the table is then unchanged.
  Submitted run_update_async(velmarch::PackageRequest request);

  // Queues a fetch-install of `request` and returns at once; `done` gets
  // PackageFetcher::fetch_install's reply, or "fetch_install: the daemon is
  // stopping". kBusy and kClosed as for run_update_async; `done` is then
  // not called.
  Submitted fetch_install_async(velmarch::PackageRequest request, bool start_after_install, FetchInstallDone done);

  // The status of the latest update of `name`; nothing before the first.
  std::optional<UpdateStatus> status(const std::string& name) const;

  // See the file comment. Only the first call waits.
  void close();

 private:
  struct State;
  struct Request;
  Submitted submit(velmarch::PackageRequest request, bool start_after_install, FetchInstallDone done);
  static void work(const std::shared_ptr<State>& state);
  static void update(State& state, const Request& request);
  static void fetch_install(State& state, const Request& request);

  std::shared_ptr<State> state_;
};

}  // namespace rurarezivud
