// rurarezivud::DiagnosticsClient: how the REST API reaches the bus services
// of a managed application. It owns the "diagnostics" app-control client on
// the process's bus node; a discovery thread asks for the bus's network map
// every K_DISCOVERY_INTERVAL and keeps the newest map that decoded. A package
// is found in that map as the bus node (hub) whose name is the package name;
// its modules named `control`, `config` and `logger` become the targets of
// the app-control client (the hub's own address for a module it lacks).
//
// Every node may answer the map request, each from its own view of the bus,
// which lags behind nodes that joined lately (a node caches its answer for a
// while). So a discovery pass keeps every answer that comes within its
// time-out and merges them, with the process's own node's entry as that
// node's own answer: a package's own hub, which always answers with its own
// modules, is found as long as it answers at all, and the daemon itself is
// found under its application name even when no other node is on the bus.
//
// Two locks: the map lock guards the map and is held only for a lookup; the
// client lock serialises the users of the app-control client, from pointing
// its targets at a package to the end of their calls, so such calls run one
// at a time. The client lock is taken before the map lock, never after it.
// A caller waits for the client lock only until its own deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/bus/node/ihub.h"
#include "framework/bus/wire/network_map.h"
#include "framework/services/clients/app_control_client.h"
#include "RurarEzivudApp/diagnostics/deadline_mutex.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

class AppContext;

namespace rurarezivud {

// Where a package's hub sits in the network map.
struct HubLocation {
  std::uint32_t hub_address = 0;
  std::uint32_t domain = 0;  // the number of the domain whose hub list holds it

  bool operator==(const HubLocation&) const = default;
};

// The first hub named `name`: a domain's own hubs in list order, then its
// child domains in list order, depth first. Names compare byte for byte.
std::optional<HubLocation> find_hub_by_name(const proto::bus::NetworkDomain& map, const std::string& name);

// The address of the first module named `module_name` of the hub at
// `hub_address` in domain `domain`; nothing when that hub has no such module
// or is not in the map.
std::optional<std::uint32_t> find_module_address_by_name(const proto::bus::NetworkDomain& map,
                                                         std::uint32_t hub_address, std::uint32_t domain,
                                                         const std::string& module_name);

// Whether `address` is that hub's own address or one of its modules'.
bool is_address_owned_by_hub(const proto::bus::NetworkDomain& map, std::uint32_t hub_address, std::uint32_t domain,
                             std::uint32_t address);

// One map of several nodes' answers (responder address, map), or nothing
// for none. The answers are taken in the order of their responders'
// addresses; the first one's domain number is the merged map's. Its hubs are
// those of every answer of that domain, in the order they first appear; of
// two summaries of one hub, the hub's own answer wins, else one with modules
// over one without, else the first. Child domains and answers of another
// domain number become child domains, the first of each number.
std::optional<proto::bus::NetworkDomain> merge_network_maps(
    std::vector<std::pair<std::uint32_t, proto::bus::NetworkDomain>> answers);

class DiagnosticsClient {
 public:
  using Clock = velmarch::MonotonicClock;

  static constexpr std::chrono::seconds K_DISCOVERY_INTERVAL{5};
  static constexpr std::chrono::milliseconds K_DISCOVERY_TIMEOUT{800};
  static constexpr std::uint8_t K_DISCOVERY_HOP_COUNT = 0;
  static constexpr std::uint32_t K_ADDRESS_OFFSET = 3000;

  // Registers the "diagnostics" node at shared_bus_address + 3000 (or the
  // alternate the node hands out) and starts the discovery thread. Pauses,
  // deadlines and waits for the client lock are times of `clock`, which must
  // outlive the client.
  explicit DiagnosticsClient(AppContext& context, const Clock& clock = Clock::process());
  DiagnosticsClient(velmarch::bus::IHub& node, std::uint32_t shared_bus_address, const std::string& app_name,
                    const Clock& clock = Clock::process());
  // Stops and joins the discovery thread: within the pass under way (at most
  // K_DISCOVERY_TIMEOUT) or at once during a pause.
  ~DiagnosticsClient();

  DiagnosticsClient(const DiagnosticsClient&) = delete;
  DiagnosticsClient& operator=(const DiagnosticsClient&) = delete;

  // Lookups in the newest map; false or nothing before a first map.
  bool is_discovered(const std::string& name) const;
  std::optional<HubLocation> hub_location(const std::string& name) const;
  bool hub_owns_address(const std::string& name, std::uint32_t address) const;

  // Points the app-control client at the package's nodes and returns
  // f(client), holding the client lock throughout. The empty value of f's
  // result type, without calling f, when there is no map yet, no hub of that
  // name, or the lock is not free by `deadline`. An exception from f passes
  // through with the lock released.
  template <class F>
  std::invoke_result_t<F, velmarch::AppControlClient&> with_package(const std::string& name, Clock::time_point deadline,
                                                                    F&& f);

  // The time from now to `deadline`, never negative.
  std::chrono::milliseconds time_left(Clock::time_point deadline) const;

  const Clock& clock() const { return clock_; }

  // Whether a first map has been stored.
  bool has_map() const;

 private:
  struct Targets {
    std::uint32_t control = 0;
    std::uint32_t config = 0;
    std::uint32_t logger = 0;
  };

  std::optional<Targets> package_targets(const std::string& name) const;
  void discovery_loop();

  velmarch::bus::IHub& node_;
  const Clock& clock_;
  std::shared_ptr<velmarch::AppControlClient> client_;
  DeadlineMutex client_mutex_ ACQUIRED_BEFORE(map_mutex_);  // held by each user of client_'s targets and calls
  mutable platform::Mutex map_mutex_;
  std::optional<proto::bus::NetworkDomain> map_ GUARDED_BY(map_mutex_);
  platform::Mutex stop_mutex_;  // guards stop_ for stop_cv_
  platform::CondVar stop_cv_;
  std::atomic<bool> stop_{false};
  std::thread discovery_thread_;
};

template <class F>
std::invoke_result_t<F, velmarch::AppControlClient&> DiagnosticsClient::with_package(const std::string& name,
                                                                                     Clock::time_point deadline,
                                                                                     F&& f) {
  using Result = std::invoke_result_t<F, velmarch::AppControlClient&>;
  if (!client_mutex_.try_lock_until(deadline)) return Result{};
  DeadlineLock lock(client_mutex_, std::adopt_lock);
  const std::optional<Targets> targets = package_targets(name);
  if (!targets) return Result{};
  client_->set_targets(targets->control, targets->config, targets->logger);
  return f(*client_);
}

}  // namespace rurarezivud
