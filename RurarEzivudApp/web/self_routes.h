// The REST routes about the daemon itself: its status, its settings (read
// and change one, a new registry_url reaching the registry client at once),
// the check for a newer build of it and the update to one, which replaces
// its executable and restarts it once the reply has been written.
#pragma once

#include <chrono>

#include "framework/config/config_store.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/registry/self_updater.h"
#include "RurarEzivudApp/web/web_server.h"
#include "platform/monotonic_clock.h"

namespace rurarezivud {

// What the routes reach; every reference must outlive the server.
struct SelfComponents {
  SelfUpdater& updater;
  velmarch::config::ConfigStoreBase& settings;
  RegistryClient& registry;
  velmarch::MonotonicClock::time_point start_time;
};

// Appends the six routes, in this order:
//   GET  /api/self               {"arch","config_name","cpu","os","registry_url","uptime_seconds","version"}
//   GET  /api/self/config        {"fields":[...]} in the settings' table order
//   POST /api/self/config        {"name","value"}: one setting changed, {"ok":true}; 400 "\"name\" is
//                                required" or the store's refusal
//   GET  /api/self/update-status {"failure"}: the record of the last self-update whose build did not come
//                                up and was replaced by the previous one (SelfUpdateGuard), "" for none
//   POST /api/self/check-update  {"arch","available","current_version"[,"error"],"latest_version"}, always 200
//   POST /api/self/update        {"version"} (empty: the newest build the check finds): {"ok":true}, the
//                                restart requested after the reply; 400 with the check's error or "no update
//                                available", 500 with the update's error
void register_self_routes(WebServer& server, const SelfComponents& self);

}  // namespace rurarezivud
