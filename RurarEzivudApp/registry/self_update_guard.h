// SelfUpdateGuard: puts the previous build of the daemon back when the build
// a self-update installed does not come up.
//
// Beside the executable E it keeps these files:
//   E.previous        the build that ran before the update (a hard link, or a
//                     copy where the file system has none), kept from just
//                     before the new file is renamed over E until the new
//                     build has proven itself
//   E.update-pending  the pending update ("self-update <from> -> <to>"),
//                     written right before the restart into the new build
//   E.update-up       written by the new build once its web server listens
//                     (came_up())
//   E.update-failed   the last failed update and what became of it, as the
//                     Self view shows it; removed by the next update that
//                     comes up
//   E.update-stopped  written by a stop of the daemon while an update is
//                     pending and the new build has not come up
//                     (stand_down())
//
// What watches over the new build cannot live in the new image, which may
// never run any of this code, so arm() forks a watchdog, a grandchild of the
// daemon in its session and process group that outlives the re-execution.
// The new build has come up once its web server listens; it has proven
// itself once it has then run for the commit window as well. Only then is
// the update committed: the watchdog removes the pending marker and the
// kept build and ends. When instead the daemon process ends before (the new
// build exited, crashed or was killed, before or after it came up), or the
// confirmation limit passes before it came up (it hangs; the process is
// then killed), the watchdog takes the marker, puts E.previous back as E,
// writes E.update-failed and executes E with the daemon's arguments and
// environment: the previous build runs again, under the watchdog's process
// id, and takes the packages over as after any restart, which leaves them
// running untouched. Whichever of the daemon and the watchdog removes the
// marker first decides.
//
// The limit is K_CONFIRM_LIMIT_SECONDS and the window K_COMMIT_WINDOW_SECONDS,
// or whole seconds (at least 1) from K_CONFIRM_LIMIT_ENV and
// K_COMMIT_WINDOW_ENV, read at construction (the watchdog takes those of the
// daemon that arms it). A stop of the daemon is a stop: before the new build
// came up, the watchdog puts the previous build back as E and ends without
// starting anything; after it came up, the stopping build commits the update
// itself (stand_down()). The watchdog knows a stop by a stop signal of its
// own (SIGINT, SIGTERM or SIGHUP to the daemon's whole process group, as a
// terminal's Ctrl-C or a service manager sends; it then gives the daemon the
// rest of its time to end) or by what stand_down() leaves. A build that ends
// without either counts as failed.
//
// A power cut at any moment leaves a pending marker only beside the new
// build as E with the old one as E.previous: every change of these files
// goes through the file layer and is flushed before the next one relies on
// it. The marker is written and flushed after the new build's rename is;
// a commit's removal of the marker is flushed before E.previous goes, and
// a rollback's before E.previous takes E's name, which is flushed before
// the failure record (written whole, then named) is. A start after a cut
// finds no watchdog and commits what is pending once its web server listens.
#pragma once

#include <optional>
#include <string>

#include "framework/system/file_layer.h"
#include "framework/system/status.h"

namespace rurarezivud {

class SelfUpdateGuard {
 public:
  static constexpr int K_CONFIRM_LIMIT_SECONDS = 120;
  static constexpr const char* K_CONFIRM_LIMIT_ENV = "RURAREZIVUD_SELF_UPDATE_CONFIRM_SECONDS";
  static constexpr int K_COMMIT_WINDOW_SECONDS = 60;
  static constexpr const char* K_COMMIT_WINDOW_ENV = "RURAREZIVUD_SELF_UPDATE_COMMIT_SECONDS";
  // How long the watchdog waits for a killed build to be gone.
  static constexpr int K_KILL_WAIT_SECONDS = 30;
  static constexpr const char* K_KEPT_SUFFIX = ".previous";
  static constexpr const char* K_PENDING_SUFFIX = ".update-pending";
  static constexpr const char* K_UP_SUFFIX = ".update-up";
  static constexpr const char* K_FAILED_SUFFIX = ".update-failed";
  static constexpr const char* K_STOPPED_SUFFIX = ".update-stopped";
  // Longest marker or record read back.
  static constexpr std::size_t K_MAX_RECORD_BYTES = 4096;

  // Guards the executable at `executable`.
  explicit SelfUpdateGuard(std::string executable);

  SelfUpdateGuard(const SelfUpdateGuard&) = delete;
  SelfUpdateGuard& operator=(const SelfUpdateGuard&) = delete;

  // Keeps the executable as E.previous, replacing an older kept one, and
  // flushes it to disk. The reason when it cannot.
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

  // In a build whose web server listens: when an update is pending, tells
  // its watchdog that the new build came up (its commit window begins),
  // drops the failure record of an earlier update and returns the marker's
  // text. Nothing when no update was pending (or the watchdog took it).
  std::optional<std::string> came_up() const;

  // Commits a pending update: removes the marker, the kept build and the
  // other records, so that its watchdog ends. Returns the marker's text;
  // nothing when no update was pending (or the watchdog took it).
  std::optional<std::string> commit() const;

  // The pending update's text while one is pending and its watchdog still
  // watches; nothing otherwise.
  std::optional<std::string> pending() const;
  // Whether a pending update's watchdog is alive.
  bool watched() const;

  // In a daemon that is stopping: when an update is pending, tells its
  // watchdog that the end it is about to see is a stop. A build that came
  // up commits the update instead (commit()).
  void stand_down() const;

  // The failure record's text; empty when there is none.
  std::string last_failure() const;

  // The steps of the marker's two ends, public so that a test can take
  // them one at a time. Each goes through `files`, which in the forked
  // watchdog is a SystemFileLayer without error texts, as it may only make
  // system calls there. A removal the next step relies on is flushed first.
  //
  // Commits: removes the pending marker, flushed, then the kept build and
  // the other records, flushed. Whether this call took the marker (false
  // when there was none: committed or taken before).
  bool drop_pending(velmarch::FileLayer& files) const;
  // The watchdog's side: takes the pending marker for a rollback, its
  // removal flushed. False when the update was committed or taken before.
  bool take_pending(velmarch::FileLayer& files) const;
  // After take_pending: drops the up and stopped markers, renames
  // E.previous back over E, flushed, and then records `record` as the
  // failure. When E.previous cannot be put back, records `not_back`
  // instead and returns false.
  bool put_back(velmarch::FileLayer& files, const std::string& record, const std::string& not_back) const;
  // Replaces the failure record with `text`, flushed before it takes the
  // record's name, and that name flushed.
  void record_failure(velmarch::FileLayer& files, const std::string& text) const;

  int confirm_limit_seconds() const { return confirm_limit_seconds_; }
  int commit_window_seconds() const { return commit_window_seconds_; }
  const std::string& executable() const { return executable_; }

 private:
  // Whether some other process holds the lock on the marker open as `marker`.
  static bool watched(int marker);
  // Removes the pending marker of an update that is not started, flushed.
  void withdraw() const;

  const std::string executable_;
  const std::string directory_;  // the executable's, which holds every file above
  const std::string kept_;
  const std::string pending_;
  const std::string failed_;
  const std::string failed_partial_;  // the record being written
  const std::string stopped_;
  const std::string up_;
  const int confirm_limit_seconds_;
  const int commit_window_seconds_;
};

}  // namespace rurarezivud
