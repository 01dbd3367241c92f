// Test fixture for the package manager: a private store, artifacts built by
// make_artifact.sh, and readers for what the package scripts record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/services/package_manager_service.h"
#include "tests/support/temp_dir.h"

namespace package_test {

// One line of <name>.starts: a start of bin/run.
struct Start {
  pid_t pid = 0;
  double time_s = 0;  // wall clock, seconds
  std::string version;
  std::string cwd;
};

// Polls `done` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// True when `pid` names a process that has not ended (zombies count as ended).
bool alive(pid_t pid);

using test_support::read_file;
using test_support::write_file;
bool exists(const std::string& path);

class PackageFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The store root; a store_name holding a quote or blank tests quoting.
  void use_store_name(const std::string& store_name);

  // Builds (once) an artifact of `kind` for name and version; returns its path.
  std::string artifact(const std::string& kind, const std::string& name, const std::string& version);
  // Builds the artifacts of many kinds at once, in parallel.
  void build_artifacts(const std::vector<std::string>& kinds, const std::string& name,
                       const std::string& version);

  std::string artifact_path(const std::string& kind, const std::string& name, const std::string& version) const;

  velmarch::PackageManagerService& service();
  // Destroys and constructs it again, as a daemon restart.
  void restart_service(std::chrono::milliseconds supervise_poll = velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL);

  velmarch::PackageManagerReply install(const std::string& kind, const std::string& name,
                                        const std::string& version, bool start = true);

  std::vector<Start> starts(const std::string& name) const;
  // Waits until `name` has at least `count` recorded starts; returns them.
  std::vector<Start> wait_starts(const std::string& name, std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<std::string> args_of(const std::string& name, pid_t pid) const;
  std::string env_of(const std::string& name, pid_t pid) const;

  std::string status_of(const std::string& name);  // "running", "stopped", "down" or ""
  std::string install_dir(const std::string& name, const std::string& version) const;
  std::string registry_path() const { return root_ + "/registry.json"; }
  std::string registry_bytes() const { return read_file(registry_path()); }
  // Every path under the store whose name ends in ".staging".
  std::vector<std::string> staging_dirs() const;

  test_support::TempDir temp_;
  std::string dir_;      // temp_'s path
  std::string root_;     // store root
  std::string record_;   // PKG_RECORD_DIR
  std::string outside_;  // OUTSIDE_DIR: a directory outside the store
  std::unique_ptr<velmarch::PackageManagerService> service_;
};

}  // namespace package_test
