// Bus endpoints for the transport tests: the packet library's parser and
// builder over a real transport, at a chosen node address, with the frames
// they deliver collected.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "proto/bus/bus_endpoint.h"
#include "tests/proto/bus_test_support.h"

namespace transport_test {

// An endpoint whose frames carry SOURCE `address` and whose parser drops
// frames from that address (its own coming back).
template <uint8_t* RX_BUFFER, uint8_t* TX_BUFFER>
class NodeEndpoint : public proto::bus::BusEndpoint<RX_BUFFER, TX_BUFFER> {
 public:
  explicit NodeEndpoint(uint16_t address) : proto::bus::BusEndpoint<RX_BUFFER, TX_BUFFER>(false) {
    this->rx_.set_source_match_value(uint32_t(address));
    this->tx_.set_source_match_value(uint32_t(address));
    this->set_receive_callback([this](typename NodeEndpoint::NamedCopies&& copies) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(proto_test::summarize(copies));
      cv_.notify_all();
    });
  }
  ~NodeEndpoint() override { this->stop(); }

  // Sends one EVENT to every node with `data` as its payload.
  size_t send_event(const std::vector<uint8_t>& data) {
    return proto_test::send_bus_frame(*this, proto::bus::MessageType::EVENT, 0xFFFFFFFF, {}, data);
  }

  // Waits until `n` frames arrived; all of them.
  std::vector<proto_test::Received> wait_frames(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::vector<proto_test::Received> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;  // guards frames_
  std::condition_variable cv_;
  std::vector<proto_test::Received> frames_;
};

// The payloads of `frames`, in order.
inline std::vector<std::vector<uint8_t>> payloads(const std::vector<proto_test::Received>& frames) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : frames) out.push_back(f.has_bytes() ? f.bytes() : std::vector<uint8_t>{});
  return out;
}

}  // namespace transport_test
