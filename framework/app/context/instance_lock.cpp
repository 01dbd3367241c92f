#include "framework/app/context/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app/context/process_identity.h"
#include "framework/system/errno_text.h"
#include "framework/system/files.h"
#include "platform/monotonic_clock.h"

namespace velmarch {

namespace {

constexpr mode_t K_LOCK_FILE_MODE = 0666;
// The most of a lock file read: its holder text is a line of a few dozen
// bytes.
constexpr std::size_t K_MAX_LOCK_FILE_BYTES = 64 * 1024;
constexpr std::size_t K_MAX_PROC_STATUS_BYTES = 64 * 1024;
// /proc/locks has a line of some 60 bytes for each lock of the system.
constexpr std::size_t K_MAX_PROC_LOCKS_BYTES = 16 * 1024 * 1024;
constexpr const char* K_LOCK_SUFFIX_VARIABLE = "CONSOLE_APP_LOCK_SUFFIX";

std::string lock_suffix() {
  const char* suffix = std::getenv(K_LOCK_SUFFIX_VARIABLE);
  return suffix != nullptr ? suffix : "";
}

// Tries the lock every K_INSTANCE_LOCK_POLL until it is taken (true) or
// `stop_requested` answers true. A blocking flock would be restarted by the C
// library after a handled stop signal and so never notice it.
bool poll_for_lock(int fd, const InstanceLock::StopCheck& stop_requested) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (stop_requested && stop_requested()) return false;
    std::this_thread::sleep_for(K_INSTANCE_LOCK_POLL);
  }
}

// Polls `done` every K_INSTANCE_LOCK_POLL until it holds or `timeout` passed.
bool poll_until(const std::function<bool()>& done, velmarch::MonotonicClock::duration timeout) {
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::process();
  const auto deadline = clock.now() + timeout;
  for (;;) {
    if (done()) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep_for(K_INSTANCE_LOCK_POLL);
  }
}

// Opens the lock file at `path` and checks `pid` against it (check_lock_holder).
std::string check_lock_holder_at(const std::string& path, pid_t pid) {
  const Result<UniqueFd> fd = detail::open_lock_file(path);
  if (!fd.ok()) return "the lock file cannot be used: " + fd.status().text();
  return detail::check_lock_holder(fd->get(), pid);
}

}  // namespace

AlreadyRunningError::AlreadyRunningError(const std::string& app_name, const std::string& holder)
    : std::runtime_error(build_message(app_name, holder)) {}

std::string AlreadyRunningError::build_message(const std::string& app_name, const std::string& holder) {
  std::string message = "\"" + app_name + "\" is already running";
  message += holder.empty() ? "." : ":\n" + holder;
  return message;
}

namespace detail {

std::string make_lock_file_path(const std::string& app_name) {
  std::string name = app_name;
  for (char& c : name) {
    if (c == ' ' || c == '/') c = '_';
  }
  const std::string suffix = lock_suffix();
  if (!suffix.empty()) name += "_" + suffix;
  return "/tmp/" + name + ".lock";
}

Result<UniqueFd> open_lock_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, K_LOCK_FILE_MODE));
  if (!fd) {
    const int saved = errno;
    if (saved == ELOOP) return Status::invalid("it is a symbolic link, which is not followed");
    return Status::from_errno(saved);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Status::invalid("it is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Status::invalid("it belongs to uid " + std::to_string(st.st_uid) + ", not to this process's uid " +
                           std::to_string(::geteuid()));
  }
  return fd;
}

std::string read_lock_file(int fd) { return read_head(fd, K_MAX_LOCK_FILE_BYTES); }

std::optional<std::string> peek_existing_instance_holder(const std::string& app_name) {
  const Result<UniqueFd> fd = open_lock_file(make_lock_file_path(app_name));
  if (!fd.ok()) return std::nullopt;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd->get(), LOCK_UN);
    return std::nullopt;
  }
  return read_lock_file(fd->get());
}

std::optional<long> lock_holder_pid(const std::string& holder) {
  const std::size_t at = holder.find("pid=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(holder.c_str() + at + 4, nullptr, 10);
}

bool proc_locks_show_flock(std::istream& locks, pid_t pid, dev_t device, ino_t inode) {
  std::string line;
  while (std::getline(locks, line)) {
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
    // a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, owner, file;
    if (!(fields >> ordinal >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> owner >> file)) continue;
    if (std::strtol(owner.c_str(), nullptr, 10) != pid) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long file_inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &file_inode) != 3) continue;
    if (major_number == major(device) && minor_number == minor(device) && file_inode == inode) return true;
  }
  return false;
}

std::optional<uid_t> process_effective_uid(pid_t pid) {
  std::istringstream status(
      read_file("/proc/" + std::to_string(pid) + "/status", K_MAX_PROC_STATUS_BYTES).value_or(""));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string check_lock_holder(int fd, pid_t pid) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "the lock file cannot be examined: " + errno_text(errno);
  const Result<std::string> locks_text = read_file("/proc/locks", K_MAX_PROC_LOCKS_BYTES);
  if (!locks_text) return "/proc/locks cannot be read";
  std::istringstream locks(*locks_text);
  if (!proc_locks_show_flock(locks, pid, st.st_dev, st.st_ino)) {
    return "pid " + std::to_string(pid) + " holds no lock on this lock file";
  }
  const std::optional<uid_t> uid = process_effective_uid(pid);
  if (!uid) return "pid " + std::to_string(pid) + " cannot be examined";
  if (*uid != ::geteuid()) {
    return "pid " + std::to_string(pid) + " runs as uid " + std::to_string(*uid) + ", not as this process's uid " +
           std::to_string(::geteuid());
  }
  return {};
}

namespace {

bool argv_requests_policy_value(int argc, char** argv, std::initializer_list<const char*> values) {
  if (argv == nullptr) return false;
  static constexpr std::string_view K_OPTION = "--instance-policy";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg.substr(0, K_OPTION.size()) != K_OPTION) continue;
    std::string_view value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc && argv[i + 1] != nullptr) {
      value = argv[i + 1];
    }
    for (const char* wanted : values) {
      if (value == wanted) return true;
    }
  }
  return false;
}

}  // namespace

bool argv_requests_wait_or_kill_policy(int argc, char** argv) {
  return argv_requests_policy_value(argc, argv, {"wait", "1", "kill", "2"});
}

bool argv_requests_kill_policy(int argc, char** argv) {
  return argv_requests_policy_value(argc, argv, {"kill", "2"});
}

void take_instance_lock_before_logging_starts(InstanceLock& lock, int argc, char** argv) {
  if (lock.acquire()) return;
  if (!argv_requests_wait_or_kill_policy(argc, argv)) throw AlreadyRunningError(lock.app_name(), lock.holder());
  const bool held = argv_requests_kill_policy(argc, argv) ? lock.kill_existing_and_wait(nullptr)
                                                          : lock.wait_quietly(nullptr);
  if (!held) throw AlreadyRunningError(lock.app_name(), lock.holder());
}

void remove_lock_file_if_test_suffixed(const std::string& app_name) {
  if (!lock_suffix().empty()) ::unlink(make_lock_file_path(app_name).c_str());
}

}  // namespace detail

InstanceLock::InstanceLock(std::string app_name)
    : app_name_(std::move(app_name)), path_(detail::make_lock_file_path(app_name_)) {}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::set_reporter(Reporter reporter) { reporter_ = std::move(reporter); }

void InstanceLock::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void InstanceLock::say(LogLevel level, const std::string& message) const {
  std::cerr << message << "\n" << std::flush;
  if (reporter_) reporter_(level, message);
}

bool InstanceLock::open_reporting() {
  release();
  Result<UniqueFd> opened = detail::open_lock_file(path_);
  if (!opened.ok()) {
    say(LogLevel::ERROR, "Failed to open lock file " + path_ + ": " + opened.status().text());
    return false;
  }
  fd_ = opened->release();
  return true;
}

bool InstanceLock::acquire() {
  if (acquired_) return true;
  if (!open_reporting()) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    mark_acquired();
    return true;
  }
  holder_ = detail::read_lock_file(fd_);
  release();
  return false;
}

void InstanceLock::mark_acquired() {
  const std::string content = "pid=" + std::to_string(::getpid()) + "\npath=" + detail::get_executable_path() +
                              "\nuser=" + detail::get_username() + "\n";
  if (::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd_, content.data(), content.size());
  }
  acquired_ = true;
  holder_.clear();
}

bool InstanceLock::apply_policy(InstancePolicy policy, const StopCheck& stop_requested) {
  switch (policy) {
    case InstancePolicy::wait:
      return wait(stop_requested);
    case InstancePolicy::kill:
      return kill_existing_and_wait(stop_requested);
    case InstancePolicy::warn:
      break;
  }
  return acquired_;
}

bool InstanceLock::wait(const StopCheck& stop_requested) {
  if (acquired_) return true;
  say(LogLevel::WARNING, AlreadyRunningError::build_message(app_name_, holder_) + "\nWaiting for it to exit...");
  return wait_quietly(stop_requested);
}

bool InstanceLock::wait_quietly(const StopCheck& stop_requested) {
  if (acquired_) return true;
  if (!open_reporting()) return false;
  if (!poll_for_lock(fd_, stop_requested)) {
    release();
    return false;
  }
  mark_acquired();
  return true;
}

bool InstanceLock::kill_existing_and_wait(const StopCheck& stop_requested) {
  if (acquired_) return true;
  const std::optional<long> pid = detail::lock_holder_pid(holder_);
  if (!pid) {
    say(LogLevel::ERROR,
        "--instance-policy=kill: couldn't find a pid= line in the current holder's info, not killing anything:\n" +
            holder_);
    return false;
  }
  if (*pid <= 0) {
    say(LogLevel::ERROR,
        "--instance-policy=kill: couldn't parse a pid from the current holder's info, not killing anything:\n" +
            holder_);
    return false;
  }
  const pid_t target = static_cast<pid_t>(*pid);
  const auto refuse = [&](const std::string& reason) {
    say(LogLevel::ERROR, "--instance-policy=kill: not signalling pid " + std::to_string(target) + " (" + reason +
                             "), not killing anything:\n" + holder_);
    return false;
  };
  if (std::string reason = check_lock_holder_at(path_, target); !reason.empty()) return refuse(reason);
  say(LogLevel::WARNING, "--instance-policy=kill: terminating pid " + std::to_string(target) + " (was holding \"" +
                             app_name_ + "\"'s lock)");
  ::kill(target, SIGTERM);
  const bool ended = poll_until(
      [&] { return acquire() || (stop_requested && stop_requested()); }, K_INSTANCE_KILL_GRACE);
  if (acquired_) return true;
  if (ended) return false;  // a stop was requested
  say(LogLevel::WARNING, "--instance-policy=kill: pid " + std::to_string(target) + " didn't exit within " +
                             std::to_string(K_INSTANCE_KILL_GRACE.count()) + "s of SIGTERM, sending SIGKILL");
  if (std::string reason = check_lock_holder_at(path_, target); !reason.empty()) return refuse(reason);
  ::kill(target, SIGKILL);
  return wait(stop_requested);
}

void InstanceLock::report_already_running() const {
  say(LogLevel::WARNING, AlreadyRunningError::build_message(app_name_, holder_));
}

}  // namespace velmarch
