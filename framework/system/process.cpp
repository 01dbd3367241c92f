#include "framework/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/system/files.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

extern char** environ;

namespace velmarch {

namespace {

std::vector<char*> c_array(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child: reports errno on `report` (when >= 0) and exits.
[[noreturn]] void fail_in_child(int report) {
  const int err = errno;
  if (report >= 0) {
    while (::write(report, &err, sizeof(err)) < 0 && errno == EINTR) {
    }
  }
  ::_exit(K_CHILD_FAILURE_STATUS);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_in_child(const ChildLaunch& launch, char* const* argv, char* const* envp,
                                const sigset_t& empty_mask, pid_t parent) {
  restore_default_signals(empty_mask);
  // A parent that ended before the request was made is no longer the parent.
  if (launch.parent_death_signal != 0 &&
      (::prctl(PR_SET_PDEATHSIG, launch.parent_death_signal) != 0 || ::getppid() != parent)) {
    ::_exit(K_CHILD_FAILURE_STATUS);
  }

  // A descriptor that already is its target only loses its close-on-exec
  // mark. The streams are placed in order, so a source must not lie on the
  // target of an earlier stream.
  const int sources[] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    const int fd = sources[target];
    if (fd < 0) continue;
    if ((fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target)) < 0) ::_exit(K_CHILD_FAILURE_STATUS);
  }
  // The error report, when asked for, becomes descriptor 3 and closes on exec.
  int report = -1;
  if (launch.error_report_fd >= 3) {
    report = 3;
    if ((launch.error_report_fd != report && ::dup2(launch.error_report_fd, report) < 0) ||
        ::fcntl(report, F_SETFD, FD_CLOEXEC) < 0) {
      ::_exit(K_CHILD_FAILURE_STATUS);
    }
  }
  close_descriptors_from(report < 0 ? 3 : report + 1);
  if (launch.new_session) ::setsid();
  if (launch.new_session && launch.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) != 0) fail_in_child(report);
  if (!launch.working_dir.empty() && ::chdir(launch.working_dir.c_str()) != 0) fail_in_child(report);
  ::execve(launch.program.c_str(), argv, envp);
  fail_in_child(report);
}

// The child's own stack while it shares the parent's memory: exec_in_child
// and the calls it makes only.
constexpr std::size_t K_CHILD_STACK_SIZE = 256 * 1024;

struct ChildStart {
  const ChildLaunch* launch;
  char* const* argv;
  char* const* envp;
  const sigset_t* mask;
  pid_t parent;
};

int child_entry(void* arg) {
  const ChildStart* start = static_cast<const ChildStart*>(arg);
  exec_in_child(*start->launch, start->argv, start->envp, *start->mask, start->parent);
}

// Creates the child as vfork does: it runs in this process's memory, on a
// stack of its own, while the calling thread waits until it has executed
// its program or exited. Nothing of the parent is copied, so the cost does
// not grow with the parent's size and no page of it is left to copy on
// write. Every signal is blocked around the creation, so that no handler of
// the parent runs in the child before exec_in_child resets them.
pid_t clone_sharing_memory(ChildStart& start) {
  void* stack = ::mmap(nullptr, K_CHILD_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) return -errno;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + K_CHILD_STACK_SIZE,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, K_CHILD_STACK_SIZE);
  return pid < 0 ? -err : pid;
}

}  // namespace

void restore_default_signals(const sigset_t& mask) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

void close_descriptors_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) != 0) {
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
  }
}

std::optional<std::string> find_program(const std::string& name) {
  const auto runnable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional<std::string>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string dir(dirs.substr(start, end - start));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (runnable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (std::string_view d : drop) dropped = dropped || name == d;
    if (!dropped) out.emplace_back(entry);
  }
  return out;
}

pid_t spawn_child(const ChildLaunch& launch) {
  std::vector<char*> argv = c_array(launch.args);
  std::vector<char*> envp = c_array(launch.env);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  const pid_t parent = ::getpid();

  if (K_SPAWN_SHARES_MEMORY) {
    ChildStart start{&launch, argv.data(), envp.data(), &empty_mask, parent};
    return clone_sharing_memory(start);
  }
  const pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid == 0) exec_in_child(launch, argv.data(), envp.data(), empty_mask, parent);
  return pid;
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return decode_wait_status(status);
    if (errno != EINTR) return -1;
  }
}

bool child_exited(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r == pid) return true;
    if (errno != EINTR) return true;
  }
}

namespace {

using Clock = MonotonicClock;

Clock::time_point now() { return MonotonicClock::process().now(); }

constexpr std::size_t K_READ_CHUNK = 4096;
// How often an end is looked for where the kernel gives no process
// descriptor to wait on.
constexpr std::chrono::milliseconds K_END_CHECK{20};

// A descriptor that becomes readable when `pid` ends; empty where the kernel
// has none.
UniqueFd process_descriptor(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Waits for the child `pid` to end, without collecting it, until `deadline`
// (none: without a limit). True when it has ended.
bool wait_ended(pid_t pid, int pidfd, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return true;
  }
  while (!child_ended(pid)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now());
    if (left.count() <= 0) return false;
    if (pidfd < 0) {
      std::this_thread::sleep_for(std::min(left, K_END_CHECK));
      continue;
    }
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(left.count()));
  }
  return true;
}

// SIGKILL to the child and, when it leads one, to its group.
void kill_child(pid_t pid, bool group) {
  if (group) signal_group(pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The errno the child reported on `report`; 0 when it executed its program.
int read_report(int report) {
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(report, &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof(err)) ? err : 0;
}

// Appends what fits under the cap; true when anything was dropped.
bool append_capped(const char* data, std::size_t size, std::size_t cap, std::string& output) {
  const std::size_t room = cap - std::min(cap, output.size());
  output.append(data, std::min(size, room));
  return size > room;
}

// Appends and then drops from the front what is over the cap; true when
// anything was dropped.
bool append_keeping_last(const char* data, std::size_t size, std::size_t cap, std::string& output) {
  output.append(data, size);
  if (output.size() <= cap) return false;
  output.erase(0, output.size() - cap);
  return true;
}

// Writes all of `data` to `fd`, giving up at the first error.
void copy_out(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads the child's output from `out` (non-blocking) as `options` say;
// false when the child was killed here.
bool read_output(pid_t pid, bool group, int out, int pidfd, std::optional<Clock::time_point> deadline,
                 const RunOptions& options, RunResult& result) {
  char chunk[K_READ_CHUNK];
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now());
      if (left.count() <= 0) {
        result.timed_out = true;
        kill_child(pid, group);
        return false;
      }
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {out, POLLIN, 0};
    pollfd* hangup = nullptr;
    if (options.hangup_fd >= 0) {
      hangup = &fds[count];
      fds[count++] = {options.hangup_fd, POLLRDHUP, 0};
    }
    if (options.end_with_child && pidfd >= 0) {
      fds[count++] = {pidfd, POLLIN, 0};
    } else if (options.end_with_child && (timeout_ms < 0 || timeout_ms > K_END_CHECK.count())) {
      timeout_ms = static_cast<int>(K_END_CHECK.count());
    }
    if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) return true;
    if (hangup != nullptr && (hangup->revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      result.hung_up = true;
      kill_child(pid, group);
      return false;
    }
    const ssize_t n = ::read(out, chunk, sizeof(chunk));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n > 0 && options.copy_fd >= 0) copy_out(options.copy_fd, chunk, static_cast<std::size_t>(n));
    const auto append = options.keep_last ? append_keeping_last : append_capped;
    if (n > 0 && append(chunk, static_cast<std::size_t>(n), options.output_cap, result.output)) {
      result.truncated = true;
      if (options.kill_at_cap) {
        kill_child(pid, group);
        return false;
      }
    }
    if (n < 0 && options.end_with_child && child_ended(pid)) return true;
  }
}

}  // namespace

ChildLaunch shell_launch(const std::string& command) {
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"sh", "-c", command};
  launch.env = environment_without({});
  return launch;
}

std::string group_guard_command(const std::string& command, std::optional<std::chrono::seconds> grace) {
  // The guard ignores the TERM it sends its group; the timer shares the
  // group, so the last kill ends it too.
  const std::string on_term =
      grace ? "trap \"\" TERM; kill -TERM 0; (sleep " + std::to_string(grace->count()) +
                  "; kill -KILL 0) & wait $child; kill -KILL 0"
            : "kill -KILL 0";
  // An asynchronous list reads /dev/null unless given another descriptor,
  // and a closed standard input cannot be duplicated.
  return "trap '" + on_term + "' TERM; [ -e /dev/fd/0 ] || exec </dev/null; exec 3<&0; " + command +
         " <&3 3<&- & child=$!; wait $child";
}

bool child_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

bool signal_group(pid_t group, int sig) { return group > 0 && ::kill(-group, sig) == 0; }

int end_child(pid_t pid, int first, std::chrono::milliseconds grace, bool whole_group) {
  if (!whole_group || !signal_group(pid, first)) ::kill(pid, first);
  const UniqueFd pidfd = process_descriptor(pid);
  const bool ended = wait_ended(pid, pidfd.get(), now() + grace);
  // The uncollected child keeps its group's id, so this reaches no other process.
  if (whole_group) signal_group(pid, SIGKILL);
  if (!ended) ::kill(pid, SIGKILL);
  return wait_child(pid);
}

void ChildGroups::kill_running() { end(false); }

void ChildGroups::abort_all() { end(true); }

void ChildGroups::end(bool abort) {
  platform::MutexLock lock(mutex_);
  aborted_ = aborted_ || abort;
  for (const pid_t pid : running_) kill_child(pid, true);
}

void ChildGroups::abort_all(std::chrono::milliseconds grace) {
  platform::MutexLock lock(mutex_);
  aborted_ = true;
  for (const pid_t pid : running_) {
    if (!signal_group(pid, SIGTERM)) ::kill(pid, SIGTERM);
  }
  left_.wait_for(lock, grace, [&]() REQUIRES(mutex_) { return running_.empty(); });
  for (const pid_t pid : running_) kill_child(pid, true);
}

bool ChildGroups::aborted() const {
  platform::MutexLock lock(mutex_);
  return aborted_;
}

pid_t ChildGroups::start(const ChildLaunch& launch) {
  platform::MutexLock lock(mutex_);
  // A child started only to be killed could still act before the signal
  // reached it (a curl could reach the registry).
  if (aborted_) return -ECANCELED;
  const pid_t pid = spawn_child(launch);
  if (pid <= 0) return pid;
  running_.insert(pid);
  return pid;
}

void ChildGroups::leave(pid_t pid) {
  platform::MutexLock lock(mutex_);
  running_.erase(pid);
  left_.notify_all();
}

RunResult run(const ChildLaunch& launch, const RunOptions& options) {
  RunResult result;
  const bool capturing = options.capture_output || options.capture_error;
  int out_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  if ((capturing && ::pipe2(out_pipe, O_CLOEXEC) != 0) || ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    result.failure = RunResult::Failure::kPipe;
    result.error = errno;
    if (out_pipe[0] >= 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
    }
    return result;
  }
  const UniqueFd out(out_pipe[0]);
  const UniqueFd report(report_pipe[0]);
  ChildLaunch child = launch;
  if (options.capture_output) child.stdout_fd = out_pipe[1];
  if (options.capture_error) child.stderr_fd = out_pipe[1];
  child.error_report_fd = report_pipe[1];
  // This thread waits for the child, so the child ends only with it.
  child.parent_death_signal = options.parent_death_signal;
  const pid_t pid = options.groups != nullptr ? options.groups->start(child) : spawn_child(child);
  if (capturing) ::close(out_pipe[1]);
  ::close(report_pipe[1]);
  if (pid < 0) {
    result.failure = RunResult::Failure::kFork;
    result.error = -pid;
    return result;
  }

  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = now() + *options.time_limit;
  if (const int err = read_report(report.get()); err != 0) {
    result.failure = RunResult::Failure::kExec;
    result.error = err;
  }
  const UniqueFd pidfd = process_descriptor(pid);
  bool running = true;
  if (capturing) {
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    running = read_output(pid, launch.new_session, out.get(), pidfd.get(), deadline, options, result);
  }
  if (running && !wait_ended(pid, pidfd.get(), deadline)) {
    result.timed_out = true;
    kill_child(pid, launch.new_session);
  }
  wait_ended(pid, pidfd.get(), std::nullopt);
  if (options.kill_group_at_end && launch.new_session) signal_group(pid, SIGKILL);
  if (options.groups != nullptr) options.groups->leave(pid);

  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (waited == pid && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace velmarch
