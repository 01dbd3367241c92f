#include "RurarEzivudApp/web/self_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "framework/json/json_value.h"
#include "platform/monotonic_clock.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/web/json_helpers.h"
#include "RurarEzivudApp/web/request_body.h"

namespace rurarezivud {

namespace {

using velmarch::json::Value;

HttpResponse status(const SelfComponents& self) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(velmarch::MonotonicClock::process().now() - self.start_time).count();
  const std::string& arch = self.updater.arch();
  const std::size_t dash = arch.rfind('-');
  const std::string cpu = dash == std::string::npos ? arch : arch.substr(0, dash);
  const std::string os = dash == std::string::npos ? std::string() : arch.substr(dash + 1);
  return HttpResponse::json(Value(Value::Object{{"arch", arch},
                                                {"config_name", self.settings.as_str(config::K_CLIENT_NAME)},
                                                {"cpu", cpu},
                                                {"os", os},
                                                {"registry_url", self.settings.as_str(config::K_REGISTRY_URL)},
                                                {"uptime_seconds", static_cast<double>(uptime)},
                                                {"version", self.updater.current_version()}})
                                .dump());
}

HttpResponse settings(const SelfComponents& self) {
  std::vector<velmarch::config::ConfigFieldInfo> fields;
  self.settings.snapshot().for_each(
      [&fields](const velmarch::config::ConfigField& field) { fields.push_back(velmarch::config::describe_config_field(field)); });
  return HttpResponse::json(Value(Value::Object{{"fields", json_helpers::config_fields(fields)}}).dump());
}

HttpResponse change_setting(const SelfComponents& self, const HttpRequest& request) {
  const Value body = parse_body(request.body);
  const std::string name = body_text(body, "name");
  const std::string value = body_text(body, "value");
  if (name.empty()) return HttpResponse::error("\"name\" is required", 400);
  const velmarch::config::ConfigSetReply reply = self.settings.set_field(name, value);
  if (!reply.ok) return HttpResponse::error(reply.error, 400);
  if (name == config::K_REGISTRY_URL.name) self.registry.set_base_url(value);
  return HttpResponse::json("{\"ok\":true}");
}

HttpResponse update_status(const SelfComponents& self) {
  return HttpResponse::json(Value(Value::Object{{"failure", self.updater.guard().last_failure()}}).dump());
}

HttpResponse check_update(const SelfComponents& self) {
  const SelfUpdater::CheckResult result = self.updater.check();
  Value::Object reply{{"arch", result.arch},
                      {"available", result.available},
                      {"current_version", result.current_version},
                      {"latest_version", result.latest_version}};
  if (!result.error.empty()) reply["error"] = result.error;
  return HttpResponse::json(Value(std::move(reply)).dump());
}

HttpResponse update(const SelfComponents& self, const HttpRequest& request) {
  std::string version = body_text(parse_body(request.body), "version");
  if (version.empty()) {
    const SelfUpdater::CheckResult result = self.updater.check();
    if (!result.available) return HttpResponse::error(result.error.empty() ? "no update available" : result.error, 400);
    version = result.latest_version;
  }
  SelfUpdater::Installed installed = self.updater.install(version);
  if (!installed.status.ok()) return HttpResponse::error(installed.status.text(), 500);
  HttpResponse response = HttpResponse::json("{\"ok\":true}");
  // The restart ends this process image; the client gets its answer first.
  response.after_sent = [&updater = self.updater, reason = std::move(installed.reboot_reason)] {
    updater.reboot(reason);
  };
  return response;
}

}  // namespace

void register_self_routes(WebServer& server, const SelfComponents& self) {
  server.route("GET", "/api/self", [self](const HttpRequest&) { return status(self); });
  server.route("GET", "/api/self/config", [self](const HttpRequest&) { return settings(self); });
  server.route("POST", "/api/self/config", [self](const HttpRequest& r) { return change_setting(self, r); });
  server.route("GET", "/api/self/update-status", [self](const HttpRequest&) { return update_status(self); });
  server.route("POST", "/api/self/check-update", [self](const HttpRequest&) { return check_update(self); });
  server.route("POST", "/api/self/update", [self](const HttpRequest& r) { return update(self, r); });
}

}  // namespace rurarezivud
