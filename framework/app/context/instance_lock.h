// The single-instance lock of a framework application: an exclusive flock on
// "/tmp/<app name>[_<CONSOLE_APP_LOCK_SUFFIX>].lock", whose holder writes its
// "pid=", "path=" and "user=" lines into the file. A second start either
// refuses (warn), waits for the holder to end (wait) or ends it with SIGTERM
// and, after 3 s, SIGKILL (kill).
//
// The file lies in a directory everyone can write to, so it is opened without
// following a symbolic link and used only when it is a regular file of this
// process's user, and a pid read from it is signalled only when that process
// holds the lock on this very file and runs as the same user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/system/files.h"
#include "framework/system/result.h"
#include "logger/log_level.h"

namespace velmarch {

// Thrown by the early check when another instance holds the lock.
class AlreadyRunningError : public std::runtime_error {
 public:
  AlreadyRunningError(const std::string& app_name, const std::string& holder);

  // "\"<name>\" is already running", then "." for an empty holder text,
  // otherwise ":\n" and the holder text.
  static std::string build_message(const std::string& app_name, const std::string& holder);
};

enum class InstancePolicy : std::int32_t { warn = 0, wait = 1, kill = 2 };

// How long the kill policy waits after SIGTERM, and after SIGKILL in the
// early check; how often the lock is tried meanwhile.
inline constexpr std::chrono::seconds K_INSTANCE_KILL_GRACE{3};
inline constexpr std::chrono::milliseconds K_INSTANCE_LOCK_POLL{50};

namespace detail {

// "/tmp/" + the name with blanks and '/' written as '_' + "_" + the suffix
// when CONSOLE_APP_LOCK_SUFFIX is set and not empty + ".lock".
std::string make_lock_file_path(const std::string& app_name);

// Opens the lock file read-write and close-on-exec, creating it with mode
// 0666 (before the umask), without following a symbolic link; the file must be
// a regular file owned by the effective user. The descriptor, or why not: the
// system's text, "it is a symbolic link, which is not followed", "it is not
// a regular file", "it belongs to uid <uid>, not to this process's uid <uid>".
Result<UniqueFd> open_lock_file(const std::string& path);

// The file's content from its start, up to 64 KiB (read_head).
std::string read_lock_file(int fd);

// The holder's text when another process holds the lock; nothing when the
// lock is free or the file cannot be used.
std::optional<std::string> peek_existing_instance_holder(const std::string& app_name);

// The decimal number after the first "pid=" of a holder text (strtol; 0 or
// less when it does not parse); nothing when there is no "pid=".
std::optional<long> lock_holder_pid(const std::string& holder);

// True when the /proc/locks text shows an FLOCK held (not waited for) by
// `pid` on the file with this device and inode.
bool proc_locks_show_flock(std::istream& locks, pid_t pid, dev_t device, ino_t inode);

// The effective user id of `pid` from /proc/<pid>/status; nothing when it
// cannot be read.
std::optional<uid_t> process_effective_uid(pid_t pid);

// Empty when `pid` holds the lock on the file open as `fd` and runs as this
// process's effective user; otherwise why it must not be signalled.
std::string check_lock_holder(int fd, pid_t pid);

// Scans of the raw command line for "--instance-policy" values, exact and
// case-sensitive: wait, 1, kill or 2; resp. kill or 2. The value is the text
// after the first "=" of the argument, or else the next argument.
bool argv_requests_wait_or_kill_policy(int argc, char** argv);
bool argv_requests_kill_policy(int argc, char** argv);


// Unlinks the lock file when CONSOLE_APP_LOCK_SUFFIX is set and not empty.
void remove_lock_file_if_test_suffixed(const std::string& app_name);

}  // namespace detail

class InstanceLock;

namespace detail {

// The start-up check, before anything is logged: takes `lock` and keeps it.
// When another process holds it: throws AlreadyRunningError unless the raw
// command line asks for the wait or kill policy; under wait, blocks quietly
// until the lock is free; under kill, ends a verified holder as
// InstanceLock::kill_existing_and_wait does (its messages on standard error).
// A holder that cannot be verified is not signalled, and the start ends with
// AlreadyRunningError.
void take_instance_lock_before_logging_starts(InstanceLock& lock, int argc, char** argv);

}  // namespace detail

// The lock as the application shell holds it. Messages go to standard error
// with a line feed and to the reporter, when one is set.
class InstanceLock {
 public:
  using Reporter = std::function<void(LogLevel level, const std::string& message)>;
  // Polled while waiting; true ends the wait unsuccessfully.
  using StopCheck = std::function<bool()>;

  explicit InstanceLock(std::string app_name);
  // Closes the descriptor, which releases the lock.
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  void set_reporter(Reporter reporter);

  // One attempt without blocking: true when the lock is now held, with the
  // file holding this process's three lines. Otherwise the holder's text is
  // kept (holder()) and no descriptor remains.
  bool acquire();

  // Does nothing under warn; waits (wait) or ends the holder (kill). True
  // when the lock is held afterwards.
  bool apply_policy(InstancePolicy policy, const StopCheck& stop_requested);

  // Reports the holder, then tries the lock every 50 ms until it is free or
  // `stop_requested` answers true. True when the lock is held.
  bool wait(const StopCheck& stop_requested);

  // wait() without the report.
  bool wait_quietly(const StopCheck& stop_requested);

  // Signals the verified holder named by its "pid=" line with SIGTERM, tries
  // the lock for 3 s, then sends SIGKILL to the still verified holder and
  // waits. Refuses, reporting why, when the holder cannot be verified.
  bool kill_existing_and_wait(const StopCheck& stop_requested);

  // "\"<name>\" is already running" with the holder's text, at WARNING.
  void report_already_running() const;

  // Closes the descriptor; async-signal-safe.
  void release() noexcept;

  bool acquired() const noexcept { return acquired_; }
  const std::string& app_name() const noexcept { return app_name_; }
  const std::string& holder() const noexcept { return holder_; }
  int descriptor() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }

 private:
  // Opens the file into fd_, reporting a failure at ERROR.
  bool open_reporting();
  // Truncates the file and writes the three holder lines.
  void mark_acquired();
  void say(LogLevel level, const std::string& message) const;

  const std::string app_name_;
  const std::string path_;
  Reporter reporter_;
  int fd_ = -1;
  bool acquired_ = false;
  std::string holder_;
};

}  // namespace velmarch
