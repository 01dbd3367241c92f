// A TCP client transport for tests: connects to a TcpServerInterface (the
// gateway's TCP side) on the loopback address, sends each frame in one piece
// and hands every whole frame it receives to the receive callbacks, on its
// reader thread. The system itself only listens; this is its peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/interface/interface.h"

namespace velmarch::bus::testing {

class TcpClientInterface : public proto::interface::IInterface {
 public:
  explicit TcpClientInterface(uint16_t port);
  // Calls close().
  ~TcpClientInterface() override;

  // Connects to 127.0.0.1:port and starts the reader. False when already
  // open or when the connection is refused.
  bool open() override;
  bool is_open() const override { return fd_.load() >= 0; }
  // Stops the reader and closes the socket. Always true.
  bool close() override;

  // Inside a frame the bytes are collected and sent whole by end_frame;
  // outside one they are sent at once. False when the socket refused them.
  bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) override;
  void begin_frame() override;
  bool end_frame() override;

  int read(uint8_t* buffer, size_t size) override;
  bool is_datagram() const override { return true; }

 private:
  bool send_all(const uint8_t* data, size_t size);
  void reader_loop();

  const uint16_t port_;
  std::atomic<int> fd_{-1};
  std::thread reader_;
  std::mutex frame_mutex_;  // guards in_frame_, frame_ and every send on fd_
  bool in_frame_ = false;
  std::vector<uint8_t> frame_;
};

}  // namespace velmarch::bus::testing
