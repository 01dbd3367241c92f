#include "framework/app/context/app_context.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "framework/app/context/instance_lock.h"
#include "framework/app/context/process_gateway.h"
#include "framework/app/context/process_identity.h"
#include "framework/app/context/shared_bus_node.h"
#include "framework/app/records/build_info.h"
#include "framework/app/records/incident_reports.h"
#include "framework/bus/node/release_last_reference.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace {

std::string setting_text(const AppContext::ConfigStore& config, const char* name) {
  return config.get<std::string>(name);
}

std::uint32_t setting_u32(const AppContext::ConfigStore& config, const char* name) {
  return static_cast<std::uint32_t>(config.get<long long>(name));
}

// The whole of `text` as a decimal integer (an optional sign, then digits).
long long parse_decimal(const std::string& text) {
  long long value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || end != last) {
    throw std::invalid_argument("'" + text + "' is not a decimal number");
  }
  return value;
}

// The bus identity of an in-process node of `app_name`.
proto::bus::NodeIdentity module_identity(const char* module, const std::string& app_name) {
  return proto::bus::make_identity(module, app_name, 1, "", "");
}

}  // namespace

std::string AppContext::take_instance_lock_and_get_app_name(velmarch::InstanceLock& lock, int argc, char** argv) {
  velmarch::detail::take_instance_lock_before_logging_starts(lock, argc, argv);
  return lock.app_name();
}

AppContext::AppContext(ConfigStore& config, int argc, char** argv, const BusClients& later)
    : instance_lock(setting_text(config, "app_name")),
      app_name(take_instance_lock_and_get_app_name(instance_lock, argc, argv)),
      app_description(setting_text(config, "app_description")),
      config(config),
      version(velmarch::build_info::version()),
      app_dir(setting_text(config, "app_dir")),
      executable_path(velmarch::detail::get_executable_path()),
      user(velmarch::detail::get_username()),
      hub(velmarch::make_shared_bus_node(setting_u32(config, "shared_bus_address"), app_name)),
      logger(app_name, clock),
      logger_bus(logger),
      bus(*hub) {
  const std::uint16_t port = static_cast<std::uint16_t>(config.get<long long>("bus_multicast_port"));
  if (!multicast.open_multicast(setting_text(config, "bus_multicast_group"), port, "0.0.0.0")) {
    throw std::runtime_error("AppContext: failed to open the bus multicast interface");
  }
  hub->set_interfaces(multicast, multicast);
  hub->set_warning_sink([this](const std::string& text) { logger.log(LogLevel::WARNING, text); });
  claim_bus_addresses(later);

  const std::uint32_t base = setting_u32(config, "shared_bus_address");
  const std::uint64_t seed = std::hash<std::string>{}(app_name);
  const std::uint32_t logger_address = bus.resolve_local_client_address(base + K_LOGGER_ADDRESS_OFFSET, seed, "logger");
  logger_bus.listen_on_bus(bus, module_identity("logger", app_name), logger_address);
  const std::uint32_t config_address = bus.resolve_local_client_address(base + K_CONFIG_ADDRESS_OFFSET, seed, "config");
  config.listen_on_bus(bus, module_identity("config", app_name), config_address);

  log = logger_bus.make_client(K_LOG_CLIENT_NAME);
  logger.set_verbose_console_echo(velmarch::detail::argv_requests_verbose(argc, argv));
  logger.set_level(static_cast<LogLevel>(static_cast<std::uint8_t>(config.get<long long>("log_min_level"))));
  log->log(LogLevel::INFO, "Logger started, writing to console");
  log_config_load_report(config);
  logger.redirect_to_directory(setting_text(config, "log_dir"));
  incidents_dir = fs_tools::join_path(fs_tools::join_path(app_dir, app_name), "incidents");
  note_earlier_incident_report();
  logger.set_incident_trigger_sink(
      [this](LogLevel level, const std::string& message) { maybe_generate_incident_report(level, message); });
  maybe_start_bus_gateway(config);
}

AppContext::~AppContext() {
  logger.set_incident_trigger_sink({});
  config.stop_listening_on_bus();
  multicast.close();
  velmarch::detail::remove_lock_file_if_test_suffixed(app_name);
  velmarch::detail::release_last_reference(std::move(log));
  logger_bus.stop_listening();
  hub->set_warning_sink({});
}

void AppContext::claim_bus_addresses(const BusClients& later) {
  const std::uint32_t base = setting_u32(config, "shared_bus_address");
  std::vector<BusClients::Module> modules{{"logger", K_LOGGER_ADDRESS_OFFSET, ""}, {"config", K_CONFIG_ADDRESS_OFFSET, ""}};
  modules.insert(modules.end(), later.modules.begin(), later.modules.end());
  std::vector<velmarch::bus::ClientClaim> claims;
  for (const BusClients::Module& module : modules) {
    claims.push_back({base + module.offset, std::hash<std::string>{}(app_name + module.seed_suffix), module.name});
  }
  // The logger's clients follow it: their claims hold when it gets its
  // preferred address, and lapse unused otherwise.
  std::vector<std::string> log_clients{velmarch::LoggerBusAdapter::K_SELF_CLIENT_NAME, K_LOG_CLIENT_NAME};
  log_clients.insert(log_clients.end(), later.log_clients.begin(), later.log_clients.end());
  std::uint32_t next = base + K_LOGGER_ADDRESS_OFFSET + 1;
  for (const std::string& name : log_clients) {
    claims.push_back({next++, std::hash<std::string>{}(app_name + "." + name), name});
  }
  bus.claim_local_client_addresses(claims);
}

void AppContext::log_config_load_report(const ConfigStore& config) const {
  using velmarch::config::LoadStatus;
  const velmarch::config::LoadReport report = config.last_load_report();
  if (!report.save_error.empty()) log->log(LogLevel::WARNING, "config: ", report.save_error);
  switch (report.status) {
    case LoadStatus::no_path:
      return;
    case LoadStatus::missing:
      if (report.save_error.empty()) {
        log->log(LogLevel::INFO, "config: '", report.path, "' not found, created with defaults");
      } else {
        log->log(LogLevel::INFO, "config: '", report.path, "' not found, using the defaults");
      }
      return;
    case LoadStatus::loaded:
      log->log(LogLevel::INFO, "config: loaded '", report.path, "'");
      return;
    case LoadStatus::healed:
      log->log(LogLevel::WARNING, "config: '", report.path, "' had ", report.issues.size(), " issue(s), healed:");
      for (const auto& issue : report.issues) {
        log->log(LogLevel::WARNING, "  - ", issue.field.empty() ? std::string("(file)") : issue.field, ": ",
                 issue.message);
      }
      return;
  }
}

void AppContext::maybe_start_bus_gateway(const ConfigStore& config) {
  const char* value = std::getenv("CONSOLE_APP_GATEWAY_TCP_PORT");
  if (value == nullptr) {
    log->log(LogLevel::INFO, "bus gateway: CONSOLE_APP_GATEWAY_TCP_PORT not set - no TCP gateway started");
    return;
  }
  try {
    const auto port = static_cast<std::uint16_t>(parse_decimal(value));
    gateway = std::make_unique<Gateway>(multicast, 0,
                                        setting_u32(config, "shared_bus_address") + K_GATEWAY_ADDRESS_OFFSET, port,
                                        1, app_name + "-gateway");
    log->log(LogLevel::INFO, "bus gateway: listening on TCP port ", gateway->tcp_port());
  } catch (const std::exception& error) {
    const std::string text =
        std::string("bus gateway: CONSOLE_APP_GATEWAY_TCP_PORT=") + value +
        " was set but the gateway failed to start (" + error.what() +
        ") - continuing without it; if the port is already in use, on macOS check AirPlay Receiver (System "
        "Settings > General > AirDrop & Handoff), which squats on 5000/7000 by default, then free it or pick a "
        "different port.";
    std::cerr << text << "\n";
    log->log(LogLevel::ERROR, text);
  }
}

void AppContext::set_extra_incident_content_provider(std::function<std::string()> provider) {
  platform::MutexLock lock(incident_provider_mutex_);
  extra_incident_content_provider_ = std::move(provider);
}

void AppContext::note_earlier_incident_report() {
  const std::optional<std::uint64_t> newest_ms = velmarch::newest_incident_report_ms(incidents_dir);
  if (!newest_ms) return;
  // The report's name holds wall time; the limiter counts on the monotonic one.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  const auto age = std::chrono::milliseconds(now_ms - static_cast<std::int64_t>(*newest_ms));
  incident_limiter_.note_earlier_report(age, velmarch::MonotonicClock::process().now());
}

void AppContext::maybe_generate_incident_report(LogLevel level, const std::string& message) {
  if (incident_limiter_.admit(velmarch::MonotonicClock::process().now())) write_incident_report(level, message);
}

void AppContext::write_incident_report(LogLevel level, const std::string& message) {
  velmarch::IncidentReport report;
  report.app_name = app_name;
  report.version = version;
  report.pid = ::getpid();
  report.level = level;
  report.message = message;
  report.time_us = static_cast<std::uint64_t>(clock.wall_now().time_since_epoch().count());
  report.append_activity = [this](std::ostream& out) {
    const auto log_ring = logger.log_trace_snapshot();
    const auto bus_ring = hub->bus_trace_snapshot();
    velmarch::append_merged_trace(out, log_ring.first, log_ring.second, bus_ring.first, bus_ring.second);
  };
  {
    platform::MutexLock lock(incident_provider_mutex_);
    report.runtime_state = extra_incident_content_provider_;
  }
  velmarch::write_incident_report(incidents_dir, report);
}
