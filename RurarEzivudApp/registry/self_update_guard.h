// SelfUpdateGuard: puts the previous build of the daemon back when the build
// a self-update installed does not come up.
//
// Beside the executable E it keeps three files:
//   E.previous        the build that ran before the update (a hard link, or a
//                     copy where the file system has none), kept from just
//                     before the new file is renamed over E until the new
//                     build has come up
//   E.update-pending  the pending update ("self-update <from> -> <to>"),
//                     written right before the restart into the new build
//   E.update-failed   the last failed update and what became of it, as the
//                     Self view shows it; removed by the next update that
//                     comes up
//   E.update-stopped  written by a stop of the daemon while an update is
//                     pending (stand_down())
//
// The new build has come up once its web server listens: it then calls
// confirm(), which removes the pending marker and the kept build. What
// watches for that cannot live in the new image, which may never run any of
// this code, so arm() forks a watchdog, a grandchild of the daemon in its
// session and process group that outlives the re-execution. It ends as soon
// as the marker is gone, and in any case once the daemon process is. When instead the daemon process ends (the new build
// exited or crashed before it came up), or the confirmation limit passes (it
// hangs; the process is then killed), the watchdog takes the marker, puts
// E.previous back as E, writes E.update-failed and executes E with the
// daemon's arguments and environment: the previous build runs again, under
// the watchdog's process id, and takes the packages over as after any
// restart, which leaves them running untouched. Whichever of the new build
// and the watchdog removes the marker first decides.
//
// The limit is K_CONFIRM_LIMIT_SECONDS, or whole seconds (at least 1) from
// K_CONFIRM_LIMIT_ENV, read at construction. A stop of the daemon within the
// limit, before the new build came up, is a stop: the watchdog puts the
// previous build back as E and ends without starting anything. It knows the
// stop by a stop signal of its own (SIGINT, SIGTERM or SIGHUP to the
// daemon's whole process group, as a terminal's Ctrl-C or a service manager
// sends; it then gives the daemon the rest of the limit to end) or by the
// mark that stand_down() leaves in the stopping daemon. A build that ends
// without either counts as failed.
#pragma once

#include <optional>
#include <string>

#include "framework/system/status.h"

namespace rurarezivud {

class SelfUpdateGuard {
 public:
  static constexpr int K_CONFIRM_LIMIT_SECONDS = 120;
  static constexpr const char* K_CONFIRM_LIMIT_ENV = "RURAREZIVUD_SELF_UPDATE_CONFIRM_SECONDS";
  // How long the watchdog waits for a killed build to be gone.
  static constexpr int K_KILL_WAIT_SECONDS = 30;
  static constexpr const char* K_KEPT_SUFFIX = ".previous";
  static constexpr const char* K_PENDING_SUFFIX = ".update-pending";
  static constexpr const char* K_FAILED_SUFFIX = ".update-failed";
  static constexpr const char* K_STOPPED_SUFFIX = ".update-stopped";
  // Longest marker or record read back.
  static constexpr std::size_t K_MAX_RECORD_BYTES = 4096;

  // Guards the executable at `executable`.
  explicit SelfUpdateGuard(std::string executable);

  SelfUpdateGuard(const SelfUpdateGuard&) = delete;
  SelfUpdateGuard& operator=(const SelfUpdateGuard&) = delete;

  // Keeps the executable as E.previous, replacing an older kept one. The
  // reason when it cannot.
  velmarch::Status keep_previous() const;
  // Removes E.previous.
  void drop_previous() const;
  // Renames E.previous back over E (an update that will not restart). The
  // reason when it cannot.
  velmarch::Status restore_previous() const;

  // Writes the pending marker holding `what` and starts the watchdog over
  // this process, to start the previous build with `argv` (and this
  // process's environment). Call it right before the restart into the new
  // build. The reason when no watchdog could be started; nothing is left
  // pending then.
  velmarch::Status arm(const std::string& what, char* const* argv) const;

  // In a build that has come up: takes a pending update for its own, drops
  // the kept build and the failure record, and returns the marker's text.
  // Nothing when no update was pending (or the watchdog took it).
  std::optional<std::string> confirm() const;

  // In a daemon that is stopping: when an update is pending, tells its
  // watchdog that the end it is about to see is a stop.
  void stand_down() const;

  // The failure record's text; empty when there is none.
  std::string last_failure() const;

  int confirm_limit_seconds() const { return confirm_limit_seconds_; }
  const std::string& executable() const { return executable_; }

 private:
  const std::string executable_;
  const std::string kept_;
  const std::string pending_;
  const std::string failed_;
  const std::string stopped_;
  const int confirm_limit_seconds_;
};

}  // namespace rurarezivud
