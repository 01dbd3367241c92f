// RurarEzivudApp: the daemon's one application object. Its constructor builds
// the components in their fixed order, each from the settings as they stand
// at that moment, and starts them: the registry client, the package manager
// (registry, pkgmgr bus topics, supervisor, which starts the installed
// packages), the diagnostics client (its network-map discovery thread) and
// the database browser, the self-updater, the heartbeat sender, the reverse
// tunnel client (which makes the process ignore SIGPIPE), the web server;
// then it creates the downloads directory (removing the download files an
// earlier run left there), installs the bootstrap package list (waiting for
// it a bounded time, after which it goes on beside the rest), serves
// pkgmgr.fetch_install on its "registry" bus
// module and starts the web server (and, once it listens, confirms a
// self-update that restarted into this build), the heartbeats and the
// tunnel. It all
// happens before the command line is parsed, so a run that only prints help
// or the version starts the components too.
//
// run_impl blocks the main thread until the shell's run ends; every piece of
// work happens on the components' threads. Destruction first ends the
// registry client's requests in flight, then stops the web
// server, closes the package updates and releases the registry module (so
// that no request or update reaches a component being destroyed), then
// destroys the components in reverse order; the package processes keep
// running.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "framework/app/shell/console_app.h"
#include "framework/app/shell/termination_reasons.h"
#include "framework/services/package_manager_service.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "RurarEzivudApp/registry/package_fetcher.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/registry/self_updater.h"
#include "RurarEzivudApp/remote/heartbeat_sender.h"
#include "RurarEzivudApp/remote/tunnel_client.h"
#include "RurarEzivudApp/web/web_server.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace velmarch::bus {
class LocalClient;
}

class RurarEzivudApp
    : public velmarch::ConsoleApp<RurarEzivudApp, velmarch::DefaultTerminationReasons, std::tuple<>> {
 public:
  // Builds and starts every component (see the file comment). Throws when a
  // component's constructor throws; a web server that cannot listen is
  // reported and left out instead.
  explicit RurarEzivudApp(AppContext& context);
  // See the file comment.
  ~RurarEzivudApp() override;

  // The shell's nodes, then `pkgmgr`, `diagnostics`, `db_browser` and
  // `registry`, in the order the constructor builds them.
  static AppContext::BusClients bus_clients();

  // Blocks until the shell's running flag is false; returns 0.
  int run_impl();

  // Ends run_impl; safe from any thread but a signal handler.
  void stop();

  // Any stop signal handed on by the shell ends the registry requests in
  // flight and run_impl.
  void user_signal_handler(int signal) override;

  // Creates `path` and its missing parents ("mkdir -p"); a failure is
  // ignored.
  static void mkdir_recursive(const std::string& path);

  // How long the constructor waits for the bootstrap list before the web
  // server starts.
  static constexpr int K_BOOTSTRAP_WAIT_SECONDS = 30;
  static constexpr const char* K_BOOTSTRAP_WAIT_ENV = "RURAREZIVUD_BOOTSTRAP_WAIT_SECONDS";

  // Registers the REST routes and starts the web server. When it cannot
  // listen, writes "rurarEzivud: web server failed to start: <reason>" to
  // standard error and logs the reason as an ERROR; the daemon goes on
  // without it. Returns the failure.
  velmarch::Status start_web_server();

  // Installs the packages of the list named by bootstrap_package_list_path
  // that are not installed, one after the other, on a thread of their own,
  // logging each outcome (PackageFetcher::apply_bootstrap_list), and waits
  // for them up to K_BOOTSTRAP_WAIT_SECONDS (or whole seconds from
  // K_BOOTSTRAP_WAIT_ENV): a list still being installed then goes on
  // while the web server starts and serves, with an INFO line saying so. An
  // empty setting does nothing. A stop ends the download in flight and
  // skips the rest.
  void apply_bootstrap_package_list();

  // Connects the "registry" bus module (preferring shared_bus_address +
  // 2000) and serves pkgmgr.fetch_install on it: a FetchInstallRequest in,
  // the install's reply envelope out once it has ended. The requests run on
  // the update workers, under their bounds (PackageUpdates::
  // fetch_install_async), so the module serves the next request meanwhile;
  // parts longer than 255 bytes, and requests past the waiting bound or
  // during a stop, are answered "fetch_install: <reason>" at once. A body
  // that is no envelope gets no reply.
  void serve_fetch_install();

  // The self-updater's restart into the build it installed: arms the
  // guard's watchdog (SelfUpdateGuard) and requests the re-execution. When
  // no watchdog can be started, the previous build is put back and the
  // failure logged as an ERROR instead; the daemon runs on.
  void restart_into_update(const std::string& reason);

  // A build whose web server listens tells a pending self-update's watchdog
  // that it came up, which starts the commit window (SelfUpdateGuard), or
  // commits the update when its watchdog is gone (logged at INFO); otherwise
  // the record of a failed one is logged as a WARNING.
  void settle_self_update(bool web_server_listens);

  velmarch::PackageManagerService& packages() { return packages_; }
  rurarezivud::DiagnosticsClient& diagnostics() { return diagnostics_; }
  rurarezivud::DbBrowserClient& db_browser() { return db_browser_; }
  rurarezivud::HeartbeatSender& heartbeat() { return heartbeat_; }
  rurarezivud::TunnelClient& tunnel() { return tunnel_; }
  rurarezivud::RegistryClient& registry() { return registry_; }
  rurarezivud::SelfUpdater& self_updater() { return self_updater_; }
  rurarezivud::PackageUpdates& updates() { return updates_; }
  const std::string& downloads_dir() const { return downloads_dir_; }
  // The steady-clock time of construction.
  velmarch::MonotonicClock::time_point start_time() const { return start_time_; }

 private:
  rurarezivud::PackageFetcher fetcher() { return {downloads_dir_, registry_, packages_}; }

  // Ends a bootstrap list still being installed (its download fails at once
  // and the rest is skipped) and joins its thread.
  void end_bootstrap();

  struct BootstrapDone {
    platform::Mutex mutex;
    platform::CondVar changed;
    bool done GUARDED_BY(mutex) = false;
  };

  // Members in the order of construction.
  std::string downloads_dir_;
  rurarezivud::RegistryClient registry_;
  velmarch::PackageManagerService packages_;
  rurarezivud::DiagnosticsClient diagnostics_;
  rurarezivud::DbBrowserClient db_browser_;  // refers to diagnostics_
  rurarezivud::SelfUpdater self_updater_;    // refers to registry_
  rurarezivud::HeartbeatSender heartbeat_;   // refers to registry_
  // Its constructor makes the process ignore SIGPIPE: every socket writer
  // handles a closed peer as an error instead.
  rurarezivud::TunnelClient tunnel_;
  rurarezivud::WebServer web_server_;
  velmarch::MonotonicClock::time_point start_time_;
  std::shared_ptr<velmarch::bus::LocalClient> registry_bus_;  // the "registry" module; set by serve_fetch_install
  // The update mutex and the update-status table, with the update workers.
  rurarezivud::PackageUpdates updates_;
  // The bootstrap list's installs; joined by end_bootstrap().
  std::thread bootstrap_;
  std::shared_ptr<BootstrapDone> bootstrap_done_;
};
