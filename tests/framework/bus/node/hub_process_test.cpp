// Bus nodes in two processes on one multicast group (inside the test
// launcher's network namespace): requests with time-outs, large payloads in
// fragments, compression, retained events and patterns.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "framework/bus/node/hub.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/support/eventually.h"
#include "tests/support/test_process.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* K_GROUP = "239.255.42.99";
constexpr uint16_t K_PORT = 45123;

inline uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];

using test_support::eventually;

// This process's node and the peer process, ready to talk.
class HubProcess : public ::testing::Test {
 protected:
  // Starts the peer, then this process's node, which so hears the peer's
  // first publication only as a retained event.
  void start(bool peer_compresses) {
    std::vector<std::string> argv = {BUS_PEER, K_GROUP, std::to_string(K_PORT)};
    if (peer_compresses) argv.push_back("--compress");
    peer_ = std::make_unique<test_support::TestProcess>(argv);
    ASSERT_TRUE(peer_->started());
    ASSERT_EQ(peer_->read_line(), "ready");
    ASSERT_TRUE(transport_.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
    hub_ = std::make_unique<Hub<g_rx, g_tx>>(
        200, proto::bus::make_identity("main", "hubprocess", 1, "", ""));
    hub_->set_interfaces(transport_, transport_);
    // The peer's socket has joined; wait until its node answers.
    ASSERT_TRUE(
        eventually([&] { return hub_->request("peer.echo", Bytes{0}, 200ms).has_value(); }));
  }

  void TearDown() override {
    if (hub_ && peer_) {
      hub_->request("peer.quit", Bytes{}, 2000ms);
      EXPECT_EQ(peer_->wait_exit(), 0) << "the peer ends cleanly";
    }
    hub_.reset();
    transport_.close();
  }

  proto::interface::MulticastUdpInterface transport_;
  std::unique_ptr<Hub<g_rx, g_tx>> hub_;
  std::unique_ptr<test_support::TestProcess> peer_;
};

Bytes noise(size_t size, uint32_t values = 256) {
  std::mt19937 gen(42);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen() % values);
  return bytes;
}

// Bursts stay within what a receiver holds while its threads wait for a
// processor: 66 fragments, below the endpoint's 100-frame queue.
constexpr size_t K_BURST_PAYLOAD = 256 * 1024;

TEST_F(HubProcess, LargePayloadsThereAndBackInFragments) {
  start(false);
  const Bytes payload = noise(K_BURST_PAYLOAD);
  const uint64_t before = hub_->bus_trace_raw_write_index();
  const auto reply = hub_->request("peer.echo", payload, 10000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, payload);
  // One record for the request sent, one per fragment of the reply.
  EXPECT_EQ(hub_->bus_trace_raw_write_index() - before, 1u + 66u);
}

TEST_F(HubProcess, OneMebibyteBackCompressed) {
  start(true);
  hub_->set_compression_enabled(true);
  const Bytes payload = noise(K_MAX_MESSAGE_SIZE, 2);  // about 1 bit of entropy per byte
  const uint64_t before = hub_->bus_trace_raw_write_index();
  const auto reply = hub_->request("peer.echo", payload, 10000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, payload);
  const uint64_t records = hub_->bus_trace_raw_write_index() - before;
  EXPECT_GT(records, 1u + 1u) << "the reply is still more than one frame";
  EXPECT_LT(records, 1u + 262u) << "the reply travelled compressed";
}

TEST_F(HubProcess, RetainedEventsAndPatterns) {
  start(false);
  std::mutex mutex;
  std::vector<std::string> news;
  std::vector<std::string> pongs;
  hub_->subscribe(
      "peer.news",
      [&](const Envelope& e) {
        std::lock_guard<std::mutex> lock(mutex);
        news.push_back(e.fields.at("headline"));
      },
      "");
  hub_->subscribe(
      "peer.p*",
      [&](const Envelope& e) {
        std::lock_guard<std::mutex> lock(mutex);
        pongs.push_back(e.fields.at("n"));
      },
      "");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return news.size() == 1;
  }));
  EXPECT_EQ(news[0], "retained");
  Envelope ping;
  ping.fields["n"] = "1";
  hub_->publish("main.ping", ping);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pongs.size() == 1;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(pongs[0], "1");
}

}  // namespace
}  // namespace velmarch::bus::testing
