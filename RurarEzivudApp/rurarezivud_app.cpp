#include "RurarEzivudApp/rurarezivud_app.h"

#include <signal.h>

#include <iostream>
#include <mutex>

#include "framework/services/package_files.h"
#include "fs_tools/fs_tools.h"
#include "RurarEzivudApp/config_fields.h"
#include "RurarEzivudApp/web/rest_routes.h"

namespace cfg = rurarezivud::config;

namespace {

std::uint16_t port_setting(const AppContext& context, const velmarch::config::FieldSpec<long long>& field) {
  return static_cast<std::uint16_t>(context.config.as_int(field) & 0xFFFF);
}

}  // namespace

RurarEzivudApp::SigpipeIgnored::SigpipeIgnored() { ::signal(SIGPIPE, SIG_IGN); }

RurarEzivudApp::RurarEzivudApp(AppContext& context)
    : ConsoleApp(context),
      downloads_dir_(fs_tools::join_path(context.config.as_str(cfg::K_APP_DIR), "downloads")),
      packages_(context, fs_tools::join_path(context.config.as_str(cfg::K_APP_DIR), "store")),
      diagnostics_(context),
      db_browser_(context, diagnostics_),
      web_server_(context.config.as_str(cfg::K_WEB_ADDR), port_setting(context, cfg::K_WEB_PORT)),
      start_time_(std::chrono::steady_clock::now()) {
  mkdir_recursive(downloads_dir_);
  start_web_server();
}

int RurarEzivudApp::run_impl() {
  std::unique_lock<std::mutex> lock(m_cv_mutex);
  m_cv.wait(lock, [this] { return !m_running.load(); });
  return 0;
}

void RurarEzivudApp::stop() { stop_running(); }

void RurarEzivudApp::user_signal_handler(int) { stop(); }

void RurarEzivudApp::mkdir_recursive(const std::string& path) { velmarch::mkdir_recursive(path); }

std::string RurarEzivudApp::start_web_server() {
  const rurarezivud::RestRoutes routes({packages_, m_context.config, &diagnostics_, &db_browser_});
  return routes.start_web_server(web_server_, m_context.logger, std::cerr);
}
