// Xvnc (TigerVNC) as the VNC server of the terminal, VNC relay, tunnel and
// browser tests: without authentication on 127.0.0.1 at a free port, on the
// first display whose lock file is not taken, with a small screen.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/test_process.h"

namespace test_support {

class XvncServer {
 public:
  static constexpr int K_WIDTH = 320;
  static constexpr int K_HEIGHT = 240;

  // Starts it and waits until it accepts connections; ready() tells.
  XvncServer() {
    for (int display = 20; display < 100 && !ready_; ++display) {
      if (::access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) continue;
      port_ = free_port();
      process_ = std::make_unique<TestProcess>(
          "/usr/bin/Xvnc",
          std::vector<std::string>{":" + std::to_string(display), "-rfbport", std::to_string(port_), "-SecurityTypes",
                                   "None", "-localhost", "-nolisten", "tcp", "-retro", "-geometry",
                                   std::to_string(K_WIDTH) + "x" + std::to_string(K_HEIGHT), "-depth", "24"},
          ProcessOptions{.error = ErrorStream::kWithOutput});
      eventually([&] { return accepts_connections(port_) || process_gone(process_->pid()); });
      ready_ = accepts_connections(port_);
    }
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_ ? process_->out() : std::string(); }
  void stop() {
    process_->signal(SIGTERM);
    process_->wait_exit();
  }

 private:
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<TestProcess> process_;
};

}  // namespace test_support
