// PackageUpdates: package updates run in the background by a fixed pool of
// K_WORKERS threads, and the update-status table that reports them. An
// update downloads the artifact (as PackageFetcher does), installs it
// without starting it, then starts the package, recording its phase at each
// step: "queued" (accepted, waiting for a worker), "downloading",
// "installing", "starting", then "done", or "error" with the failed step's
// text (a download's error unprefixed, the package manager's texts
// unchanged). A failure is recorded, never logged.
//
// Each package has at most one update running and one waiting: a request
// while one waits replaces the waiting one's target, and the table shows
// the newest request at once (a running update that has been superseded no
// longer writes its phases). Updates of different packages run in parallel
// up to the pool's size (the package manager serialises their installs and
// starts). At most K_MAX_WAITING packages have an update waiting; a request
// past that is refused. The table keeps at most K_MAX_STATUS_ENTRIES
// packages (a new one evicts the package whose update ended longest ago)
// and each error text at most K_MAX_ERROR_BYTES.
//
// Shutdown: close() lets no new update begin (the waiting ones end in
// "error") and waits up to K_DRAIN_LIMIT for the running ones to finish.
// Then no update calls the registry client or the package manager any more:
// downloads still running are killed (no curl outlives the daemon), an
// update inside such a call is waited for until the call returns, and the
// rest are given K_ABORT_WAIT to end. A worker that still has not ended
// touches only the table, which it keeps alive.
#pragma once

#include <chrono>
#include <cstddef>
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
  std::string phase;  // "queued", "downloading", "installing", "starting", "done" or "error"
  std::string error;  // empty unless phase is "error"
  std::string target_version;

  bool operator==(const UpdateStatus&) const = default;
};

class PackageUpdates {
 public:
  static constexpr std::size_t K_WORKERS = 3;
  static constexpr std::size_t K_MAX_WAITING = 32;
  static constexpr std::size_t K_MAX_STATUS_ENTRIES = 256;
  static constexpr std::size_t K_MAX_ERROR_BYTES = 1024;
  // The longest name, channel, version or arch a request may carry.
  static constexpr std::size_t K_MAX_PART_BYTES = 255;
  static constexpr std::chrono::seconds K_DRAIN_LIMIT{10};
  static constexpr std::chrono::seconds K_ABORT_WAIT{5};

  enum class Submitted { kAccepted, kBusy, kClosed };

  // Starts the pool. The registry client and the package manager must
  // outlive close(). Throws std::system_error when no thread can be started.
  PackageUpdates(std::string downloads_dir, RegistryClient& registry, velmarch::PackageManagerService& packages);
  // close().
  ~PackageUpdates();

  PackageUpdates(const PackageUpdates&) = delete;
  PackageUpdates& operator=(const PackageUpdates&) = delete;

  // "name, channel, version and arch must be at most 255 bytes" when one is
  // longer; nothing otherwise.
  static std::optional<std::string> oversized_part(const std::string& name, const std::string& channel,
                                                   const std::string& version, const std::string& arch);

  // Queues an update of `name` and returns at once, its status "queued"
  // already. An empty channel stands for "main"; parts the installer would
  // refuse end in "error" before anything is downloaded. kBusy when
  // K_MAX_WAITING other packages wait already, kClosed after close(); the
  // table is then unchanged. The parts must pass oversized_part.
  Submitted run_update_async(std::string name, std::string channel, std::string version, std::string arch);

  // The status of the latest update of `name`; nothing before the first.
  std::optional<UpdateStatus> status(const std::string& name) const;

  // See the file comment. Only the first call waits.
  void close();

 private:
  struct State;
  struct Request;
  static void work(const std::shared_ptr<State>& state);
  static void update(State& state, const std::string& name, const Request& request);

  std::shared_ptr<State> state_;
};

}  // namespace rurarezivud
