// Real peers of the terminal and VNC tests run as child processes: a program
// with its standard output and error gathered while it runs, and Xvnc on a
// free display and port of the test's network namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/system/process.h"
#include "tests/support/eventually.h"

namespace console_test {

using Clock = std::chrono::steady_clock;

// How long a wait for something that must happen lasts.
inline constexpr std::chrono::milliseconds K_PATIENCE = std::chrono::seconds(60);

using test_support::eventually;

// True when `pid` no longer exists or is a zombie.
inline bool process_gone(pid_t pid) {
  std::string stat;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (n <= 0) return true;
  stat.assign(buffer, static_cast<std::size_t>(n));
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// A program whose standard output and error are gathered together. The
// destructor kills and reaps it when it still runs.
class PeerProcess {
 public:
  PeerProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    velmarch::ChildLaunch launch;
    launch.program = program;
    launch.args = {program};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = velmarch::environment_without({});
    launch.stdout_fd = out[1];
    launch.stderr_fd = out[1];
    pid_ = velmarch::spawn_child(launch);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~PeerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  bool output_gets(const std::string& needle, std::chrono::milliseconds limit = K_PATIENCE) const {
    return eventually([&] { return output().find(needle) != std::string::npos; }, limit);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status as velmarch::wait_child reports it; nothing while it
  // runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = K_PATIENCE) {
    if (status_) return status_;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = velmarch::decode_wait_status(status);
          return true;
        },
        limit);
    if (status_ && reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards output_
  std::string output_;
};

// A TCP port of 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Xvnc (TigerVNC) without authentication on 127.0.0.1 at a free port, on
// the first display whose lock file is not taken, with a small screen.
class XvncServer {
 public:
  static constexpr int K_WIDTH = 320;
  static constexpr int K_HEIGHT = 240;

  // Starts it and waits until it accepts connections; ready() tells.
  XvncServer() {
    for (int display = 20; display < 100 && !ready_; ++display) {
      if (::access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) continue;
      port_ = free_port();
      process_ = std::make_unique<PeerProcess>(
          "/usr/bin/Xvnc",
          std::vector<std::string>{":" + std::to_string(display), "-rfbport", std::to_string(port_), "-SecurityTypes",
                                   "None", "-localhost", "-nolisten", "tcp", "-retro", "-geometry",
                                   std::to_string(K_WIDTH) + "x" + std::to_string(K_HEIGHT), "-depth", "24"});
      eventually([&] { return accepts_connections(port_) || process_gone(process_->pid()); });
      ready_ = accepts_connections(port_);
    }
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_ ? process_->output() : std::string(); }
  void stop() {
    process_->signal(SIGTERM);
    process_->wait_exit();
  }

 private:
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace console_test
