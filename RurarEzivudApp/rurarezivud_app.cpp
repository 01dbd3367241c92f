#include "RurarEzivudApp/rurarezivud_app.h"

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "framework/app/context/app_context.h"
#include "framework/app/shell/stop_signal_pipe.h"
#include "framework/bus/node/local_client.h"
#include "platform/monotonic_clock.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/services/package_files.h"
#include "fs_tools/fs_tools.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/platform_arch.h"
#include "RurarEzivudApp/registry/environment_seconds.h"
#include "RurarEzivudApp/registry/fetch_install_request.h"
#include "RurarEzivudApp/web/rest_routes.h"
#include "platform/mutex.h"

namespace cfg = rurarezivud::config;

namespace {

constexpr std::uint32_t K_REGISTRY_MODULE_ADDRESS_OFFSET = 2000;

std::uint16_t port_setting(const AppContext& context, const velmarch::config::FieldSpec<long long>& field) {
  return static_cast<std::uint16_t>(context.config.as_int(field) & 0xFFFF);
}

}  // namespace

AppContext::BusClients RurarEzivudApp::bus_clients() {
  AppContext::BusClients clients = ConsoleApp::bus_clients();
  const std::vector<AppContext::BusClients::Module> own{
      {"pkgmgr", velmarch::PackageManagerService::K_ADDRESS_OFFSET, ".pkgmgr"},
      {"diagnostics", rurarezivud::DiagnosticsClient::K_ADDRESS_OFFSET, ".diagnostics"},
      {"db_browser", rurarezivud::DbBrowserClient::K_ADDRESS_OFFSET, ".db_browser"},
      {"registry", K_REGISTRY_MODULE_ADDRESS_OFFSET, ".registry"}};
  clients.modules.insert(clients.modules.end(), own.begin(), own.end());
  return clients;
}

RurarEzivudApp::RurarEzivudApp(AppContext& context)
    : ConsoleApp(context),
      downloads_dir_(fs_tools::join_path(context.config.as_str(cfg::K_APP_DIR), "downloads")),
      registry_(context.config.as_str(cfg::K_REGISTRY_URL), &context.logger),
      packages_(context, fs_tools::join_path(context.config.as_str(cfg::K_APP_DIR), "store")),
      diagnostics_(context),
      db_browser_(context, diagnostics_),
      self_updater_(registry_, context.config.as_str(cfg::K_SELF_UPDATE_PACKAGE_NAME), cfg::K_APP_NAME.default_value,
                    rurarezivud::detect_platform_arch(), "0.0.0", [this](const std::string& reason) { restart_into_update(reason); }),
      heartbeat_(registry_, context.config.as_str(cfg::K_CLIENT_NAME), context.config.as_str(cfg::K_ADVERTISE_ADDR),
                 context.config.as_int(cfg::K_HEARTBEAT_INTERVAL_SECONDS)),
      tunnel_(context.config.as_str(cfg::K_TUNNEL_ADDR), context.config.as_str(cfg::K_CLIENT_NAME),
              port_setting(context, cfg::K_WEB_PORT), port_setting(context, cfg::K_VNC_LOCAL_PORT)),
      web_server_(context.config.as_str(cfg::K_WEB_ADDR), port_setting(context, cfg::K_WEB_PORT)),
      start_time_(velmarch::MonotonicClock::process().now()),
      updates_(downloads_dir_, registry_, packages_, &context.logger) {
  mkdir_recursive(downloads_dir_);
  rurarezivud::DownloadFile::remove_leftovers(downloads_dir_);
  apply_bootstrap_package_list();
  serve_fetch_install();
  settle_self_update(start_web_server().ok());
  heartbeat_.start();
  tunnel_.start();
}

RurarEzivudApp::~RurarEzivudApp() {
  // The requests in flight fail at once, so that their handlers end within
  // the web server's stop and no curl outlives the daemon. The self-update
  // is told first, so that its download, ended by the abort, reads as the
  // stop it is.
  self_updater_.abort();
  registry_.abort_requests();
  end_bootstrap();
  web_server_.stop();
  // Before the registry module goes, so that the fetch-installs still
  // waiting are answered.
  updates_.close();
  velmarch::detail::release_last_reference(std::move(registry_bus_));
}

int RurarEzivudApp::run_impl() {
  platform::MutexLock lock(m_cv_mutex);
  m_cv.wait(lock, [this] { return !m_running.load(); });
  lock.unlock();
  // Every end but the restart into an update is a stop, also for an update
  // still waiting for this build to come up or to prove itself.
  if (!reboot_requested()) self_updater_.guard().stand_down();
  // A restart runs no destructors: the bootstrap list still being
  // installed is ended here, and applied again by the next start.
  end_bootstrap();
  return 0;
}

void RurarEzivudApp::stop() { stop_running(); }

void RurarEzivudApp::user_signal_handler(int) {
  self_updater_.abort();
  registry_.abort_requests();
  stop();
}

void RurarEzivudApp::restart_into_update(const std::string& reason) {
  const rurarezivud::SelfUpdateGuard& guard = self_updater_.guard();
  if (const velmarch::Status armed = guard.arm(reason, m_argv); !armed.ok()) {
    const velmarch::Status back = guard.restore_previous();
    m_context.logger.log(LogLevel::ERROR, reason, " is not started: ", armed.text(),
                         !back.ok() ? "; " + back.text() : std::string("; the previous build is back"));
    return;
  }
  request_reboot(reason);
}

void RurarEzivudApp::settle_self_update(bool web_server_listens) {
  const rurarezivud::SelfUpdateGuard& guard = self_updater_.guard();
  if (web_server_listens) {
    // An update whose watchdog is gone has nobody to put it back: it stands.
    if (!guard.watched()) {
      if (const std::optional<std::string> update = guard.commit()) {
        m_context.logger.log(LogLevel::INFO, *update, " came up; the previous build is removed");
        return;
      }
    } else if (const std::optional<std::string> update = guard.came_up()) {
      m_context.logger.log(LogLevel::INFO, *update, " came up; the previous build is kept until this one has run for ",
                           guard.commit_window_seconds(), " s");
      return;
    }
  }
  const std::string failure = guard.last_failure();
  if (!failure.empty()) m_context.logger.log(LogLevel::WARNING, failure);
}

void RurarEzivudApp::mkdir_recursive(const std::string& path) { velmarch::mkdir_recursive(path); }

void RurarEzivudApp::apply_bootstrap_package_list() {
  const std::string path = m_context.config.as_str(cfg::K_BOOTSTRAP_PACKAGE_LIST_PATH);
  if (path.empty()) return;
  const int wait_seconds = rurarezivud::seconds_from_environment(K_BOOTSTRAP_WAIT_ENV, K_BOOTSTRAP_WAIT_SECONDS);
  bootstrap_done_ = std::make_shared<BootstrapDone>();
  bootstrap_ = std::thread([this, path, done = bootstrap_done_] {
    fetcher().apply_bootstrap_list(path, m_context.logger);
    {
      platform::MutexLock lock(done->mutex);
      done->done = true;
    }
    done->changed.notify_all();
  });
  // The shell's dispatch thread does not run yet: while the constructor
  // waits here, only a stop writes to the stop-signal pipe, and it ends the
  // registry requests. The byte stays for the dispatch thread, which then
  // ends the run at once, and which hands any later stop on to
  // user_signal_handler.
  std::atomic<bool> waited{false};
  std::thread watcher([this, &waited] {
    velmarch::detail::StopSignalPipe::wait_readable();
    if (!waited.load()) registry_.abort_requests();
  });
  bool done = false;
  {
    BootstrapDone& state = *bootstrap_done_;
    platform::MutexLock lock(state.mutex);
    done = velmarch::MonotonicClock::process().wait_for(state.changed, lock, std::chrono::seconds(wait_seconds),
                                                        [&state]() REQUIRES(state.mutex) { return state.done; });
  }
  waited.store(true);
  velmarch::detail::StopSignalPipe::notify();
  watcher.join();
  if (done) {
    bootstrap_.join();
    return;
  }
  m_context.logger.log(LogLevel::INFO, "bootstrap: still installing after ", wait_seconds,
                       " s - the web server starts now and the rest of the list goes on meanwhile");
}

void RurarEzivudApp::end_bootstrap() {
  if (!bootstrap_.joinable()) return;
  bool done = false;
  {
    platform::MutexLock lock(bootstrap_done_->mutex);
    done = bootstrap_done_->done;
  }
  if (!done) registry_.abort_requests();
  bootstrap_.join();
}

void RurarEzivudApp::serve_fetch_install() {
  const std::uint32_t preferred = static_cast<std::uint32_t>(m_context.config.as_int(cfg::K_SHARED_BUS_ADDRESS)) +
                                  K_REGISTRY_MODULE_ADDRESS_OFFSET;
  const std::uint64_t seed = std::hash<std::string>{}(m_context.app_name + ".registry");
  const std::uint32_t address = m_context.bus.resolve_local_client_address(preferred, seed, "registry");
  registry_bus_ =
      m_context.bus.connect(address, proto::bus::make_identity("registry", m_context.app_name, 1, "", ""));
  registry_bus_->serve_deferred(
      "pkgmgr.fetch_install",
      [this](const std::vector<std::uint8_t>& body, velmarch::bus::LocalClient::PendingReply reply) {
        rurarezivud::FetchInstallRequest request = rurarezivud::FetchInstallRequest::parse(body);
        const auto refuse = [&reply](const std::string& error) {
          reply.send(velmarch::PackageManagerReply::failure("fetch_install: " + error).build());
        };
        velmarch::Result<velmarch::PackageRequest> package =
            velmarch::PackageRequest::make(std::move(request.name), std::move(request.channel),
                                           std::move(request.version), std::move(request.arch));
        if (!package.ok()) return refuse(package.status().text());
        switch (updates_.fetch_install_async(
            std::move(*package), request.start_after_install,
            [reply](const velmarch::PackageManagerReply& done) { reply.send(done.build()); })) {
          case rurarezivud::PackageUpdates::Submitted::kAccepted:
            return;
          case rurarezivud::PackageUpdates::Submitted::kBusy:
            return refuse("too many updates waiting - try again later");
          case rurarezivud::PackageUpdates::Submitted::kClosed:
            return refuse("the daemon is stopping");
        }
      },
      "Downloads a package's manifest+artifact from the configured dovraserver registry, then installs it - the "
      "one thing PackageManagerService's own topics deliberately don't do (they only ever touch already-local "
      "files)");
}

velmarch::Status RurarEzivudApp::start_web_server() {
  const rurarezivud::RestRoutes routes(
      {packages_, m_context.config, registry_, updates_, &diagnostics_, &db_browser_,
       rurarezivud::SelfComponents{self_updater_, m_context.config, registry_, start_time_}});
  return routes.start_web_server(web_server_, m_context.logger, std::cerr);
}
