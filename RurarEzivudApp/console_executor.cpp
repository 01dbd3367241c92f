#include "RurarEzivudApp/console_executor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace rurarezivud {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds K_POLL_PAUSE{20};
constexpr std::size_t K_READ_CHUNK = 4096;
constexpr int K_EXEC_FAILED_STATUS = 127;

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// Everything the child needs, built before the fork so that the child makes
// only async-signal-safe calls.
struct ChildLaunch {
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::vector<char*> argv;
  sigset_t empty_mask;
};

void prepare(const std::string& command, ChildLaunch& launch) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) launch.env_storage.emplace_back(*e);
  for (std::string& entry : launch.env_storage) launch.envp.push_back(entry.data());
  launch.envp.push_back(nullptr);
  launch.argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
  sigemptyset(&launch.empty_mask);
}

[[noreturn]] void run_child(const ChildLaunch& launch, int null_input, int write_end) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &launch.empty_mask, nullptr);
  // A descriptor that already is its target only loses its close-on-exec
  // mark. /dev/null is opened before the pipe, so no source lies on a
  // target that an earlier step fills.
  const auto place = [](int fd, int target) {
    return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
  };
  if (place(null_input, STDIN_FILENO) < 0 || place(write_end, STDOUT_FILENO) < 0 ||
      place(write_end, STDERR_FILENO) < 0) {
    ::_exit(K_EXEC_FAILED_STATUS);
  }
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  ::setsid();
  ::execve("/bin/sh", launch.argv.data(), launch.envp.data());
  ::_exit(K_EXEC_FAILED_STATUS);
}

// Appends what fits under the cap; notes when anything was dropped.
void append_capped(const char* data, std::size_t size, std::string& output, bool& truncated) {
  const std::size_t room = output.size() < ConsoleExecutor::K_OUTPUT_CAP ? ConsoleExecutor::K_OUTPUT_CAP - output.size() : 0;
  output.append(data, std::min(size, room));
  if (size > room) truncated = true;
}

// Reads what the pipe holds now, until it is empty or closed.
void drain_remaining(int read_end, std::string& output, bool& truncated) {
  char buf[K_READ_CHUNK];
  for (;;) {
    ssize_t n = ::read(read_end, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return;
    append_capped(buf, static_cast<std::size_t>(n), output, truncated);
  }
}

void append_truncation_note(std::string& output, bool truncated) {
  if (truncated) output += ConsoleExecutor::K_TRUNCATION_NOTE;
}

// Waits for `pid` without a limit, retrying on EINTR; the raw status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// True when `pid` has ended; its raw status in `status`.
bool reaped_now(pid_t pid, int& status) {
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r == pid;
}

ConsoleExecResult wait_for_child(pid_t pid, int read_end, int timeout_seconds) {
  ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
  ConsoleExecResult result;
  bool truncated = false;
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  // The child may not have formed its group yet when the time-out is tiny.
  const auto kill_group = [&] {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    status = reap(pid);
  };

  char buf[K_READ_CHUNK];
  for (;;) {
    ssize_t n = ::read(read_end, buf, sizeof(buf));
    if (n > 0) {
      append_capped(buf, static_cast<std::size_t>(n), result.output, truncated);
      // A command that never stops writing still ends at the deadline.
      if (Clock::now() >= deadline) {
        kill_group();
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // The output is closed; the command may still run.
      for (;;) {
        if (reaped_now(pid, status)) break;
        if (Clock::now() >= deadline) {
          kill_group();
          break;
        }
        std::this_thread::sleep_for(K_POLL_PAUSE);
      }
      break;
    }
    if (reaped_now(pid, status)) {
      drain_remaining(read_end, result.output, truncated);
      break;
    }
    if (Clock::now() >= deadline) {
      kill_group();
      break;
    }
    pollfd p{read_end, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(K_POLL_PAUSE.count()));
  }
  ::close(read_end);
  append_truncation_note(result.output, truncated);
  result.exit_code = !result.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

ConsoleExecResult ConsoleExecutor::exec(const std::string& command, int timeout_seconds) {
  ChildLaunch launch;
  prepare(command, launch);

  int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) return {-1, "open(/dev/null) failed: " + system_text(errno), false};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int error_number = errno;
    ::close(null_input);
    return {-1, "pipe() failed: " + system_text(error_number), false};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int error_number = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(null_input);
    return {-1, "fork() failed: " + system_text(error_number), false};
  }
  if (pid == 0) run_child(launch, null_input, fds[1]);
  ::close(fds[1]);
  ::close(null_input);
  return wait_for_child(pid, fds[0], timeout_seconds);
}

}  // namespace rurarezivud
