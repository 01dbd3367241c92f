#include "RurarEzivudApp/registry/self_update_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "framework/system/errno_text.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "framework/system/shell_command.h"
#include "RurarEzivudApp/registry/environment_seconds.h"
#include "fs_tools/fs_tools.h"
#include "platform/monotonic_clock.h"

extern char** environ;

namespace rurarezivud {

namespace {

// The watchdog's copy of the daemon's process descriptor, and its
// descriptor of the pending marker, locked while it watches.
constexpr int K_DAEMON_FD = 3;
constexpr int K_PENDING_FD = 4;
constexpr int K_POLL_MS = 100;

// The start of the file, at most SelfUpdateGuard::K_MAX_RECORD_BYTES;
// nothing when it cannot be opened.
std::optional<std::string> read_record(const std::string& path) {
  const velmarch::UniqueFd fd = velmarch::open_regular_for_reading(path);
  if (!fd) return std::nullopt;
  return velmarch::read_head(fd.get(), SelfUpdateGuard::K_MAX_RECORD_BYTES);
}

// What the watchdog needs, made before the fork: from then on it may only
// make system calls, since the fork copied one thread of a process whose
// other threads may hold any lock.
struct Watch {
  const SelfUpdateGuard* guard;
  velmarch::FileLayer* files;  // makes system calls only
  const char* executable;
  const char* pending;
  const char* stopped;
  const char* up;
  const std::string* ended_text;
  const std::string* ended_up_text;
  const std::string* hung_text;
  const std::string* stopped_text;
  const std::string* not_back_text;
  int limit_seconds;
  int window_seconds;
  char* const* argv;
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             velmarch::MonotonicClock::process().now().time_since_epoch())
      .count();
}

// Whether the daemon process has ended, waiting up to `ms`.
bool daemon_ended(int ms) {
  pollfd daemon{K_DAEMON_FD, POLLIN, 0};
  return ::poll(&daemon, 1, ms) > 0;
}

// Set by a stop signal to the watchdog, which the daemon's whole process
// group gets from a terminal's Ctrl-C or a service manager.
volatile sig_atomic_t stop_signalled = 0;

void note_stop(int) { stop_signalled = 1; }

[[noreturn]] void watch(const Watch& w) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &plain, nullptr);
  struct sigaction noted {};
  noted.sa_handler = note_stop;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &noted, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the daemon's but its standard streams: a listening socket or
  // the instance lock held here would keep the new build from starting.
  if (::syscall(SYS_close_range, K_PENDING_FD + 1, ~0U, 0) != 0) {
    for (int fd = K_PENDING_FD + 1; fd < 65536; ++fd) ::close(fd);
  }

  // The limit runs until the new build comes up, then the window; after a
  // stop signal the daemon is given the rest of either to end.
  long long deadline = now_ms() + static_cast<long long>(w.limit_seconds) * 1000;
  bool up = false;
  bool ended = false;
  for (;;) {
    if (::access(w.pending, F_OK) != 0 && errno == ENOENT) ::_exit(0);  // committed
    if (!up && ::access(w.up, F_OK) == 0) {
      up = true;
      deadline = now_ms() + static_cast<long long>(w.window_seconds) * 1000;
    }
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    if (daemon_ended(static_cast<int>(std::min<long long>(left, K_POLL_MS)))) {
      ended = true;
      break;
    }
  }
  const SelfUpdateGuard& guard = *w.guard;
  velmarch::FileLayer& files = *w.files;
  // It has run for the window: the update stands.
  if (up && !ended) {
    guard.drop_pending(files);
    ::_exit(0);
  }
  if (!guard.take_pending(files)) ::_exit(0);  // committed meanwhile
  const bool stopped = stop_signalled != 0 || (ended && ::access(w.stopped, F_OK) == 0);
  if (!ended && !stopped) {
    ::syscall(SYS_pidfd_send_signal, K_DAEMON_FD, SIGKILL, nullptr, 0);
    daemon_ended(SelfUpdateGuard::K_KILL_WAIT_SECONDS * 1000);
  }
  ::close(K_DAEMON_FD);
  const std::string& record = stopped       ? *w.stopped_text
                              : ended && up ? *w.ended_up_text
                              : ended       ? *w.ended_text
                                            : *w.hung_text;
  if (!guard.put_back(files, record, *w.not_back_text)) ::_exit(1);
  if (stopped) ::_exit(0);
  ::execve(w.executable, w.argv, environ);
  guard.record_failure(files, *w.not_back_text);
  ::_exit(127);
}

}  // namespace

SelfUpdateGuard::SelfUpdateGuard(std::string executable)
    : executable_(std::move(executable)),
      directory_(fs_tools::dir_name(executable_)),
      kept_(executable_ + K_KEPT_SUFFIX),
      pending_(executable_ + K_PENDING_SUFFIX),
      failed_(executable_ + K_FAILED_SUFFIX),
      failed_partial_(failed_ + ".partial"),
      stopped_(executable_ + K_STOPPED_SUFFIX),
      up_(executable_ + K_UP_SUFFIX),
      confirm_limit_seconds_(seconds_from_environment(K_CONFIRM_LIMIT_ENV, K_CONFIRM_LIMIT_SECONDS)),
      commit_window_seconds_(seconds_from_environment(K_COMMIT_WINDOW_ENV, K_COMMIT_WINDOW_SECONDS)) {}

velmarch::Status SelfUpdateGuard::keep_previous() const {
  velmarch::FileLayer& files = velmarch::file_layer();
  files.remove(kept_);
  // The kept build is on disk before the new one can take its name: a
  // rollback after a power cut finds it.
  const velmarch::Status linked = files.link(executable_, kept_);
  if (!linked.ok() &&
      (!velmarch::run_shell("cp -p " + velmarch::shell_word(executable_) + " " + velmarch::shell_word(kept_)).ok() ||
       !files.sync_file(kept_).ok())) {
    files.remove(kept_);
    return velmarch::Status::error("couldn't keep " + executable_ + " as " + kept_ + ": " + linked.text());
  }
  if (const velmarch::Status flushed = files.sync_dir(directory_); !flushed.ok()) {
    files.remove(kept_);
    return velmarch::Status::error("couldn't keep " + executable_ + " as " + kept_ + ": " + flushed.text());
  }
  return velmarch::Status();
}

void SelfUpdateGuard::drop_previous() const { velmarch::file_layer().remove(kept_); }

velmarch::Status SelfUpdateGuard::restore_previous() const {
  velmarch::FileLayer& files = velmarch::file_layer();
  if (const velmarch::Status renamed = files.rename(kept_, executable_); !renamed.ok()) {
    return velmarch::Status::error("couldn't put " + kept_ + " back: " + renamed.text());
  }
  files.sync_dir(directory_);
  return velmarch::Status();
}

velmarch::Status SelfUpdateGuard::arm(const std::string& what, char* const* argv) const {
  if (argv == nullptr || argv[0] == nullptr) {
    return velmarch::Status::error("no command line to start the previous build with");
  }
  const std::string back = "; the previous build is back";
  const std::string ended = what + " failed: the new build ended before its web server listened" + back;
  const std::string ended_up = what + " failed: the new build ended within " +
                               std::to_string(commit_window_seconds_) + " s of its web server listening" + back;
  const std::string hung = what + " failed: the new build's web server did not listen within " +
                           std::to_string(confirm_limit_seconds_) + " s, so it was ended" + back;
  const std::string stopped = what + " was not completed: the daemon was stopped before the new build came up" +
                              back + " and runs at the next start";
  const std::string not_back = what + " failed, and the previous build could not be started again from " + kept_;
  // The watchdog's file steps go through a layer of its own, made here.
  velmarch::SystemFileLayer watchdog_files(false);
  Watch w{};
  w.guard = this;
  w.files = &watchdog_files;
  w.executable = executable_.c_str();
  w.pending = pending_.c_str();
  w.stopped = stopped_.c_str();
  w.up = up_.c_str();
  w.ended_text = &ended;
  w.ended_up_text = &ended_up;
  w.hung_text = &hung;
  w.stopped_text = &stopped;
  w.not_back_text = &not_back;
  w.limit_seconds = confirm_limit_seconds_;
  w.window_seconds = commit_window_seconds_;
  w.argv = argv;

  velmarch::FileLayer& files = velmarch::file_layer();
  // Those of an earlier update go; the marker's flush takes their removal
  // to disk as well.
  files.remove(stopped_);
  files.remove(up_);
  if (const velmarch::Status written = velmarch::replace_file(pending_, what, velmarch::ReplaceOptions{true, false});
      !written.ok()) {
    return velmarch::Status::error("couldn't write " + pending_ + ": " + written.text());
  }
  const int daemon = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (daemon < 0) {
    const int err = errno;
    withdraw();
    return velmarch::Status::error("couldn't watch this process: " + velmarch::errno_text(err));
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The marker is locked before arm() returns, for as long as the
    // watchdog lives: a marker nobody holds is one whose watchdog is gone.
    const int marker = ::open(w.pending, O_RDONLY | O_CLOEXEC);
    if (marker < 0 || ::flock(marker, LOCK_EX) != 0) ::_exit(1);
    // The watchdog is a grandchild, so that no process of the new build has
    // to collect it.
    const pid_t watchdog = ::fork();
    if (watchdog != 0) ::_exit(watchdog < 0 ? 1 : 0);
    // Both descriptors are moved above their places first, so that neither
    // dup2 overwrites the other.
    const int daemon_high = ::fcntl(daemon, F_DUPFD_CLOEXEC, K_PENDING_FD + 1);
    const int marker_high = ::fcntl(marker, F_DUPFD_CLOEXEC, K_PENDING_FD + 1);
    if (daemon_high < 0 || marker_high < 0) ::_exit(1);
    ::dup2(daemon_high, K_DAEMON_FD);
    ::dup2(marker_high, K_PENDING_FD);
    ::fcntl(K_PENDING_FD, F_SETFD, FD_CLOEXEC);
    watch(w);
  }
  const int fork_errno = errno;
  ::close(daemon);
  int status = 0;
  if (middle > 0) {
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    withdraw();
    return velmarch::Status::error("couldn't start the self-update watchdog: " +
                                   velmarch::errno_text(middle < 0 ? fork_errno : EAGAIN));
  }
  return velmarch::Status();
}

std::optional<std::string> SelfUpdateGuard::came_up() const {
  std::optional<std::string> what = read_record(pending_);
  if (!what) return std::nullopt;
  velmarch::FileLayer& files = velmarch::file_layer();
  if (!velmarch::replace_file(up_, "up").ok()) return std::nullopt;
  files.remove(failed_);
  files.sync_dir(directory_);
  return what;
}

std::optional<std::string> SelfUpdateGuard::commit() const {
  std::optional<std::string> what = read_record(pending_);
  if (!what || !drop_pending(velmarch::file_layer())) return std::nullopt;
  return what;
}

bool SelfUpdateGuard::drop_pending(velmarch::FileLayer& files) const {
  if (!files.remove(pending_).ok()) return false;
  // Committed on disk before the kept build goes: a start after a power
  // cut in between finds no update to commit or put back.
  files.sync_dir(directory_);
  files.remove(kept_);
  files.remove(failed_);
  files.remove(stopped_);
  files.remove(up_);
  files.sync_dir(directory_);
  return true;
}

bool SelfUpdateGuard::take_pending(velmarch::FileLayer& files) const {
  if (!files.remove(pending_).ok()) return false;
  // Taken on disk before the kept build takes E's name: a start after a
  // power cut never finds the previous build named as the update.
  files.sync_dir(directory_);
  return true;
}

bool SelfUpdateGuard::put_back(velmarch::FileLayer& files, const std::string& record,
                               const std::string& not_back) const {
  files.remove(stopped_);
  files.remove(up_);
  if (!files.rename(kept_, executable_).ok()) {
    record_failure(files, not_back);
    return false;
  }
  files.sync_dir(directory_);
  record_failure(files, record);
  return true;
}

void SelfUpdateGuard::record_failure(velmarch::FileLayer& files, const std::string& text) const {
  if (!files.write_file(failed_partial_, text, 0644, false).ok() || !files.sync_file(failed_partial_).ok() ||
      !files.rename(failed_partial_, failed_).ok()) {
    files.remove(failed_partial_);
    return;
  }
  files.sync_dir(directory_);
}

void SelfUpdateGuard::withdraw() const {
  velmarch::FileLayer& files = velmarch::file_layer();
  files.remove(pending_);
  files.sync_dir(directory_);
}

std::optional<std::string> SelfUpdateGuard::pending() const {
  const velmarch::UniqueFd fd = velmarch::open_regular_for_reading(pending_);
  if (!fd || !watched(fd.get())) return std::nullopt;
  return velmarch::read_head(fd.get(), K_MAX_RECORD_BYTES);
}

bool SelfUpdateGuard::watched() const {
  const velmarch::UniqueFd fd = velmarch::open_regular_for_reading(pending_);
  return fd && watched(fd.get());
}

bool SelfUpdateGuard::watched(int marker) {
  // A lock this process gets is released when the descriptor closes.
  return ::flock(marker, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void SelfUpdateGuard::stand_down() const {
  if (::access(pending_.c_str(), F_OK) != 0) return;
  if (::access(up_.c_str(), F_OK) == 0) {
    commit();
  } else {
    velmarch::replace_file(stopped_, "stopped", velmarch::ReplaceOptions{true, false});
  }
}

std::string SelfUpdateGuard::last_failure() const { return read_record(failed_).value_or(""); }

}  // namespace rurarezivud
