// A program run by a test as a child process, with what it writes gathered
// while it runs: the fixture applications, the Python and Node peers, Xvnc,
// the bus peers. The destructor kills (SIGKILL) and reaps one still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace test_support {

// Where the process runs: in this process's group, or in a group of its own
// (a job of a shell's terminal), which a signal to the group reaches as the
// terminal's Ctrl-C does.
enum class ProcessGroup { kShared, kOwn };

// Where its standard error goes: to this process's standard error (into the
// test's log), gathered apart from its output, or into its output in the
// order written.
enum class ErrorStream { kInherited, kCaptured, kWithOutput };

struct ProcessOptions {
  std::map<std::string, std::string> env{};  // set in, or replacing, this process's environment
  ProcessGroup group = ProcessGroup::kShared;
  ErrorStream error = ErrorStream::kInherited;
};

// True when `pid` no longer exists or is a zombie.
inline bool process_gone(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(buffer, static_cast<std::size_t>(n));
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

class TestProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `argv[0]` (a path; no search of PATH) with `argv`. started() tells
  // whether it could be started.
  explicit TestProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    if (argv.empty()) return;
    // Everything the child needs is made before fork: other threads may hold
    // the allocator's lock.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (options.env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (const auto& [key, value] : options.env) environment.push_back(key + "=" + value);
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (options.error == ErrorStream::kCaptured && ::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    started_at_ = Clock::now();
    pid_ = ::fork();
    // Both sides form the group, so that it exists whichever runs first.
    if (pid_ >= 0 && options.group == ProcessGroup::kOwn) ::setpgid(pid_, pid_);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (options.error == ErrorStream::kCaptured) ::dup2(err[1], STDERR_FILENO);
      if (options.error == ErrorStream::kWithOutput) ::dup2(out[1], STDERR_FILENO);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      if (err[0] >= 0) ::close(err[0]);
      return;
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }

  // Runs `program` with `args` after it.
  TestProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {})
      : TestProcess(with_program(program, args), options) {}

  ~TestProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  Clock::time_point started_at() const { return started_at_; }

  // The exit code, 128 + N when signal N ended it; nothing when it is still
  // running after `limit` (or was never started).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = K_PATIENCE) {
    if (exit_status_ || pid_ <= 0) return exit_status_;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    if (exit_status_ && reader_.joinable()) reader_.join();
    return exit_status_;
  }
  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

  // Nothing when no process was started: kill(-1) would signal every process.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // To its whole group: only for one started with ProcessGroup::kOwn.
  void signal_group(int sig) const {
    if (pid_ > 0) ::kill(-pid_, sig);
  }

  // Its standard output so far (with its error under kWithOutput), and its
  // gathered standard error.
  std::string out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  // Until its output (error) holds `needle`; false when `limit` passed or
  // the streams closed first.
  bool out_gets(const std::string& needle, std::chrono::milliseconds limit = K_PATIENCE) const {
    return wait_for_text(out_, needle, limit);
  }
  bool err_gets(const std::string& needle, std::chrono::milliseconds limit = K_PATIENCE) const {
    return wait_for_text(err_, needle, limit);
  }

  // The next line of its output not read yet, without its line feed; empty
  // at the end of its output or when none has come within `limit`.
  std::string read_line(std::chrono::milliseconds limit = K_PATIENCE) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return out_.find('\n', read_at_) != std::string::npos || closed_; });
    const std::size_t end = out_.find('\n', read_at_);
    if (end == std::string::npos) return {};
    std::string line = out_.substr(read_at_, end - read_at_);
    read_at_ = end + 1;
    return line;
  }

 private:
  static std::vector<std::string> with_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  bool wait_for_text(const std::string& text, const std::string& needle, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return text.find(needle) != std::string::npos || closed_; });
    return text.find(needle) != std::string::npos;
  }

  void collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = err_fd >= 0 ? 2 : 1;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (pollfd& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(p.fd, buffer, sizeof(buffer));
        if (n <= 0) {
          ::close(p.fd);
          p.fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        (p.fd == out_fd ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  Clock::time_point started_at_;
  std::optional<int> exit_status_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards out_, err_, read_at_ and closed_
  mutable std::condition_variable changed_;  // signalled when they change
  std::string out_;
  std::string err_;
  std::size_t read_at_ = 0;  // where read_line goes on in out_
  bool closed_ = false;      // both streams have ended
};

}  // namespace test_support
