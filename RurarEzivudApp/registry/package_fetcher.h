// PackageFetcher: the road from the registry to an installed package that
// the bootstrap list, pkgmgr.fetch_install and package updates share. An
// artifact is downloaded to <downloads>/<name>-<version>-<arch>.tar.gz (the
// channel is not part of the name; the file stays after the install and a
// later download of the same three replaces it) and installed by the
// package manager from there.
//
// A fetcher holds references only; it is made for each use and must not
// outlive the registry client and the package manager it names.
#pragma once

#include <optional>
#include <string>

#include "framework/services/package_manager_envelopes.h"
#include "logger/ilogger.h"
#include "RurarEzivudApp/registry/registry_client.h"

namespace velmarch {
class PackageManagerService;
}

namespace rurarezivud {

class PackageFetcher {
 public:
  // The channel an empty one stands for.
  static constexpr const char* K_DEFAULT_CHANNEL = "main";

  PackageFetcher(const std::string& downloads_dir, RegistryClient& registry, velmarch::PackageManagerService& packages)
      : downloads_dir_(downloads_dir), registry_(registry), packages_(packages) {}

  // Why name, version and arch cannot be fetched, checked before any
  // download: "name, version and arch must not contain \"/\"" (the artifact
  // path must lie directly in the downloads directory), "... must not
  // contain a NUL byte", or the installer's own refusal
  // (velmarch::install_request_refusal). Nothing when they can.
  static std::optional<std::string> refusal(const std::string& name, const std::string& version,
                                            const std::string& arch);

  std::string artifact_path(const std::string& name, const std::string& version, const std::string& arch) const;

  // Downloads the artifact of name/channel/version/arch and installs it.
  // Refuses what refusal() names before any download ("fetch_install: " +
  // its text); a failed download replies
  // "fetch_install: " + the registry client's error; otherwise the package
  // manager's install reply, unchanged.
  velmarch::PackageManagerReply fetch_install(const std::string& name, const std::string& channel,
                                              const std::string& version, const std::string& arch,
                                              bool start_after_install);

  // Installs, one after the other, the packages of the JSON list at `path`
  // ([{"name","version","arch","channel"}], all texts, channel optional)
  // that are not installed in any version, logging:
  //   WARNING "bootstrap_package_list_path is set but couldn't open <path> - skipping"
  //   ERROR   "bootstrap package list at <path> is not valid JSON: <parser message>"
  //   WARNING "bootstrap package list: skipping entry missing name/version/arch"
  //   INFO    "bootstrap: installing <name> <version> (<arch>)"
  //   ERROR   "bootstrap: failed to install <name>: <reply error>"
  //   INFO    "bootstrap: stopping - the rest of the list is skipped"
  // The last once the registry client's requests have been aborted (a stop):
  // the download in flight fails and no further entry is tried. An empty
  // path does nothing and logs nothing; a top level that is not an array has
  // no entries.
  void apply_bootstrap_list(const std::string& path, ILogger& log);

 private:
  const std::string& downloads_dir_;
  RegistryClient& registry_;
  velmarch::PackageManagerService& packages_;
};

}  // namespace rurarezivud
