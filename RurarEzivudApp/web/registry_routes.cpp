#include "RurarEzivudApp/web/registry_routes.h"

#include "framework/json/json_value.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/web/request_body.h"

namespace rurarezivud {

using velmarch::json::Value;

HttpResponse update_package(PackageUpdates& updates, const HttpRequest& request) {
  const std::string& name = request.params.at("name");
  const Value body = parse_body(request.body);
  std::string channel = body_text(body, "channel");
  std::string version = body_text(body, "version");
  std::string arch = body_text(body, "arch");
  if (version.empty() || arch.empty()) return HttpResponse::error("\"version\" and \"arch\" are required", 400);
  velmarch::Result<velmarch::PackageRequest> package =
      velmarch::PackageRequest::make(name, std::move(channel), std::move(version), std::move(arch));
  if (!package.ok()) return HttpResponse::error(package.status().text(), 400);
  if (const velmarch::Status unusable =
          velmarch::PackageRequest::encoding_refusal(package->name(), package->version(), package->arch());
      !unusable.ok()) {
    return HttpResponse::error(unusable.text(), 400);
  }
  switch (updates.run_update_async(std::move(*package))) {
    case PackageUpdates::Submitted::kAccepted:
      return HttpResponse::json("{\"ok\":true}");
    case PackageUpdates::Submitted::kBusy:
      return HttpResponse::error("too many updates waiting - try again later", 503);
    case PackageUpdates::Submitted::kClosed:
      break;
  }
  return HttpResponse::error("the daemon is stopping", 503);
}

HttpResponse update_status(const PackageUpdates& updates, const HttpRequest& request) {
  const std::optional<UpdateStatus> status = updates.status(request.params.at("name"));
  if (!status) return HttpResponse::json(Value(Value::Object{{"phase", ""}}).dump());
  return HttpResponse::json(
      Value(Value::Object{{"error", status->error}, {"phase", status->phase}, {"target_version", status->target_version}})
          .dump());
}

HttpResponse registry_listing(const std::optional<std::string>& body, const RegistryClient::ListingFailure& failure) {
  if (!body) {
    const bool not_listed = failure.kind == RegistryClient::ListingFailure::Kind::kAnswered && failure.status == 404;
    return HttpResponse::error(RegistryClient::describe(failure), not_listed ? 404 : 502);
  }
  return HttpResponse::json(*body);
}

}  // namespace rurarezivud
