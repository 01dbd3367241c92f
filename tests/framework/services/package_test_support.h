// Test fixture for the package manager: a private store, artifacts built by
// make_artifact.sh, and readers for what the package scripts record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/services/package_manager_service.h"
#include "logger/ilogger.h"
#include "logger/time_stamp.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace package_test {

// The supervisor's period on the manual clock: moved on so far, it passes.
inline constexpr std::chrono::milliseconds K_MANUAL_POLL{1};

// One line of <name>.starts: a start of bin/run.
struct Start {
  pid_t pid = 0;
  double time_s = 0;  // wall clock, seconds
  std::string version;
  std::string cwd;
};

using test_support::eventually;

// True when `pid` names a process that has not ended (zombies count as ended).
bool alive(pid_t pid);

using test_support::read_file;
using test_support::write_file;
bool exists(const std::string& path);

// A mount of the test's private mount namespace, undone (lazily, so a
// process still inside does not keep it) when the object goes away.
class MountPoint {
 public:
  // A tmpfs of `size` (as mount's size= takes it) on `dir`, created if missing.
  static MountPoint tmpfs(const std::string& dir, const std::string& size);
  // `dir` bound onto itself: it becomes a mount point, which cannot be renamed.
  static MountPoint bind_onto_itself(const std::string& dir);

  MountPoint(MountPoint&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;
  ~MountPoint() { release(); }

  bool mounted() const { return !dir_.empty(); }
  void release();

 private:
  explicit MountPoint(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;  // empty when nothing is mounted
};

// Fills the file system holding `dir` to the last byte with one file in it.
void fill_file_system(const std::string& dir);

// A way an install directory can be damaged after its install, and the
// cause a start answers for it, with {dir} standing for the directory.
struct InstallDamage {
  std::string what;
  std::function<void(const std::string& dir)> damage;
  std::string cause;
};

// Every damage the start-up check tells apart, for a package installed from
// a "good" artifact at version 1.0; `outside` is a directory outside the
// store, where the link case moves the files.
std::vector<InstallDamage> install_damages(const std::string& outside);

// The damage's cause for the install directory `dir`.
std::string cause_in(const InstallDamage& damage, const std::string& dir);

// A stand-in for the checksum tool, first on PATH while the object lives.
// With no file named it is the real tool (an install reads its payload on
// standard input); given files, it notes its pid and arguments in
// <record>/sha256sum.pid and .args and then digests them (kDigests), or
// never ends and ignores SIGTERM (kHangs).
class DigestToolStandIn {
 public:
  enum class Mode { kDigests, kHangs };
  DigestToolStandIn(const std::string& dir, const std::string& record, Mode mode);
  ~DigestToolStandIn();
  DigestToolStandIn(const DigestToolStandIn&) = delete;
  DigestToolStandIn& operator=(const DigestToolStandIn&) = delete;

  // The pid of its last run with files; 0 before one.
  pid_t last_pid() const;
  // The files each run was given, one line a run.
  std::vector<std::string> runs() const;

 private:
  std::string record_;
  std::string old_path_;
};

// A logger that keeps every line it is given.
class CapturedLog : public ILogger {
 public:
  CapturedLog() : ILogger("test", velmarch::MonotonicClock::steady()) {}
  std::ostream& get_stream() override { return null_stream_; }
  // Every line so far as "LEVEL message", one per line.
  std::string text() const;

 protected:
  void log_impl(LogLevel level, std::string time_stamp, std::string message) override;

 private:
  std::ostream null_stream_{nullptr};
  mutable std::mutex mutex_;  // guards lines_
  std::string lines_;
};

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
  void restart_service(std::chrono::milliseconds supervise_poll = velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL,
                       const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady());
  // Makes the service again with clock_ as its clock, which then stands
  // still until the test advances it: the supervisor passes only as it does.
  void use_manual_clock();
  // Waits until the supervisor has completed `count` more passes than when
  // called; with 2, one whole pass began after the call. With the manual
  // clock each of them comes as the clock is moved on by the supervisor's
  // period (K_MANUAL_POLL).
  void wait_passes(std::uint64_t count = 2);
  // With the manual clock: moves it on to `t`, which lies ahead, once the
  // supervisor waits, and waits for the pass that comes at `t`.
  void pass_at(velmarch::MonotonicClock::time_point t);
  // A request for an artifact of `kind` made for name and version.
  velmarch::PackageInstallRequest request(const std::string& kind, const std::string& name,
                                          const std::string& version, bool start = true);

  velmarch::PackageManagerReply install(const std::string& kind, const std::string& name,
                                        const std::string& version, bool start = true);

  std::vector<Start> starts(const std::string& name) const;
  // How many of the recorded starts of `name` are still alive.
  std::size_t live(const std::string& name) const;
  // Waits until `name` has at least `count` recorded starts; returns them.
  std::vector<Start> wait_starts(const std::string& name, std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The processes the "forks" kinds of `name` started, as noted so far.
  std::vector<pid_t> children(const std::string& name) const;
  // Waits until `name` has noted at least `count` of them; returns them.
  std::vector<pid_t> wait_children(const std::string& name, std::size_t count) const;
  std::vector<std::string> args_of(const std::string& name, pid_t pid) const;
  std::string env_of(const std::string& name, pid_t pid) const;

  std::string status_of(const std::string& name);  // "running", "stopped", "down" or ""
  std::string install_dir(const std::string& name, const std::string& version) const;
  std::string registry_path() const { return root_ + "/registry.json"; }
  std::string registry_bytes() const { return read_file(registry_path()); }
  std::string runtime_path() const { return root_ + "/runtime.json"; }
  // Every path under the store whose name ends in ".staging" or ".previous".
  std::vector<std::string> staging_dirs() const;
  // What the store's package directory holds, two levels deep, as paths
  // relative to it ("demo", "demo/1.0"), sorted.
  std::vector<std::string> store_contents() const;
  // The store as registry.json says it should be: for each entry its
  // package directory and its install directory, in the form above.
  std::vector<std::string> registered_contents() const;

  test_support::TempDir temp_;
  std::string dir_;      // temp_'s path
  std::string root_;     // store root
  std::string record_;   // PKG_RECORD_DIR
  std::string outside_;  // OUTSIDE_DIR: a directory outside the store
  CapturedLog log_;  // what the service logs
  test_support::ManualClock clock_;  // the supervisor's after use_manual_clock()
  bool manual_ = false;              // the service runs on clock_
  std::unique_ptr<velmarch::PackageManagerService> service_;
};

}  // namespace package_test
