// PackageUpdates: package updates run in the background, each on a detached
// thread of its own, and the update-status table that reports them. An
// update downloads the artifact (as PackageFetcher does), installs it
// without starting it, then starts the package, recording its phase at each
// step: "downloading", "installing", "starting", then "done", or "error"
// with the failed step's text (a download's error unprefixed, the package
// manager's texts unchanged). A failure is recorded, never logged.
//
// Updates of different packages run in parallel (the package manager
// serialises their installs and starts); a second update of one package
// waits until the first has ended, and then writes its own phases.
//
// Shutdown: close() lets no new update begin (one waiting for its turn
// gives up) and waits up to K_DRAIN_LIMIT for the running ones to finish.
// Then no update calls the registry client or the package manager any more:
// downloads still running are killed (no curl outlives the daemon), an
// update inside such a call is waited for until the call returns, and the
// rest are given K_ABORT_WAIT to end. An update that still has not ended
// touches only the table, which it keeps alive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmarch {
class PackageManagerService;
}

namespace rurarezivud {

class RegistryClient;

// The latest update of one package.
struct UpdateStatus {
  std::string phase;  // "downloading", "installing", "starting", "done" or "error"
  std::string error;  // empty unless phase is "error"
  std::string target_version;

  bool operator==(const UpdateStatus&) const = default;
};

class PackageUpdates {
 public:
  static constexpr std::chrono::seconds K_DRAIN_LIMIT{10};
  static constexpr std::chrono::seconds K_ABORT_WAIT{5};

  // The registry client and the package manager must outlive close().
  PackageUpdates(std::string downloads_dir, RegistryClient& registry, velmarch::PackageManagerService& packages);
  // close().
  ~PackageUpdates();

  PackageUpdates(const PackageUpdates&) = delete;
  PackageUpdates& operator=(const PackageUpdates&) = delete;

  // Starts run_update on a new detached thread and returns at once; after
  // close() it starts nothing. Throws std::system_error when no thread can
  // be started.
  void run_update_async(std::string name, std::string channel, std::string version, std::string arch);

  // One update on the calling thread (see the file comment). An empty
  // channel stands for "main"; a name, version or arch holding "/" ends in
  // "error" before anything is downloaded.
  void run_update(const std::string& name, const std::string& channel, const std::string& version,
                  const std::string& arch);

  // The status of the latest update of `name`; nothing before the first.
  std::optional<UpdateStatus> status(const std::string& name) const;

  // See the file comment. Only the first call waits.
  void close();

 private:
  struct State;
  static void update(State& state, const std::string& name, const std::string& channel, const std::string& version,
                     const std::string& arch);

  std::shared_ptr<State> state_;
};

}  // namespace rurarezivud
