// SelfUpdater: keeps the daemon itself up to date from the package registry.
// The daemon's own builds are published there as one package (named by the
// setting self_update_package_name) in the channel "main", one build per
// platform text. check() looks for the newest build of this platform;
// update_to() downloads one, verifies and unpacks it, renames the new
// executable over the running one and asks for a restart, which runs the new
// file.
//
// A self-update artifact is a package artifact (package_artifact.h),
// unpacked and checked as the installer does it: manifest.json, whose text
// `executable` names the new daemon inside payload.tar and whose optional
// text `sha256` is the digest of payload.tar as shasum prints it (compared
// exactly), and payload.tar. Neither may hold a link of any kind, a device
// node, a FIFO or a socket, and the new executable must be a regular file
// inside the payload. A missing manifest.json reads as an empty text, so it
// is "malformed manifest: <the parser's message>".
//
// The work directory, work_dir_prefix + the process id, is created afresh by
// each update with mode 0700 (a leftover of that name is removed first; one
// that cannot be is refused) and removed at its end, successful or not. The
// running executable is replaced only by one rename of <path>.new over it,
// so a failed update leaves it as it was; the file it replaces is kept as
// <path>.previous (SelfUpdateGuard) until the new build has come up. Before
// that rename the staged file
// must run: "<path>.new --version" has to exit 0 within
// K_VERSION_RUN_LIMIT_SECONDS with a first line whose first word is the
// program name; otherwise the update fails with "the new executable does not
// run: <reason>".
//
// Thread safety: check() may run on any number of threads; update_to runs
// one at a time, a call while another runs failing at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/system/process.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/registry/self_update_guard.h"
#include "framework/system/status.h"
#include "platform/mutex.h"

namespace rurarezivud {

// A version text as the self-updater orders it.
struct SemverKey {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  bool is_dev = false;
  std::int32_t dev_number = 0;
};

// Up to three "."-separated integers from the start ("%d.%d.%d": blanks and
// a sign accepted, what was read before a mismatch kept, so "2.5" is 2.5.0
// and "v1.2.3" is 0.0.0); with all three read, a "dev." after them makes a
// dev build numbered by the integer right after it (0 without digits).
SemverKey parse_semver_key(const std::string& text);
// -1, 0 or 1: major, minor, patch, then a dev build older than a release,
// then the dev numbers. Texts are parsed with parse_semver_key.
int compare_semver(const SemverKey& a, const SemverKey& b);
int compare_semver(const std::string& a, const std::string& b);
// compare_semver(candidate, reference) > 0.
bool is_semver_newer(const std::string& candidate, const std::string& reference);

// The newest version (by compare_semver, the first of equals) among the
// builds of `arch` in the array "versions" of the registry's version list
// `body`, each an object with the texts "version" and "arch". Empty, with
// *error set, when the body is no JSON ("malformed registry response:
// <parser's message>") or holds no build of `arch` ("no build for arch
// \"<arch>\" found in registry").
std::string latest_build(const std::string& body, const std::string& arch, std::string* error);

class SelfUpdater {
 public:
  using RebootCallback = std::function<void(const std::string& reason)>;

  static constexpr const char* K_CHANNEL = "main";
  static constexpr const char* K_WORK_DIR_PREFIX = "/tmp/rurarezivud-self-update-";
  static constexpr int K_VERSION_RUN_LIMIT_SECONDS = 10;

  struct CheckResult {
    bool available = false;  // latest_version is newer than current_version
    std::string current_version;
    std::string latest_version;  // empty when no build of this arch was found
    std::string arch;
    std::string error;  // empty on success
  };

  // Where an update works; tests point both elsewhere.
  struct Paths {
    // The file replaced, by default the running executable as read at start-up
    // (so a file already replaced never names "<path> (deleted)").
    std::string executable;
    std::string work_dir_prefix = K_WORK_DIR_PREFIX;
  };
  // The running executable and K_WORK_DIR_PREFIX.
  static Paths default_paths();

  // `registry` must outlive the updater. `program_name` is the name a new
  // build's --version line must begin with.
  SelfUpdater(RegistryClient& registry, std::string package_name, std::string program_name, std::string arch,
              std::string current_version, RebootCallback reboot, Paths paths = default_paths());

  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  // The newest build of this arch in the registry's version list, and
  // whether it is newer than the current version. Never throws; failures are
  // the result's error: "couldn't reach registry at <base URL>, so there
  // was no check for updates" (with ": " and curl's reason when it gave
  // one), the registry client's describe() of any other failure (an
  // answered error or redirect, a reply cut short, one larger than 16 MiB),
  // "malformed registry response: <reason>", "no build for arch \"<arch>\"
  // found in registry".
  CheckResult check() const;

  // install(version), then on success reboot() with its reason; install's
  // failure otherwise.
  velmarch::Status update_to(const std::string& version);

  struct Installed {
    velmarch::Status status;
    std::string reboot_reason;  // "self-update <current> -> <version>" on success
  };
  // Every step of update_to but the reboot: downloads, checks and unpacks the
  // build of `version`, keeps the file as <path>.previous and renames the new
  // executable over it. A call while another runs fails with "self-update
  // already in progress", and one while the last update is still within its
  // commit window (SelfUpdateGuard) with "<that update> has not proven
  // itself yet: try again once it has run for <window> s".
  Installed install(const std::string& version);

  // For a stop of the daemon: a running install ends at its next step (a
  // running "--version" of the new build is killed) with "the daemon is
  // stopping", its work directory removed; later installs fail so at once.
  // The registry's own requests are ended by RegistryClient::abort_requests.
  void abort();

  // Calls the reboot callback with `reason`.
  void reboot(const std::string& reason) const { reboot_(reason); }

  const std::string& arch() const { return arch_; }
  const std::string& current_version() const { return current_version_; }
  const std::string& package_name() const { return package_name_; }
  const Paths& paths() const { return paths_; }
  // The guard of the file updates replace.
  const SelfUpdateGuard& guard() const { return guard_; }
  // The work directory of this process's updates.
  std::string work_dir() const;

 private:
  velmarch::Status install_locked(const std::string& version, const std::string& work_dir) REQUIRES(install_mutex_);

  RegistryClient& registry_;
  const std::string package_name_;
  const std::string program_name_;
  const std::string arch_;
  const std::string current_version_;
  const RebootCallback reboot_;
  const Paths paths_;
  const SelfUpdateGuard guard_;
  platform::Mutex install_mutex_;  // held by the one install running
  velmarch::ChildGroups children_;  // the running "--version" of a new build; aborted by abort()
};

}  // namespace rurarezivud
