// The process entry of a framework application. A command line that asks for
// the version ("--version" or "-v") gets the line "<compiled-in app_name>
// <version>" and exit 0 before anything is built, so it answers beside a
// running instance. Otherwise main builds, in this order,
// the settings store over `Fields` (config.json in the compiled-in
// <app_dir>/<app_name>), the AppContext, the app_dir directory and the one
// App object, then runs it. Every way the start can fail becomes an exit code:
// 255 for another running instance, 1 with "Failed to start <compiled-in
// app_name>: <reason>" for any other error.
//
//   int main(int argc, char** argv) { return velmarch::app_main<MyApp, my::K_ALL_FIELDS>(argc, argv); }
#pragma once

#include <exception>
#include <iostream>

#include "framework/app/context/app_context.h"
#include "framework/app/context/instance_lock.h"
#include "framework/app/context/process_identity.h"
#include "framework/app/records/build_info.h"
#include "framework/config/app_config.h"
#include "framework/system/files.h"

namespace velmarch {

// The nodes App builds after the context (App::bus_clients()), so that
// the context claims their addresses with its own; none when App does not
// say.
template <class App>
AppContext::BusClients later_bus_clients() {
  if constexpr (requires { App::bus_clients(); }) {
    return App::bus_clients();
  } else {
    return {};
  }
}

template <class App, const auto& Fields>
int app_main(int argc, char** argv) {
  if (detail::argv_requests_version(argc, argv)) {
    std::cout << detail::version_line(config::detail::find_default<const char*>(Fields, "app_name")) << std::endl;
    return 0;
  }
  try {
    static AppConfig<Fields> config;
    static AppContext context(config.store, argc, argv, later_bus_clients<App>());
    mkdir_recursive(config.store.template get<std::string>("app_dir"));
    return App::instance(context).run(argc, argv);
  } catch (const AlreadyRunningError& e) {
    std::cerr << e.what() << "\n";
    return 255;
  } catch (const std::exception& e) {
    std::cerr << "Failed to start " << config::detail::find_default<const char*>(Fields, "app_name") << ": "
              << e.what() << "\n";
    return 1;
  }
}

}  // namespace velmarch
