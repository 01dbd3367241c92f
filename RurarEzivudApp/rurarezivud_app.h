// RurarEzivudApp: the daemon's one application object. Its constructor builds
// the components in their fixed order, each from the settings as they stand
// at that moment, and starts them: the downloads directory, the package
// manager (registry, pkgmgr bus topics, supervisor, which starts the
// installed packages), the diagnostics client (its network-map discovery
// thread) and the database browser, the process-wide SIGPIPE ignore, and the
// web server.
// It all happens before the command line is parsed, so a run that only
// prints help or the version starts the components too.
//
// run_impl blocks the main thread until the shell's run ends; every piece of
// work happens on the components' threads. Destruction stops the components
// in reverse order and leaves the package processes running.
#pragma once

#include <chrono>
#include <string>
#include <tuple>

#include "framework/app/shell/console_app.h"
#include "framework/app/shell/termination_reasons.h"
#include "framework/services/package_manager_service.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "RurarEzivudApp/web/web_server.h"

class RurarEzivudApp
    : public velmarch::ConsoleApp<RurarEzivudApp, velmarch::DefaultTerminationReasons, std::tuple<>> {
 public:
  // Builds and starts every component (see the file comment). Throws when a
  // component's constructor throws; a web server that cannot listen is
  // reported and left out instead.
  explicit RurarEzivudApp(AppContext& context);

  // Blocks until the shell's running flag is false; returns 0.
  int run_impl();

  // Ends run_impl; safe from any thread but a signal handler.
  void stop();

  // Any stop signal handed on by the shell ends run_impl.
  void user_signal_handler(int signal) override;

  // Runs "mkdir -p" of `path` through the shell; its status is ignored.
  static void mkdir_recursive(const std::string& path);

  // Registers the REST routes and starts the web server. When it cannot
  // listen, writes "rurarEzivud: web server failed to start: <reason>" to
  // standard error and logs the reason as an ERROR; the daemon goes on
  // without it. Returns the reason, empty on success.
  std::string start_web_server();

  velmarch::PackageManagerService& packages() { return packages_; }
  rurarezivud::DiagnosticsClient& diagnostics() { return diagnostics_; }
  rurarezivud::DbBrowserClient& db_browser() { return db_browser_; }
  const std::string& downloads_dir() const { return downloads_dir_; }
  // The steady-clock time of construction.
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }

 private:
  // Makes the process ignore SIGPIPE from its construction on: every socket
  // writer handles a closed peer as an error instead.
  struct SigpipeIgnored {
    SigpipeIgnored();
  };

  // Members in the order of construction; the later components of the
  // daemon take their places between them: the registry client before the
  // package manager; the self-updater and heartbeat sender after the
  // database browser; the reverse tunnel client where SIGPIPE is ignored now.
  std::string downloads_dir_;
  velmarch::PackageManagerService packages_;
  rurarezivud::DiagnosticsClient diagnostics_;
  rurarezivud::DbBrowserClient db_browser_;  // refers to diagnostics_
  SigpipeIgnored sigpipe_ignored_;
  rurarezivud::WebServer web_server_;
  std::chrono::steady_clock::time_point start_time_;
};
