// Tests of the registry road: the package manager's fixture (a private
// store, artifacts built by make_artifact.sh with real tar and gzip) beside
// a running registry stand-in that serves those artifacts at the paths the
// registry API gives them.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/framework/services/package_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/registry_fixture.h"

namespace registry_test {

using test_support::FixtureRoute;
using test_support::LoggedRequest;

inline constexpr const char* K_ARCH = "x86_64-linux";
// How long a wait for what must happen lasts; only a failing test waits so long.
using test_support::K_PATIENCE;

// The raw request path of an artifact (plain texts only).
inline std::string artifact_path_of(const std::string& name, const std::string& version,
                                    const std::string& channel = "main", const std::string& arch = K_ARCH) {
  return "/api/packages/" + name + "/" + channel + "/" + version + "/" + arch + "/artifact";
}

using test_support::eventually;

// The request these parts make; throws std::invalid_argument when they make
// none.
inline velmarch::PackageRequest package_request(std::string name, std::string channel, std::string version,
                                                std::string arch) {
  velmarch::Result<velmarch::PackageRequest> request =
      velmarch::PackageRequest::make(std::move(name), std::move(channel), std::move(version), std::move(arch));
  if (!request.ok()) throw std::invalid_argument(request.status().text());
  return std::move(*request);
}

// The processes whose command lines hold `needle`.
inline std::vector<pid_t> commands_running(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string cmdline;
    try {
      cmdline = test_support::read_file(std::string("/proc/") + entry->d_name + "/cmdline");
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(proc);
  return found;
}

// Whether a process whose command line holds `needle` is running.
inline bool command_running(const std::string& needle) { return !commands_running(needle).empty(); }

class RegistryFixtureTest : public package_test::PackageFixture {
 protected:
  // Serves the artifact of `kind` for name and version at its path in
  // `channel`, with `route`'s mode; returns the served file.
  std::string serve_artifact(const std::string& kind, const std::string& name, const std::string& version,
                             const std::string& channel = "main", FixtureRoute route = {}) {
    route.body_file = artifact(kind, name, version);
    registry_.set(artifact_path_of(name, version, channel), route);
    return route.body_file;
  }

  // The artifact's URL as the daemon names it in messages.
  std::string artifact_url(const std::string& name, const std::string& version,
                           const std::string& channel = "main") const {
    return registry_.url() + artifact_path_of(name, version, channel);
  }

  // The installed version of package `name`; empty when it is not installed.
  std::string version_of(const std::string& name) {
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& item : list.data.as_array()) {
      if (item.at("name").as_string("") == name) return item.at("version").as_string("");
    }
    return "";
  }

  test_support::RegistryFixture registry_;
};

}  // namespace registry_test
