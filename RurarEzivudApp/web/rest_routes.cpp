#include "RurarEzivudApp/web/rest_routes.h"

#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "framework/json/json_value.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/console/console_executor.h"
#include "RurarEzivudApp/console/console_ws.h"
#include "RurarEzivudApp/console/vnc_proxy.h"
#include "RurarEzivudApp/web/assets/static_assets.h"
#include "RurarEzivudApp/web/diagnostics_routes.h"
#include "RurarEzivudApp/web/registry_routes.h"
#include "RurarEzivudApp/web/request_body.h"

namespace rurarezivud {

namespace {

using velmarch::PackageManagerReply;
using velmarch::json::Value;

// 200 {"body":<data>,"ok":true}, or 400 with the service's error text.
HttpResponse pkgmgr_response(const PackageManagerReply& reply) {
  if (!reply.ok) return HttpResponse::error(reply.error, 400);
  return HttpResponse::json(Value(Value::Object{{"body", reply.data}, {"ok", true}}).dump());
}

// 200 with the manifest alone, or 404 with the service's error text.
HttpResponse manifest_response(const PackageManagerReply& reply) {
  if (!reply.ok) return HttpResponse::error(reply.error, 404);
  return HttpResponse::json(reply.data.dump());
}

}  // namespace

RestRoutes::RestRoutes(Components components, int console_exec_timeout_seconds)
    : components_(components), console_exec_timeout_seconds_(console_exec_timeout_seconds) {}

TrustedAddresses RestRoutes::trusted_addresses(const velmarch::config::ConfigStoreBase& settings) {
  // The central server's proxied dashboard is a page on registry_url's
  // origin; tunnel_addr names a tunnel listener, no page, so only its host
  // is taken, for a Host the server may pass on.
  return TrustedAddresses{
      .web = {settings.as_str(config::K_REGISTRY_URL), settings.as_str(config::K_ADVERTISE_ADDR)},
      .hosts = {settings.as_str(config::K_TUNNEL_ADDR)}};
}

void RestRoutes::register_routes(WebServer& server) const {
  velmarch::PackageManagerService& packages = components_.packages;
  const auto name_of = [](const HttpRequest& r) -> const std::string& { return r.params.at("name"); };

  server.route("GET", "/", serve_dashboard_page);
  // The manager's listing text, made outside its lock and only when the
  // listing has changed.
  server.route("GET", "/api/packages", [&packages](const HttpRequest&) {
    const std::shared_ptr<const std::string> list = packages.list_json();
    std::string body;
    body.reserve(list->size() + 20);
    body.append("{\"body\":").append(*list).append(",\"ok\":true}");
    return HttpResponse::json(std::move(body));
  });
  server.route("GET", "/api/packages/{name}/manifest", [&packages, name_of](const HttpRequest& r) {
    return manifest_response(packages.manifest(name_of(r)));
  });
  server.route("POST", "/api/packages/{name}/start", [&packages, name_of](const HttpRequest& r) {
    return pkgmgr_response(packages.start(name_of(r)));
  });
  server.route("POST", "/api/packages/{name}/stop", [&packages, name_of](const HttpRequest& r) {
    return pkgmgr_response(packages.stop(name_of(r)));
  });
  server.route("POST", "/api/packages/{name}/restart", [&packages, name_of](const HttpRequest& r) {
    return pkgmgr_response(packages.restart(name_of(r)));
  });
  server.route("POST", "/api/packages/{name}/uninstall", [&packages, name_of](const HttpRequest& r) {
    return pkgmgr_response(packages.uninstall(name_of(r)));
  });
  PackageUpdates& updates = components_.updates;
  server.route("POST", "/api/packages/{name}/update",
               [&updates](const HttpRequest& r) { return update_package(updates, r); });
  server.route("GET", "/api/packages/{name}/update-status",
               [&updates](const HttpRequest& r) { return update_status(updates, r); });
  server.route("POST", "/api/packages/{name}/launch-args", [&packages, name_of](const HttpRequest& r) {
    std::vector<std::string> args;
    try {
      args = parse_body_args(r.body);
    } catch (const std::exception& e) {
      return HttpResponse::error(std::string("expected {\"args\":[...]}: ") + e.what(), 400);
    }
    return pkgmgr_response(packages.set_launch_args(name_of(r), std::move(args)));
  });
  server.route("POST", "/api/console/exec", [timeout = console_exec_timeout_seconds_](const HttpRequest& r) {
    return exec_command(r, timeout);
  });
  // A stop that cannot wait for a command ends it.
  server.set_stop_overdue_handler(&ConsoleExecutor::kill_running);
  server.route_ws("GET", "/api/console/ws", handle_console_ws);
  server.route("GET", "/static/xterm/xterm.mjs", [](const HttpRequest& r) {
    return negotiated_response(r, k_xterm_mjs, k_xterm_mjs_gzip, K_JAVASCRIPT_TYPE);
  });
  server.route("GET", "/static/xterm/addon-fit.mjs", [](const HttpRequest& r) {
    return negotiated_response(r, k_addon_fit_mjs, k_addon_fit_mjs_gzip, K_JAVASCRIPT_TYPE);
  });
  server.route("GET", "/static/xterm/xterm.css", [](const HttpRequest& r) {
    return negotiated_response(r, k_xterm_css, k_xterm_css_gzip, K_CSS_TYPE);
  });

  const velmarch::config::ConfigStoreBase& settings = components_.settings;
  server.route_ws("GET", "/api/vnc/ws", [&settings](int socket, const HttpRequest& r) {
    handle_vnc_ws(socket, r, static_cast<std::uint16_t>(settings.as_int(config::K_VNC_LOCAL_PORT) & 0xFFFF));
  });
  server.route("GET", "/static/novnc/core/{path...}", serve_novnc_module);
  const RegistryClient& registry = components_.registry;
  using Failure = RegistryClient::ListingFailure;
  // A listing whose client has gone ends at once: nobody waits for it.
  server.route("GET", "/api/registry/packages", [&registry](const HttpRequest& r) {
    Failure failure;
    std::optional<std::string> body = registry.list_packages(&failure, r.client_socket);
    return registry_listing(body, failure);
  });
  server.route("GET", "/api/registry/packages/{name}/channels", [&registry, name_of](const HttpRequest& r) {
    Failure failure;
    std::optional<std::string> body = registry.list_channels(name_of(r), &failure, r.client_socket);
    return registry_listing(body, failure);
  });
  server.route("GET", "/api/registry/packages/{name}/{channel}", [&registry, name_of](const HttpRequest& r) {
    Failure failure;
    std::optional<std::string> body =
        registry.list_versions(name_of(r), r.params.at("channel"), &failure, r.client_socket);
    return registry_listing(body, failure);
  });
  if (components_.diagnostics != nullptr && components_.db_browser != nullptr) {
    register_diagnostics_routes(server, *components_.diagnostics, *components_.db_browser);
  }
  if (components_.self) register_self_routes(server, *components_.self);

  // After every other route: the pako modules that noVNC's inflator and
  // deflator import from ../vendor/.
  server.route("GET", "/static/novnc/vendor/{path...}", serve_novnc_vendor_file);

  server.set_trusted_addresses([&settings] { return trusted_addresses(settings); });
}

HttpResponse RestRoutes::exec_command(const HttpRequest& request, int timeout_seconds) {
  const std::string command = body_text(parse_body(request.body), "command");
  if (command.empty()) return HttpResponse::error("\"command\" is required", 400);
  const ConsoleExecResult result = ConsoleExecutor::exec(command, timeout_seconds);
  return HttpResponse::json(Value(Value::Object{{"exit_code", static_cast<int>(result.exit_code)},
                                                {"output", result.output},
                                                {"timed_out", result.timed_out}})
                                .dump());
}

velmarch::Status RestRoutes::start_web_server(WebServer& server, ILogger& log, std::ostream& err) const {
  register_routes(server);
  velmarch::Status started = server.start();
  if (!started.ok()) {
    err << "rurarEzivud: web server failed to start: " << started.text() << '\n' << std::flush;
    log.log(LogLevel::ERROR, "web server failed to start: ", started.text());
  } else {
    log.log(LogLevel::INFO, "web server listening on ", server.address().empty() ? "0.0.0.0" : server.address(),
            ":", server.port());
  }
  return started;
}

}  // namespace rurarezivud
