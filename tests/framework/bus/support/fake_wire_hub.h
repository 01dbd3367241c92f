// Bus nodes over an in-memory wire for the node's unit tests: every frame a
// node writes is kept for inspection and handed, on the writing thread, to
// every other node on the same FakeWire, which drops it when its source is
// the receiver's own (as the endpoint does). A node can hold what reaches it
// unhandled, as behind a receiving thread that gets no processor, until it
// asks for what it has received.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/bus/node/hub_core.h"
#include "tests/framework/bus/support/test_identity.h"
#include "tests/support/eventually.h"

namespace velmarch::bus::testing {

using Bytes = std::vector<uint8_t>;
using proto::bus::MessageType;

// The node under test and its peer in the single-node tests, and their short
// probe window: the fake wire answers at once.
constexpr uint32_t K_NODE = 200;
constexpr uint16_t K_PEER = 300;
constexpr auto K_WINDOW = std::chrono::milliseconds(20);

// One frame as it went on the wire.
struct WireFrame {
  uint8_t version = PROTOCOL_VERSION;
  MessageType type{};
  uint16_t source = 0;
  uint32_t dest = 0;
  std::vector<uint8_t> members;  // the raw optional-members field
  FrameMembers decoded;
  FrameData data;
};

class FakeWireHub;

class FakeWire {
 public:
  void attach(FakeWireHub* hub) {
    std::lock_guard<std::mutex> lock(mutex_);
    hubs_.push_back(hub);
  }
  // Takes `hub` off the wire and waits until no delivery into it runs.
  void detach(FakeWireHub* hub) {
    std::unique_lock<std::mutex> lock(mutex_);
    hubs_.erase(std::remove(hubs_.begin(), hubs_.end(), hub), hubs_.end());
    idle_.wait(lock, [&] { return in_flight_[hub] == 0; });
  }
  // Delivers `frame` to every attached node but `from`.
  void carry(const FakeWireHub* from, const WireFrame& frame);

 private:
  std::mutex mutex_;  // guards hubs_ and in_flight_
  std::condition_variable idle_;
  std::vector<FakeWireHub*> hubs_;
  std::map<FakeWireHub*, int> in_flight_;  // deliveries running into each node
};

class FakeWireHub : public HubCore {
 public:
  explicit FakeWireHub(uint32_t address, const std::string& name = "node", FakeWire* wire = nullptr,
                       uint32_t domain = 0,
                       std::chrono::nanoseconds probe_window = DEFAULT_ADDRESS_PROBE_WINDOW)
      : HubCore(address, identity(name),
                DEFAULT_DISCOVERY_DEBOUNCE, DEFAULT_SUBSCRIPTION_TTL, 0, probe_window, domain),
        wire_(wire) {
    start_request_worker();
  }
  ~FakeWireHub() override {
    if (wire_) wire_->detach(this);
    stop_request_worker();
  }

  // Joins the wire and claims the address there.
  void set_interfaces(proto::interface::IInterface&, proto::interface::IInterface&) override {
    attach();
  }
  void attach() {
    if (wire_) wire_->attach(this);
    resolve_address();
  }

  // Hands a frame to the node as its endpoint would (no self-drop here).
  void receive(const WireFrame& frame) {
    ReceivedFrame received;
    received.version = frame.version;
    received.type = static_cast<uint8_t>(frame.type);
    received.source = frame.source;
    received.members = frame.members;
    received.dest = frame.dest;
    received.data = frame.data;
    dispatch(std::move(received));
  }
  // The endpoint's self-drop: a frame carrying the node's own source.
  bool drops_own(const WireFrame& frame) const {
    return frame.source == static_cast<uint16_t>(dropped_source_.load());
  }
  // A frame reaching the node through its endpoint: dropped when it carries
  // the node's own source, else handled at once or, while reception is
  // held, kept for handle_received.
  void arrive(const WireFrame& frame) {
    if (drops_own(frame)) return;
    {
      std::lock_guard<std::mutex> lock(held_mutex_);
      if (holding_) {
        held_.push_back(frame);
        return;
      }
    }
    receive(frame);
  }
  // From now on every frame that arrives waits unhandled until the node
  // asks for what it has received.
  void hold_reception() {
    std::lock_guard<std::mutex> lock(held_mutex_);
    holding_ = true;
  }

  std::vector<WireFrame> sent() const {
    std::lock_guard<std::mutex> lock(sent_mutex_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard<std::mutex> lock(sent_mutex_);
    sent_.clear();
  }
  // Frames of `type` written so far.
  std::vector<WireFrame> sent_of(MessageType type) const {
    std::vector<WireFrame> out;
    for (auto& f : sent()) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  // Runs `hook` on the claiming thread each time the node's frames take a
  // new source; set before attach.
  void on_sent_source(std::function<void(uint32_t)> hook) { on_sent_source_ = std::move(hook); }

  // Write failure from the n-th frame on (0: every write succeeds).
  void fail_writes_from(size_t n) { fail_from_.store(n); }
  // Moves the node's monotonic clock; until the first call it is the real one.
  void advance_clock(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    if (!fake_now_) fake_now_ = std::chrono::steady_clock::now();
    *fake_now_ += by;
  }

  using HubCore::send_envelope_with_origin;
  using HubCore::request_workers_stopping;

 protected:
  size_t write_frame(MessageType type, uint32_t dest, const OutgoingMembers& members,
                     const uint8_t* data, size_t size) override {
    WireFrame frame;
    frame.type = type;
    frame.source = static_cast<uint16_t>(sent_source_.load());
    frame.dest = dest;
    frame.members = encode_members(members);
    frame.decoded = decode_members(frame.members);
    if (type != MessageType::DISCOVERY_REQUEST) frame.data = Bytes(data, data + size);
    size_t index;
    {
      std::lock_guard<std::mutex> lock(sent_mutex_);
      sent_.push_back(frame);
      index = sent_.size();
    }
    const size_t fail_from = fail_from_.load();
    if (fail_from != 0 && index >= fail_from) return 0;
    if (wire_) wire_->carry(this, frame);
    // Prefix, fixed fields, members, DATA and CRC.
    return 18 + frame.members.size() + size;
  }
  void set_sent_source(uint32_t address) override {
    sent_source_.store(address);
    if (on_sent_source_) on_sent_source_(address);
  }
  void set_dropped_source(uint32_t address) override { dropped_source_.store(address); }
  // Handles the frames held so far, and those arriving meanwhile, in order.
  void handle_received() override {
    for (;;) {
      WireFrame frame;
      {
        std::lock_guard<std::mutex> lock(held_mutex_);
        if (held_.empty()) return;
        frame = std::move(held_.front());
        held_.pop_front();
      }
      receive(frame);
    }
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    return fake_now_ ? *fake_now_ : std::chrono::steady_clock::now();
  }

 private:
  FakeWire* const wire_;
  std::atomic<uint32_t> sent_source_{BROADCAST_ADDRESS};
  std::atomic<uint32_t> dropped_source_{BROADCAST_ADDRESS};
  std::function<void(uint32_t)> on_sent_source_;
  mutable std::mutex sent_mutex_;  // guards sent_
  std::vector<WireFrame> sent_;
  std::atomic<size_t> fail_from_{0};
  mutable std::mutex clock_mutex_;  // guards fake_now_
  std::optional<std::chrono::steady_clock::time_point> fake_now_;
  std::mutex held_mutex_;  // guards holding_ and held_
  bool holding_ = false;
  std::deque<WireFrame> held_;
};

inline void FakeWire::carry(const FakeWireHub* from, const WireFrame& frame) {
  std::vector<FakeWireHub*> receivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (FakeWireHub* hub : hubs_) {
      if (hub == from) continue;
      receivers.push_back(hub);
      ++in_flight_[hub];
    }
  }
  for (FakeWireHub* hub : receivers) {
    hub->arrive(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--in_flight_[hub] == 0) idle_.notify_all();
  }
}

// A frame from `source` as the endpoint would hand it over, its members
// chosen for `type` as a sender chooses them.
inline WireFrame wire_frame(MessageType type, uint32_t dest, const FrameMembers& members,
                            FrameData data, uint16_t source) {
  WireFrame frame;
  frame.type = type;
  frame.source = source;
  frame.dest = dest;
  frame.members = encode_members(select_members(type, members));
  frame.decoded = members;
  frame.data = std::move(data);
  return frame;
}

using test_support::eventually;

}  // namespace velmarch::bus::testing
