// A multicast group in memory for tests of whole bus nodes: each node gets a
// port; every frame a port sends is one datagram handed to every port of the
// bus, the sender's own included (as multicast loops back), and each port
// delivers its datagrams in order on a receive thread of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/interface/interface.h"

namespace velmarch::bus::testing {

class MemoryBus;

class MemoryBusPort : public proto::interface::IInterface {
 public:
  explicit MemoryBusPort(MemoryBus& bus);
  ~MemoryBusPort() override;

  bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds) override;
  bool is_open() const override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  void begin_frame() override {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    in_frame_ = true;
    frame_.clear();
  }
  bool end_frame() override;
  int read(uint8_t*, size_t) override { return -1; }
  bool is_datagram() const override { return true; }

  // Queues one datagram for this port's receive thread.
  void enqueue(const std::vector<uint8_t>& datagram) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.push_back(datagram);
    }
    queue_cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (true) {
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::vector<uint8_t> datagram = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      deliver_locked(CustomSpan<uint8_t>(datagram.data(), datagram.size()));
      lock.lock();
    }
  }

  MemoryBus& bus_;
  std::mutex frame_mutex_;  // guards in_frame_ and frame_
  bool in_frame_ = false;
  std::vector<uint8_t> frame_;
  std::mutex queue_mutex_;  // guards queue_ and stopping_
  std::condition_variable queue_cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stopping_ = false;
  std::thread receiver_;
};

class MemoryBus {
 public:
  void join(MemoryBusPort* port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.push_back(port);
  }
  void leave(MemoryBusPort* port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
  }
  void send(const std::vector<uint8_t>& datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MemoryBusPort* port : ports_) port->enqueue(datagram);
  }

 private:
  std::mutex mutex_;  // guards ports_
  std::vector<MemoryBusPort*> ports_;
};

inline MemoryBusPort::MemoryBusPort(MemoryBus& bus)
    : IInterface("memory bus port"), bus_(bus), receiver_([this] { run(); }) {
  bus_.join(this);
}

inline MemoryBusPort::~MemoryBusPort() {
  bus_.leave(this);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_one();
  receiver_.join();
}

inline bool MemoryBusPort::write(CustomSpan<uint8_t> data, std::chrono::milliseconds) {
  std::vector<uint8_t> lone;
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    if (in_frame_) {
      frame_.insert(frame_.end(), data.begin(), data.end());
      return true;
    }
    lone.assign(data.begin(), data.end());
  }
  bus_.send(lone);
  return true;
}

inline bool MemoryBusPort::end_frame() {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    in_frame_ = false;
    frame.swap(frame_);
  }
  if (!frame.empty()) bus_.send(frame);
  return true;
}

}  // namespace velmarch::bus::testing
