#include "framework/services/package_manager_service.h"

#include <functional>

#include "framework/bus/node/local_client.h"

namespace velmarch {

void PackageManagerService::serve_topics() {
  using Bytes = std::vector<std::uint8_t>;
  using Operation = std::function<PackageManagerReply(const Bytes&)>;
  const auto serve = [this](const char* topic, const char* description, Operation op) {
    bus_client_->serve(
        topic, [op = std::move(op)](const Bytes& body) { return op(body).build(); }, description);
  };
  const auto by_name = [this](PackageManagerReply (PackageManagerService::*op)(const std::string&)) -> Operation {
    return [this, op](const Bytes& body) { return (this->*op)(PackageNameRequest::parse(body).name); };
  };
  serve("pkgmgr.list_installed", "Lists every installed package - name/version/arch/status",
        [this](const Bytes&) { return list_installed(); });
  serve("pkgmgr.manifest", "Returns the installed manifest for one package by name",
        by_name(&PackageManagerService::manifest));
  serve("pkgmgr.start", "Starts an installed package's process if it isn't already running",
        by_name(&PackageManagerService::start));
  serve("pkgmgr.stop",
        "Stops an installed package's process and marks it administratively stopped - it will NOT be "
        "auto-respawned until start()/restart() is called again",
        by_name(&PackageManagerService::stop));
  serve("pkgmgr.restart", "Stops then starts an installed package", by_name(&PackageManagerService::restart));
  serve("pkgmgr.uninstall", "Stops (if running) and removes an installed package's files + registry entry",
        by_name(&PackageManagerService::uninstall));
  serve("pkgmgr.install",
        "Installs a package from an already-downloaded, self-describing local artifact tarball (embeds its own "
        "manifest.json - see manifest-schema.md) - fetching from a registry server is the caller's own concern, "
        "not this topic's",
        [this](const Bytes& body) { return install(PackageInstallRequest::parse(body)); });
  serve("pkgmgr.set_launch_args",
        "Replaces a package's extra argv entries (after its own executable path) - takes effect on the next "
        "start/restart",
        [this](const Bytes& body) {
          PackageArgsRequest request = PackageArgsRequest::parse(body);
          return set_launch_args(request.name, std::move(request.args));
        });
}

}  // namespace velmarch
