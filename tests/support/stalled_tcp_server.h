// A TCP server on 127.0.0.1 that never reads: it listens with a small
// receive buffer and takes no connection off its queue, so what a peer sends
// soon fills what the kernel holds for it and the peer's writes stall.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "tests/support/loopback.h"

namespace test_support {

class StalledTcpServer {
 public:
  StalledTcpServer() : listener_(listen_loopback(8, port_, 4096)) {}
  ~StalledTcpServer() { ::close(listener_); }

  StalledTcpServer(const StalledTcpServer&) = delete;
  StalledTcpServer& operator=(const StalledTcpServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
};

}  // namespace test_support
