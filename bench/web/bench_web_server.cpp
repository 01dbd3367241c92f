// The daemon's web server with its REST routes over a package store, for the
// wrk comparison in run_wrk_vs_nginx.sh:
//   bench_web_server STORE_ROOT PORT ARTIFACT...
// Installs each artifact (pkgN-1.0.tar.gz installs pkgN version 1.0), stops
// it so that nothing runs, serves 127.0.0.1:PORT and runs until standard
// input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "framework/config/json_config_codec.h"
#include "framework/services/package_manager_service.h"
#include "logger/async_ostream_logger.h"
#include "logger/time_stamp.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/web/rest_routes.h"
#include "RurarEzivudApp/web/web_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_web_server STORE_ROOT PORT ARTIFACT...\n";
    return 2;
  }
  velmarch::PackageManagerService packages(argv[1]);
  for (int i = 3; i < argc; ++i) {
    std::string file = argv[i];
    file = file.substr(file.rfind('/') + 1);
    const std::string stem = file.substr(0, file.find(".tar.gz"));
    velmarch::PackageInstallRequest request;
    request.name = stem.substr(0, stem.find('-'));
    request.version = stem.substr(stem.find('-') + 1);
    request.arch = "x86_64-linux";
    request.artifact_path = argv[i];
    request.start_after_install = false;
    velmarch::PackageManagerReply reply = packages.install(request);
    if (reply.ok) reply = packages.stop(request.name);
    if (!reply.ok) {
      std::cerr << "bench_web_server: " << reply.error << "\n";
      return 1;
    }
  }

  velmarch::config::JsonConfigCodec codec;
  velmarch::config::ConfigStore<8192> settings(rurarezivud::config::K_ALL_FIELDS, codec, "");
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady();
  AsyncOstreamLogger log("bench_web_server", clock, std::cerr);
  rurarezivud::WebServer server("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[2])));
  rurarezivud::RegistryClient registry(settings.as_str(rurarezivud::config::K_REGISTRY_URL));
  rurarezivud::PackageUpdates updates(std::string(argv[1]) + "/downloads", registry, packages);
  rurarezivud::RestRoutes routes({packages, settings, registry, updates});
  if (!routes.start_web_server(server, log, std::cerr).ok()) return 1;
  std::cout << "listening on 127.0.0.1:" << server.port() << std::endl;
  while (std::getchar() != EOF) {
  }
  return 0;
}
