// AppContext: what every component of a framework application shares, built
// once per process by main before the application object. Its constructor
// settles an instance conflict before anything is logged or bound, then
// builds the process's bus node on the multicast transport, the file logger
// and its bus side (the `logger` node), starts the `config` node of the
// settings store, logs its start-up, moves the log into `log_dir` and arms the
// incident reports. Components hold it by reference and never copy it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/app/context/instance_lock.h"
#include "framework/app/context/logger_bus_adapter.h"
#include "framework/app/context/logger_bus_client.h"
#include "framework/app/records/incident_rate_limiter.h"
#include "framework/bus/node/hub_core.h"
#include "framework/bus/node/ihub.h"
#include "framework/config/config_store.h"
#include "framework/log/logger.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "logger/log_level.h"
#include "platform/monotonic_clock.h"
#include "logger/time_stamp.h"
#include "platform/mutex.h"

namespace velmarch {
class ProcessGateway;
}  // namespace velmarch

class AppContext {
 public:
  using ConfigStore = velmarch::config::ConfigStore<8192>;
  using Gateway = velmarch::ProcessGateway;

  // Preferred addresses of the in-process nodes, as offsets from
  // shared_bus_address.
  static constexpr std::uint32_t K_LOGGER_ADDRESS_OFFSET = 1000;
  static constexpr std::uint32_t K_CONFIG_ADDRESS_OFFSET = 2000;
  static constexpr std::uint32_t K_GATEWAY_ADDRESS_OFFSET = 900;
  // The name of the context's own log client, `log`.
  static constexpr const char* K_LOG_CLIENT_NAME = "app";

  // The in-process nodes an application builds after the context, in the
  // order it builds them, so that the context claims their addresses in the
  // same probe windows as its own.
  struct BusClients {
    // A node: its name, its preferred address as an offset from
    // shared_bus_address, and the text after app_name in its seed's text.
    struct Module {
      std::string name;
      std::uint32_t offset;
      std::string seed_suffix;
    };
    std::vector<Module> modules;
    // Names of the log clients, made after the context's own.
    std::vector<std::string> log_clients;
  };

  // Builds the context (see the file comment), the single-instance lock
  // first. Throws velmarch::AlreadyRunningError when another instance holds
  // the lock and no wait or kill policy was asked for (or its holder cannot
  // be ended), and std::runtime_error
  // "AppContext: failed to open the bus multicast interface" when the
  // transport cannot be opened.
  // `later` names the nodes the application builds afterwards (see
  // BusClients); one that builds others, or builds them differently, pays
  // for its own probes.
  AppContext(ConfigStore& config, int argc, char** argv, const BusClients& later = {});
  // Releases the bus users before the node, closes the transport, removes a
  // test-suffixed lock file, detaches the node's warnings from the logger.
  ~AppContext();

  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The setting app_name, once `lock` is held (the check may wait, end the
  // holder, or throw velmarch::AlreadyRunningError).
  static std::string take_instance_lock_and_get_app_name(velmarch::InstanceLock& lock, int argc, char** argv);

  // Claims, in one set of probe windows, the addresses of the context's
  // nodes and log clients and those of `later`, each log client at the
  // address after the previous one's from the logger's preferred address on.
  void claim_bus_addresses(const BusClients& later);

  // Logs the store's load report through `log`.
  void log_config_load_report(const ConfigStore& config) const;

  // Starts the TCP bus gateway on the port CONSOLE_APP_GATEWAY_TCP_PORT
  // names (decimal, its low 16 bits), bridging `multicast` as domain 0 at
  // shared_bus_address + 900 to TCP clients as domain 1. Unset: logs that
  // there is none. A value that is not a number, or a port that cannot be
  // opened, is reported on standard error and at ERROR; the process runs
  // on without a gateway.
  void maybe_start_bus_gateway(const ConfigStore& config);

  // The runtime-state text of incident reports; replaced under the incident
  // lock.
  void set_extra_incident_content_provider(std::function<std::string()> provider);

  // Rate limit (one report per K_INCIDENT_MIN_INTERVAL, counted from the
  // newest report in incidents_dir when an earlier image of the process, or
  // an earlier run, wrote one), then the report.
  void maybe_generate_incident_report(LogLevel level, const std::string& message);
  // Writes one report into incidents_dir and prunes it to the newest 20.
  void write_incident_report(LogLevel level, const std::string& message);

  // The bus node's trace ring: a copy, or in place for the signal path.
  auto bus_trace_snapshot() const { return hub->bus_trace_snapshot(); }
  const auto& bus_trace_raw_entries() const { return hub->bus_trace_raw_entries(); }
  std::uint64_t bus_trace_raw_write_index() const { return hub->bus_trace_raw_write_index(); }

  // The single-instance lock, taken before anything else is built and held
  // for the whole run; the shell releases it before a re-execution.
  velmarch::InstanceLock instance_lock;
  const std::string app_name;
  const std::string app_description;
  ConfigStore& config;
  const std::string version;
  const std::string app_dir;
  std::string incidents_dir;
  const std::string executable_path;
  const std::string user;
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady();
  proto::interface::MulticastUdpInterface multicast;
  // The process's one shared bus node (a Hub over buffers of its own, built
  // in shared_bus_node.cpp alone) and the TCP gateway, when one was started.
  const std::unique_ptr<velmarch::bus::HubCore> hub;
  std::unique_ptr<Gateway> gateway;
  velmarch::Logger logger;
  velmarch::LoggerBusAdapter logger_bus;
  velmarch::bus::IHub& bus;
  std::shared_ptr<velmarch::LoggerBusClient> log;

 private:
  // Counts the newest report of incidents_dir against the rate limit.
  void note_earlier_incident_report();

  velmarch::IncidentRateLimiter incident_limiter_;
  mutable platform::Mutex incident_provider_mutex_;
  std::function<std::string()> extra_incident_content_provider_ GUARDED_BY(incident_provider_mutex_);
};
