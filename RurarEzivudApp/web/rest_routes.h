// The daemon's REST API: the route table registered on its web server, in
// one fixed order (the first match wins, so the order is part of the API),
// and the start of the server with its failure report. Handlers run on the
// server's connection threads and call the daemon's components directly;
// each component guards its own state.
//
// Replies are compact JSON with members in key order; an error is
// {"error":"<message>"}: 400 for refused input or a failed operation, 404
// for no route or a package that is not installed, 500 for an exception in
// a handler, 502 when the registry cannot be reached.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "framework/config/config_store.h"
#include "framework/services/package_manager_service.h"
#include "logger/ilogger.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/web/self_routes.h"
#include "RurarEzivudApp/web/web_server.h"

namespace rurarezivud {

class RestRoutes {
 public:
  static constexpr int K_CONSOLE_EXEC_TIMEOUT_SECONDS = 30;

  // The components the routes reach; they must outlive the web server.
  struct Components {
    velmarch::PackageManagerService& packages;
    // The daemon's settings: registry_url and advertise_addr name the
    // origins a cross-site page may come from; they and tunnel_addr name
    // the hosts a request may name besides this machine's own.
    const velmarch::config::ConfigStoreBase& settings;
    // The registry listings go through it (its base URL as it is at each request).
    RegistryClient& registry;
    PackageUpdates& updates;
    // The managed applications' records, logs, settings and databases, for
    // the diagnostics and database routes; a server without a bus node (a
    // benchmark of the package routes) leaves them null and the routes out.
    DiagnosticsClient* diagnostics = nullptr;
    DbBrowserClient* db_browser = nullptr;
    // The daemon's own status, settings and update routes; left out without.
    std::optional<SelfComponents> self = std::nullopt;
  };

  explicit RestRoutes(Components components, int console_exec_timeout_seconds = K_CONSOLE_EXEC_TIMEOUT_SECONDS);

  // Registers every route on `server`, in table order, and the trusted
  // origins read from the settings at each cross-site request. The handlers
  // refer to the components, not to this object.
  void register_routes(WebServer& server) const;

  // register_routes, then server.start(). When the server cannot listen,
  // writes "rurarEzivud: web server failed to start: <reason>" and a newline
  // to `err` and logs "web server failed to start: <reason>" as an ERROR;
  // the daemon runs on without it. Once it listens, logs "web server
  // listening on <address>:<port>" as INFO. Returns start()'s status.
  velmarch::Status start_web_server(WebServer& server, ILogger& log, std::ostream& err) const;

  // registry_url and advertise_addr (web addresses) and tunnel_addr (a host)
  // as the settings hold them now.
  static TrustedAddresses trusted_addresses(const velmarch::config::ConfigStoreBase& settings);

 private:
  static HttpResponse exec_command(const HttpRequest& request, int timeout_seconds);

  Components components_;
  int console_exec_timeout_seconds_;
};

}  // namespace rurarezivud
