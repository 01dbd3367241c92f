#include "proto/protocol_endpoint.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/bus/bus_endpoint.h"
#include "proto/interface/memory_interface.h"
#include "tests/proto/bus_test_support.h"
#include "tests/support/eventually.h"

namespace {

using namespace proto_test;
using namespace std::chrono_literals;
using proto::interface::MemoryInterface;

using Endpoint = proto::bus::BusEndpoint<g_rx_buffer_2, g_tx_buffer_2>;

constexpr auto K_DEADLINE = 5s;

// A frame from node 300 to `dest` whose payload is the four bytes of `n`.
std::vector<uint8_t> numbered_frame(uint32_t n, uint32_t dest = 0xFFFFFFFF) {
  RawFrame f;
  f.source = 300;
  f.dest = dest;
  f.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
  return raw_frame(f);
}

uint32_t number_of(const Received& r) {
  const auto& b = r.bytes();
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Collects delivered frames; the callback can be held at a frame until
// released, and can throw for chosen frames.
class Collector {
 public:
  void install(Endpoint& endpoint) {
    endpoint.set_receive_callback([this](Endpoint::NamedCopies&& copies) { on_frame(summarize(copies)); });
  }
  void hold_at(uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_at_ = n;
  }
  void throw_at(uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_at_ = n;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, K_DEADLINE, [this] { return held_; });
  }
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, K_DEADLINE, [&] { return numbers_.size() >= n; });
  }
  std::vector<uint32_t> numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }

 private:
  void on_frame(const Received& r) {
    const uint32_t n = number_of(r);
    std::unique_lock<std::mutex> lock(mutex_);
    if (n == throw_at_) throw std::runtime_error("bad frame " + std::to_string(n));
    numbers_.push_back(n);
    if (n == hold_at_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> numbers_;
  uint32_t hold_at_ = UINT32_MAX;
  uint32_t throw_at_ = UINT32_MAX;
  bool held_ = false;
  bool released_ = false;
};

class ProtocolEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_.install(endpoint_);
    endpoint_.set_interfaces(rx_wire_, tx_wire_);
  }
  MemoryInterface rx_wire_;
  MemoryInterface tx_wire_;
  Collector collector_;
  Endpoint endpoint_{false};
};

TEST_F(ProtocolEndpointTest, DeliversInArrivalOrderOnce) {
  std::vector<uint8_t> stream;
  for (uint32_t n = 0; n < 50; ++n) stream = concat({stream, numbered_frame(n)});
  rx_wire_.inject(stream);
  ASSERT_TRUE(collector_.wait_for_count(50));
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n < 50; ++n) expected.push_back(n);
  EXPECT_EQ(collector_.numbers(), expected);
}

// While the worker is held in frame 0, frames 1 to 101 arrive: the queue
// keeps the newest 100, so frame 1 is never delivered.
TEST_F(ProtocolEndpointTest, QueueHoldsTheNewestHundred) {
  collector_.hold_at(0);
  rx_wire_.inject(numbered_frame(0));
  ASSERT_TRUE(collector_.wait_until_held());
  for (uint32_t n = 1; n <= 101; ++n) rx_wire_.inject(numbered_frame(n));
  collector_.release();
  ASSERT_TRUE(collector_.wait_for_count(101));
  std::vector<uint32_t> expected = {0};
  for (uint32_t n = 2; n <= 101; ++n) expected.push_back(n);
  EXPECT_EQ(collector_.numbers(), expected);
  EXPECT_EQ(endpoint_.max_queue_size(), 100u);
}

TEST_F(ProtocolEndpointTest, StopFinishesTheBatchAndDropsTheQueue) {
  collector_.hold_at(0);
  rx_wire_.inject(numbered_frame(0));
  ASSERT_TRUE(collector_.wait_until_held());
  for (uint32_t n = 1; n <= 5; ++n) rx_wire_.inject(numbered_frame(n));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    endpoint_.stop();
    stopped = true;
  });
  // Released once stop() has ended delivery, so the queued frames can only
  // be dropped; stop() itself still waits for frame 0.
  EXPECT_TRUE(test_support::eventually([&] { return endpoint_.delivery_stopped(); }, test_support::K_PATIENCE, 1ms))
      << "stop() never ended delivery";
  EXPECT_FALSE(stopped.load());  // still delivering frame 0
  collector_.release();
  stopper.join();
  EXPECT_EQ(collector_.numbers(), (std::vector<uint32_t>{0}));
  rx_wire_.inject(numbered_frame(6));  // no longer registered
  endpoint_.stop();                    // a second stop changes nothing
  EXPECT_EQ(collector_.numbers(), (std::vector<uint32_t>{0}));
}

TEST_F(ProtocolEndpointTest, ThrowingCallbackDropsOnlyThatFrame) {
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  endpoint_.set_warning_sink([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(warnings_mutex);
    warnings.push_back(text);
  });
  collector_.throw_at(1);
  rx_wire_.inject(concat({numbered_frame(0), numbered_frame(1), numbered_frame(2)}));
  ASSERT_TRUE(collector_.wait_for_count(2));
  EXPECT_EQ(collector_.numbers(), (std::vector<uint32_t>{0, 2}));
  std::lock_guard<std::mutex> lock(warnings_mutex);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[bus] receive callback threw; frame dropped: bad frame 1");
}

TEST_F(ProtocolEndpointTest, SendReportsWhetherTheFrameWentOut) {
  EXPECT_EQ(send_bus_frame(endpoint_, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 20u);
  tx_wire_.set_refuse_writes(true);
  EXPECT_EQ(send_bus_frame(endpoint_, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 0u);
  tx_wire_.set_refuse_writes(false);
  endpoint_.stop();
  EXPECT_EQ(send_bus_frame(endpoint_, MessageType::EVENT, 1, BusOptStaging{}, {1, 2}), 22u);  // after stop too
  EXPECT_EQ(tx_wire_.frames().size(), 2u);
}

TEST(ProtocolEndpointLifecycleTest, SendWithoutTransportReportsNothingSent) {
  Endpoint endpoint(false);
  EXPECT_EQ(send_bus_frame(endpoint, MessageType::DISCOVERY_REQUEST, 0xFFFFFFFF, BusOptStaging{}, {}), 0u);
}

TEST(ProtocolEndpointLifecycleTest, SecondSetInterfacesReleasesTheFirstTransport) {
  MemoryInterface first;
  MemoryInterface second;
  Collector collector;
  Endpoint endpoint(false);
  collector.install(endpoint);
  endpoint.set_interfaces(first, first);
  endpoint.set_interfaces(second, second);
  first.inject(numbered_frame(1));
  second.inject(numbered_frame(2));
  ASSERT_TRUE(collector.wait_for_count(1));
  EXPECT_EQ(collector.numbers(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(send_bus_frame(endpoint, MessageType::EVENT, 1, BusOptStaging{}, {}), 20u);
  EXPECT_EQ(first.frames().size(), 0u);
  EXPECT_EQ(second.frames().size(), 1u);
}

// Frames that reach no callback are dropped quietly, and the endpoint goes
// on sending. Handed over inline (the queue's worker shares the hand-over),
// each frame has met the missing callback by the time inject() returns.
TEST(ProtocolEndpointLifecycleTest, FramesWithoutACallbackAreDropped) {
  MemoryInterface wire;
  Endpoint endpoint(false);
  std::vector<std::string> warnings;
  endpoint.set_warning_sink([&](const std::string& text) { warnings.push_back(text); });
  endpoint.set_inline_delivery(true);
  endpoint.set_interfaces(wire, wire);
  for (uint32_t n = 0; n < 10; ++n) wire.inject(numbered_frame(n));
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(send_bus_frame(endpoint, MessageType::EVENT, 1, BusOptStaging{}, {7}), 21u);
  EXPECT_EQ(wire.frames().size(), 1u);
  endpoint.stop();
}

// Each datagram is parsed afresh: a truncated or foreign datagram does not
// swallow the next one, and a payload cut short leaves no count behind.
TEST(ProtocolEndpointDatagramTest, EveryDatagramStartsAfresh) {
  MemoryInterface datagrams(true);
  Collector collector;
  Endpoint endpoint(false);
  collector.install(endpoint);
  endpoint.set_interfaces(datagrams, datagrams);
  RawFrame big;
  big.source = 300;
  big.data = pattern_bytes(4096, 3);
  big.data[0] = 7;
  big.data[1] = big.data[2] = big.data[3] = 0;
  const auto whole = raw_frame(big);
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 2000);
  datagrams.inject(cut);
  datagrams.inject({0xB0, 0x55, 0xB0, 0x55, 0x02, 0x30});
  datagrams.inject(numbered_frame(1));
  datagrams.inject(cut);
  datagrams.inject(whole);
  ASSERT_TRUE(collector.wait_for_count(2));
  EXPECT_EQ(collector.numbers(), (std::vector<uint32_t>{1, 7}));
}

// A frame dropped after its prefix takes the rest of its datagram with it:
// a frame image inside the payload of a frame that is dropped (the node's
// own, or one that fails a check before its payload) is not delivered from
// a datagram, while a stream hunts on and finds it. Bytes before the first
// prefix and a second whole frame in one datagram are still taken.
TEST(ProtocolEndpointDatagramTest, ADroppedFrameDiscardsTheRestOfItsDatagram) {
  const auto carrier = [](uint16_t source, uint8_t type, uint16_t channel, std::optional<uint16_t> len) {
    RawFrame f;
    f.source = source;
    f.type = type;
    f.channel = channel;
    f.len = len;
    f.data = concat({{1, 2, 3}, numbered_frame(9), {4, 5}});
    return raw_frame(f);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> first;
    std::vector<uint32_t> from_datagrams;
    std::vector<uint32_t> from_stream;
  };
  const Case cases[] = {
      {"own frame (source 0, the match value)", carrier(0, 0x30, 0, std::nullopt), {1}, {9, 1}},
      {"unknown type", carrier(300, 0x99, 0, std::nullopt), {1}, {9, 1}},
      {"channel outside the range", carrier(300, 0x30, 5, std::nullopt), {1}, {9, 1}},
      {"LEN beyond the payload maximum", carrier(300, 0x30, 0, 0xFFF0), {1}, {9, 1}},
      {"garbage, then a frame", concat({{0x00, 0xB0, 0x55, 0x13}, numbered_frame(2)}), {2, 1}, {2, 1}},
      {"two frames", concat({numbered_frame(2), numbered_frame(3)}), {2, 3, 1}, {2, 3, 1}},
  };
  for (const Case& c : cases) {
    for (const bool datagram : {true, false}) {
      MemoryInterface wire(datagram);
      Collector collector;
      Endpoint endpoint(false);
      collector.install(endpoint);
      endpoint.set_interfaces(wire, wire);
      wire.inject(c.first);
      wire.inject(numbered_frame(1));
      const auto& expected = datagram ? c.from_datagrams : c.from_stream;
      ASSERT_TRUE(collector.wait_for_count(expected.size())) << c.what;
      endpoint.stop();
      EXPECT_EQ(collector.numbers(), expected) << c.what << (datagram ? " as a datagram" : " in a stream");
    }
  }
}

// Inline delivery: each frame reaches the callback within the transport's
// delivery, on the transport's thread, in order; one that throws is dropped
// alone.
TEST(ProtocolEndpointInlineTest, FramesReachTheCallbackOnTheTransportThread) {
  MemoryInterface wire(true);
  Endpoint endpoint(false);
  std::vector<uint32_t> numbers;
  std::vector<std::thread::id> threads;
  endpoint.set_receive_callback([&](Endpoint::NamedCopies&& copies) {
    const uint32_t n = number_of(summarize(copies));
    if (n == 2) throw std::runtime_error("bad frame");
    numbers.push_back(n);
    threads.push_back(std::this_thread::get_id());
  });
  std::vector<std::string> warnings;
  endpoint.set_warning_sink([&](const std::string& text) { warnings.push_back(text); });
  endpoint.set_inline_delivery(true);
  endpoint.set_interfaces(wire, wire);
  for (uint32_t n = 0; n < 4; ++n) {
    wire.inject(numbered_frame(n));
    EXPECT_EQ(numbers.size(), n < 2 ? n + 1 : n) << "frame " << n << " delivered before inject returned";
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 3}));
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(warnings.size(), 1u);
  endpoint.stop();
}

// Frames the filter passes (those to node 1 here) go to the callback on the
// receiving thread while nothing waits ahead of them, and through the
// worker when it is busy; the others always through the worker.
class ProtocolEndpointDirectTest : public ::testing::Test {
 protected:
  static constexpr uint32_t K_DIRECT = 1;

  void SetUp() override {
    endpoint_.set_receive_callback([this](Endpoint::NamedCopies&& copies) { on_frame(number_of(summarize(copies))); });
    endpoint_.set_direct_delivery_filter(
        [](Endpoint::Rx& rx) { return rx.get<proto::DEST_FIELD>().get_copy() == K_DIRECT; });
    endpoint_.set_interfaces(wire_, wire_);
  }

  void hold_at(uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_at_ = n;
    released_ = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool wait_until_started(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, K_DEADLINE, [&] { return started_.size() >= n; });
  }
  bool wait_until_finished(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, K_DEADLINE, [&] { return finished_.size() >= n; });
  }
  std::vector<uint32_t> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::vector<uint32_t> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  std::thread::id thread_of(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.at(i);
  }
  bool overlapped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return overlapped_;
  }

  MemoryInterface wire_{true};
  Endpoint endpoint_{false};

 private:
  void on_frame(uint32_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    overlapped_ = overlapped_ || inside_ > 0;
    ++inside_;
    started_.push_back(n);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    if (n == hold_at_) cv_.wait(lock, [this] { return released_; });
    --inside_;
    finished_.push_back(n);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> started_, finished_;
  std::vector<std::thread::id> threads_;
  uint32_t hold_at_ = UINT32_MAX;
  bool released_ = false;
  int inside_ = 0;
  bool overlapped_ = false;
};

TEST_F(ProtocolEndpointDirectTest, PassedFramesReachTheCallbackOnTheReceivingThread) {
  wire_.inject(numbered_frame(0, K_DIRECT));
  EXPECT_EQ(finished(), (std::vector<uint32_t>{0})) << "delivered before inject returned";
  EXPECT_EQ(thread_of(0), std::this_thread::get_id());
  wire_.inject(numbered_frame(1));
  ASSERT_TRUE(wait_until_finished(2));
  EXPECT_NE(thread_of(1), std::this_thread::get_id());
  EXPECT_EQ(finished(), (std::vector<uint32_t>{0, 1}));
}

// A passed frame waits its turn behind the worker's frame; deliver_received
// waits for one being delivered on its receiving thread.
TEST_F(ProtocolEndpointDirectTest, PassedFramesKeepTheirTurn) {
  hold_at(0);
  wire_.inject(numbered_frame(0));
  ASSERT_TRUE(wait_until_started(1));
  wire_.inject(numbered_frame(1, K_DIRECT));
  EXPECT_EQ(started(), (std::vector<uint32_t>{0}));
  release();
  ASSERT_TRUE(wait_until_finished(2));
  EXPECT_EQ(thread_of(1), thread_of(0));  // the worker's

  endpoint_.deliver_received();  // the worker is idle again
  hold_at(2);
  std::thread receiving([&] { wire_.inject(numbered_frame(2, K_DIRECT)); });
  ASSERT_TRUE(wait_until_started(3));
  EXPECT_EQ(thread_of(2), receiving.get_id());
  std::vector<uint32_t> at_return;
  std::thread waiter([&] {
    endpoint_.deliver_received();
    at_return = finished();
  });
  release();
  receiving.join();
  waiter.join();
  EXPECT_EQ(at_return, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(overlapped());
}

// A datagram transport that keeps what it receives until asked for it, as
// a socket keeps datagrams for a reader thread that has not run.
class HoldingInterface : public MemoryInterface {
 public:
  HoldingInterface() : MemoryInterface(true) {}
  void hold(std::vector<uint8_t> datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(datagram));
  }
  void receive_pending() override {
    std::vector<std::vector<uint8_t>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (const auto& datagram : held) inject(datagram);
  }

 private:
  std::mutex mutex_;  // guards held_
  std::vector<std::vector<uint8_t>> held_;
};

// deliver_received returns once every frame received so far is delivered:
// those queued behind the frame the worker is delivering, and those the
// transport still holds.
TEST(ProtocolEndpointDeliverReceivedTest, ReturnsOnceEveryFrameReceivedIsDelivered) {
  HoldingInterface wire;
  Collector collector;
  Endpoint endpoint(false);
  collector.install(endpoint);
  endpoint.set_interfaces(wire, wire);
  collector.hold_at(0);
  wire.inject(numbered_frame(0));
  ASSERT_TRUE(collector.wait_until_held());
  for (uint32_t n = 1; n <= 3; ++n) wire.inject(numbered_frame(n));
  for (uint32_t n = 4; n <= 5; ++n) wire.hold(numbered_frame(n));
  std::vector<uint32_t> at_return;
  std::thread waiter([&] {
    endpoint.deliver_received();
    at_return = collector.numbers();
  });
  collector.release();
  waiter.join();
  EXPECT_EQ(at_return, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

// Called by the receive callback it returns at once rather than wait for
// the frame being delivered.
TEST(ProtocolEndpointDeliverReceivedTest, ReturnsAtOnceInTheCallback) {
  MemoryInterface wire(true);
  Endpoint endpoint(false);
  std::atomic<int> delivered{0};
  endpoint.set_receive_callback([&](Endpoint::NamedCopies&&) {
    endpoint.deliver_received();
    ++delivered;
  });
  endpoint.set_interfaces(wire, wire);
  wire.inject(numbered_frame(1));
  endpoint.deliver_received();
  EXPECT_EQ(delivered.load(), 1);
}

// A wait for a frame that stop() drops from the queue ends with delivery.
TEST_F(ProtocolEndpointTest, DeliverReceivedEndsWhenStopDropsTheQueue) {
  collector_.hold_at(0);
  rx_wire_.inject(numbered_frame(0));
  ASSERT_TRUE(collector_.wait_until_held());
  rx_wire_.inject(numbered_frame(1));
  std::thread waiter([&] { endpoint_.deliver_received(); });
  std::thread stopper([&] { endpoint_.stop(); });
  // Released once delivery has ended, so frame 1 can only be dropped.
  EXPECT_TRUE(test_support::eventually([&] { return endpoint_.delivery_stopped(); }));
  collector_.release();
  stopper.join();
  waiter.join();
  EXPECT_EQ(collector_.numbers(), (std::vector<uint32_t>{0}));
}

// A stream transport keeps the parse state across deliveries.
TEST(ProtocolEndpointDatagramTest, StreamDeliveriesContinueAFrame) {
  MemoryInterface stream(false);
  Collector collector;
  Endpoint endpoint(false);
  collector.install(endpoint);
  endpoint.set_interfaces(stream, stream);
  const auto frame = numbered_frame(5);
  for (size_t i = 0; i < frame.size(); ++i) stream.inject(std::vector<uint8_t>{frame[i]});
  ASSERT_TRUE(collector.wait_for_count(1));
  EXPECT_EQ(collector.numbers(), (std::vector<uint32_t>{5}));
}

// stop() waits for a delivery already inside the endpoint, so the endpoint
// can be destroyed while its transport keeps delivering.
TEST(ProtocolEndpointConcurrencyTest, DestroyWhileTheTransportDelivers) {
  for (int round = 0; round < 20; ++round) {
    MemoryInterface wire;
    auto endpoint = std::make_unique<Endpoint>(false);
    std::atomic<size_t> delivered{0};
    endpoint->set_receive_callback([&](Endpoint::NamedCopies&&) { ++delivered; });
    endpoint->set_interfaces(wire, wire);
    std::atomic<bool> running{true};
    std::thread transport([&] {
      const auto stream = concat({numbered_frame(1), numbered_frame(2), numbered_frame(3)});
      while (running) wire.inject(stream);
    });
    test_support::eventually([&] { return delivered.load() >= 3; }, K_DEADLINE, 1ms);
    endpoint->stop();
    endpoint.reset();
    running = false;
    transport.join();
    EXPECT_GE(delivered.load(), 3u);
  }
}

TEST(ProtocolEndpointConcurrencyTest, ConcurrentSendsNeverInterleave) {
  MemoryInterface wire;
  Endpoint endpoint(false);
  endpoint.set_interfaces(wire, wire);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        send_bus_frame(endpoint, MessageType::EVENT, static_cast<uint32_t>(t), BusOptStaging{},
                       pattern_bytes(static_cast<size_t>(10 + 30 * t + i), static_cast<uint8_t>(t)));
      }
    });
  }
  for (auto& s : senders) s.join();
  const auto frames = wire.frames();
  ASSERT_EQ(frames.size(), 200u);
  for (const auto& frame : frames) {
    BusRx rx;
    rx.set_source_match_value(uint32_t{0xFFFFFFFF});  // the endpoint sends as source 0
    FrameSink sink(rx);
    feed(rx, frame);
    ASSERT_EQ(sink.frames().size(), 1u);
    const Received& r = sink.frames()[0];
    EXPECT_EQ(frame.size(), r.len + 8u);
    EXPECT_EQ(r.bytes(), pattern_bytes(r.bytes().size(), static_cast<uint8_t>(r.dest)));
  }
}

}  // namespace
