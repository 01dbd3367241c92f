// Helpers of the application process tests: the fixture application started
// as a real child process (its standard output and error collected), a bus
// node of the test process on the fixtures' multicast group, file reading and
// polling with deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/support/eventually.h"
#include "tests/support/record_test_support.h"

namespace app_test {

using Clock = std::chrono::steady_clock;

// How long a wait for something that should happen lasts. A fixture start
// claims bus addresses in real probe windows; under the sanitizers on a
// loaded two-core machine one start can take many seconds. Only a failing
// test ever waits this long.
inline constexpr std::chrono::milliseconds K_PATIENCE = std::chrono::seconds(60);

// The fixture executables, built in the test tree.
inline std::string fixture_path(const std::string& name) {
  const char* dir = std::getenv("VM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tests/fixtures/" + name;
}

// The directory of a fixture's records, config.json and app.log.
inline std::string fixture_records_dir(const std::string& name) { return "/usr/local/daemon/" + name + "/" + name; }
inline std::string fixture_log_path(const std::string& name) { return "/usr/local/daemon/" + name + "/app.log"; }

using velmarch::testing::read_text;
using velmarch::testing::split_lines;
using velmarch::testing::write_text;

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using test_support::eventually;

// Until `path` holds `needle` (`times` times).
inline bool file_gets(const std::string& path, const std::string& needle, std::size_t times = 1,
                      std::chrono::milliseconds limit = K_PATIENCE) {
  return eventually([&] { return count_of(read_text(path), needle) >= times; }, limit);
}

// The full path of an executable to run, in place of a fixture's name.
struct ProgramPath {
  std::string path;
};

// Where a FixtureProcess runs: in this process's group, or in a group of its
// own (a job of a shell's terminal), which a signal to the group reaches as
// the terminal's Ctrl-C does.
enum class ProcessGroup { kShared, kOwn };

// A fixture (or any program) run as a child process. The destructor kills
// and reaps one still running.
class FixtureProcess {
 public:
  FixtureProcess(const std::string& name, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {})
      : FixtureProcess(ProgramPath{fixture_path(name)}, args, env) {}

  FixtureProcess(const ProgramPath& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, ProcessGroup group = ProcessGroup::kShared) {
    std::vector<std::string> argv{program.path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (env.count(key) == 0) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    started_at_ = Clock::now();
    pid_ = ::fork();
    // Both sides form the group, so that it exists whichever runs first.
    if (pid_ >= 0 && group == ProcessGroup::kOwn) ::setpgid(pid_, pid_);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }

  ~FixtureProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started_at() const { return started_at_; }

  // The exit code, 128 + N when signal N ended it; nothing when it is still
  // running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = K_PATIENCE) {
    if (exit_status_) return exit_status_;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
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

  std::string out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  bool err_gets(const std::string& needle, std::chrono::milliseconds limit = K_PATIENCE) const {
    return eventually([&] { return err().find(needle) != std::string::npos; }, limit);
  }

 private:
  void collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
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
      }
    }
  }

  pid_t pid_ = -1;
  Clock::time_point started_at_;
  std::optional<int> exit_status_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards out_ and err_
  std::string out_;
  std::string err_;
};

// The test process's own node on the fixtures' bus (their default group and
// port) at address 900, and one client of it for requests and events. The
// node is built once, in the test support library.
class BusProbe {
 public:
  BusProbe();
  ~BusProbe();

  BusProbe(const BusProbe&) = delete;
  BusProbe& operator=(const BusProbe&) = delete;

  bool open() const { return open_; }
  velmarch::bus::LocalClient& client() { return *client_; }

  // The reply of `address` to `topic`; nothing after `timeout`.
  std::optional<std::vector<std::uint8_t>> request(std::uint32_t address, const std::string& topic,
                                                   const std::vector<std::uint8_t>& body,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return client_->request_to(address, topic, body, timeout);
  }

  // Repeats `request` until a reply comes (the fixture may still be starting).
  std::optional<std::vector<std::uint8_t>> request_when_up(std::uint32_t address, const std::string& topic,
                                                           const std::vector<std::uint8_t>& body,
                                                           std::chrono::milliseconds limit = K_PATIENCE) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto reply = request(address, topic, body, std::chrono::milliseconds(50))) return reply;
    }
    return std::nullopt;
  }

 private:
  proto::interface::MulticastUdpInterface multicast_;
  std::unique_ptr<velmarch::bus::IHub> hub_;
  bool open_ = false;
  std::shared_ptr<velmarch::bus::LocalClient> client_;
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace app_test
