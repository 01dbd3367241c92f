// The REST handlers that reach the package registry: a package's update in
// the background and its status, and the registry's own listings passed
// through to the browser.
#pragma once

#include <optional>
#include <string>

#include "RurarEzivudApp/http/http_message.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"

namespace rurarezivud {

// POST /api/packages/{name}/update with {"version","arch"[,"channel"]}:
// queues the update and answers {"ok":true} at once; 400 "\"version\" and
// \"arch\" are required" or the oversized part's text, 503 when too many
// updates wait or the daemon is stopping. Nothing is stored on a refusal.
HttpResponse update_package(PackageUpdates& updates, const HttpRequest& request);

// GET /api/packages/{name}/update-status: {"error","phase","target_version"}
// of the latest update, or {"phase":""} before any.
HttpResponse update_status(const PackageUpdates& updates, const HttpRequest& request);

// A registry listing: 200 with the registry's body unchanged, or with
// RegistryClient::describe(failure) when there is none: 404 when the
// registry answered 404, else 502.
HttpResponse registry_listing(const std::optional<std::string>& body, const RegistryClient::ListingFailure& failure);

}  // namespace rurarezivud
