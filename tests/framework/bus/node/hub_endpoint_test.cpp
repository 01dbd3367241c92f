// Whole bus nodes (endpoint, frame parser and builder) on an in-memory
// multicast group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "framework/bus/diagnostics/debug_marker.h"
#include "framework/bus/node/hub.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/memory_bus.h"
#include "tests/framework/bus/support/test_identity.h"
#include "tests/support/eventually.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline uint8_t g_rx_a[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_a[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_rx_b[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_b[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_rx_c[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_c[proto::K_FRAME_BUFFER_SIZE];
using HubA = Hub<g_rx_a, g_tx_a>;
using HubB = Hub<g_rx_b, g_tx_b>;
using HubC = Hub<g_rx_c, g_tx_c>;

template <typename H>
std::unique_ptr<H> node(MemoryBusPort& port, uint32_t address, const std::string& name) {
  auto hub = std::make_unique<H>(address, identity(name));
  hub->set_interfaces(port, port);
  return hub;
}

using test_support::eventually;

// Random bytes taking `values` different values.
Bytes semi_random(size_t size, uint32_t seed, uint32_t values) {
  std::mt19937 gen(seed);
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(gen() % values);
  return bytes;
}

// Counts the 'R' records of a node's trace.
template <typename H>
size_t received_frames(const H& hub) {
  auto [entries, count] = hub.bus_trace_snapshot();
  size_t received = 0;
  for (size_t i = 0; i < std::min<uint64_t>(count, entries.size()); ++i) {
    if (entries[i].direction == 'R') ++received;
  }
  return received;
}

class HubEndpoint : public ::testing::Test {
 protected:
  MemoryBus bus_;
  MemoryBusPort port_a_{bus_};
  MemoryBusPort port_b_{bus_};
  MemoryBusPort port_c_{bus_};
};

TEST_F(HubEndpoint, RequestAndReplyWithATimeOut) {
  auto a = node<HubA>(port_a_, 200, "a");
  auto b = node<HubB>(port_b_, 201, "b");
  a->serve(
      "a.echo", [](const Bytes& in) { return in; }, "");
  EXPECT_EQ(b->request("a.echo", Bytes{1, 2}, 60000ms), (Bytes{1, 2}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b->request("a.none", Bytes{1}, 200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(HubEndpoint, ANodeNeverHandlesItsOwnFrames) {
  auto a = node<HubA>(port_a_, 200, "a");
  a->serve(
      "a.echo", [](const Bytes& in) { return in; }, "");
  // The group hands every frame back to its sender; the node drops its own.
  EXPECT_EQ(a->request("a.echo", Bytes{1}, 300ms), std::nullopt);
  auto b = node<HubB>(port_b_, 201, "b");
  const size_t before = received_frames(*a);  // b's announcement
  ASSERT_EQ(b->request("a.echo", Bytes{3}, 60000ms), (Bytes{3}));
  EXPECT_EQ(received_frames(*a) - before, 1u) << "only b's request";
}

// Bursts here stay below the receiving endpoint's 100-frame queue, which a
// starved dispatch thread lets overflow; 262-fragment messages are covered
// where delivery is synchronous (hub_send_test).
TEST_F(HubEndpoint, LargePayloadsArriveWholeInFragmentsAndCompressed) {
  auto a = node<HubA>(port_a_, 200, "a");
  auto b = node<HubB>(port_b_, 201, "b");
  std::mutex mutex;
  std::vector<Bytes> got;
  b->subscribe_pattern(
      "big",
      [&](const std::string&, const Bytes& payload, proto::bus::Origin) {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(payload);
      },
      "");
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  };
  const uint16_t id = proto::bus::topic_hash("big");
  auto send = [&](const Bytes& payload) {
    return a->send_envelope_with_id(proto::bus::MessageType::EVENT, HubCore::BROADCAST_ADDRESS,
                                    a->next_msg_id(), 0, payload, 0, id, "");
  };

  const Bytes plain = semi_random(256 * 1024, 7, 256);
  uint64_t before = b->bus_trace_raw_write_index();
  ASSERT_GT(send(plain), 0u);
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(got[0], plain);
  EXPECT_EQ(b->bus_trace_raw_write_index() - before, 66u) << "one record per fragment";

  a->set_compression_enabled(true);
  const Bytes largest = semi_random(K_MAX_MESSAGE_SIZE, 8, 2);
  before = b->bus_trace_raw_write_index();
  ASSERT_GT(send(largest), 0u);
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_EQ(got[1], largest);
  const uint64_t fragments = b->bus_trace_raw_write_index() - before;
  EXPECT_GT(fragments, 1u);
  EXPECT_LT(fragments, 100u);
}

// A node drops a replay whose message id it has already seen from that
// publisher on that topic. So each late subscriber is a node of its own, on
// a port that joins the group after the publication (a port that was there
// would have queued the original event for its node).
TEST_F(HubEndpoint, ALateSubscriberGetsTheRetainedEventAndPatternsFollow) {
  auto a = node<HubA>(port_a_, 200, "a");
  Envelope news;
  news.fields["headline"] = "first";
  a->publish("news.today", news);
  MemoryBusPort late_port_b(bus_);
  MemoryBusPort late_port_c(bus_);
  auto b = node<HubB>(late_port_b, 201, "b");
  auto c = node<HubC>(late_port_c, 202, "c");
  std::mutex mutex;
  std::vector<std::string> exact;
  std::vector<std::string> by_pattern;
  b->subscribe(
      "news.today",
      [&](const Envelope& e) {
        std::lock_guard<std::mutex> lock(mutex);
        exact.push_back(e.fields.at("headline"));
      },
      "");
  c->subscribe(
      "news.*",
      [&](const Envelope& e) {
        std::lock_guard<std::mutex> lock(mutex);
        by_pattern.push_back(e.fields.at("headline"));
      },
      "");
  auto sizes = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::make_pair(exact.size(), by_pattern.size());
  };
  ASSERT_TRUE(eventually([&] { return sizes() == std::make_pair<size_t, size_t>(1, 1); }));
  news.fields["headline"] = "second";
  a->publish("news.today", news);
  ASSERT_TRUE(eventually([&] { return sizes() == std::make_pair<size_t, size_t>(2, 2); }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(exact, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(by_pattern, (std::vector<std::string>{"first", "second"}));
}

TEST_F(HubEndpoint, ChannelsBelowTheStampNarrowToTheStampAlone) {
  using namespace std::chrono;
  auto make = [](auto* tag, uint32_t address, uint16_t channel, uint16_t high) {
    using H = std::remove_pointer_t<decltype(tag)>;
    return std::make_unique<H>(address, identity("n" + std::to_string(address)),
                               HubCore::DEFAULT_DISCOVERY_DEBOUNCE,
                               HubCore::DEFAULT_SUBSCRIPTION_TTL, channel, high, 0,
                               HubCore::DEFAULT_ADDRESS_PROBE_WINDOW, 0);
  };
  auto listener = make(static_cast<HubA*>(nullptr), 200, 5, 2);
  listener->set_interfaces(port_a_, port_a_);
  listener->serve(
      "ch", [](const Bytes&) { return Bytes{1}; }, "");
  auto on_five = make(static_cast<HubB*>(nullptr), 201, 5, 5);
  on_five->set_interfaces(port_b_, port_b_);
  auto on_three = make(static_cast<HubC*>(nullptr), 202, 3, 9);
  on_three->set_interfaces(port_c_, port_c_);
  // The listener answers on channel 5, which only on_five accepts.
  EXPECT_EQ(on_five->request("ch", Bytes{}, 60000ms), (Bytes{1}));
  EXPECT_EQ(on_three->request("ch", Bytes{}, 300ms), std::nullopt);
}

TEST_F(HubEndpoint, MarkerFilesComeAndGoWithTheNode) {
  const std::string path = bus_debug_root("hubtest") + "/marker_node";
  struct stat st;
  {
    HubA never_attached(300, identity("marker node"));
    // The blank becomes an underscore; the file holds the header line.
    ASSERT_EQ(::stat((bus_debug_root("hubtest") + "/marker_node").c_str(), &st), 0);
  }
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "removed by the destructor";
}

TEST_F(HubEndpoint, WarningsGoToTheSinkOrToStandardError) {
  HubA hub(300, identity("w"));
  ::testing::internal::CaptureStderr();
  hub.emit_warning("[bus] first");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[bus] first\n");
  std::vector<std::string> sunk;
  hub.set_warning_sink([&](const std::string& text) { sunk.push_back(text); });
  ::testing::internal::CaptureStderr();
  hub.emit_warning("[bus] second");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sunk, (std::vector<std::string>{"[bus] second"}));
}

// The context detaches its logger from the node before destroying it; a
// warning already inside the old sink once went on into the dead logger.
TEST_F(HubEndpoint, ReplacingTheSinkWaitsForAWarningInsideTheOldOne) {
  HubA hub(300, identity("w"));
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  hub.set_warning_sink([&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  std::thread warner([&] { hub.emit_warning("[bus] slow"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    hub.set_warning_sink({});
    replaced.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(replaced.load()) << "the sink was replaced while a warning was still inside it";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  warner.join();
  replacer.join();
  EXPECT_TRUE(replaced.load());
}

TEST_F(HubEndpoint, TheSinkCanBeInstalledWhileWarningsArrive) {
  auto a = node<HubA>(port_a_, 200, "a");
  auto b = node<HubB>(port_b_, 201, "b");
  b->subscribe_pattern(
      "noisy",
      [](const std::string&, const Bytes&, proto::bus::Origin) {
        throw std::runtime_error("bad payload");
      },
      "");
  auto noise = [&] {
    a->send_envelope_with_id(proto::bus::MessageType::EVENT, HubCore::BROADCAST_ADDRESS,
                             a->next_msg_id(), 0, Bytes{1}, 0, proto::bus::topic_hash("noisy"), "");
  };
  std::atomic<int> early{0};
  ::testing::internal::CaptureStderr();
  std::thread publisher([&] {
    for (int i = 0; i < 100; ++i) noise();
  });
  for (int i = 0; i < 50; ++i) b->set_warning_sink([&](const std::string&) { ++early; });
  publisher.join();
  std::atomic<int> late{0};
  b->set_warning_sink([&](const std::string& text) {
    if (text.rfind("[bus] EVENT handler for 'noisy' threw", 0) == 0) ++late;
  });
  EXPECT_TRUE(eventually([&] {
    noise();
    return late.load() > 0;
  }));
  b->set_warning_sink({});
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace velmarch::bus::testing
