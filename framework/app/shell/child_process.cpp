#include "framework/app/shell/child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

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
                                const sigset_t& empty_mask) {
  restore_default_signals(empty_mask);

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
  if (!launch.working_dir.empty() && ::chdir(launch.working_dir.c_str()) != 0) fail_in_child(report);
  ::execve(launch.program.c_str(), argv, envp);
  fail_in_child(report);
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

  pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid == 0) exec_in_child(launch, argv.data(), envp.data(), empty_mask);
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

void terminate_child(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      wait_child(pid);
      return;
    }
    if (child_exited(pid)) return;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace velmarch
