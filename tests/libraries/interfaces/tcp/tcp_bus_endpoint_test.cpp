// The TCP server under the packet library's bus endpoint: frames from several
// clients reach the one shared parser whole, and the builder's field writes
// reach every client as the exact frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "libraries/interfaces/tcp/tcp_server_interface.h"
#include "tests/libraries/interfaces/bus_endpoint_support.h"
#include "tests/libraries/interfaces/socket_probe.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using proto::interface::TcpServerInterface;
using Bytes = std::vector<uint8_t>;

uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
using Endpoint = transport_test::NodeEndpoint<g_rx, g_tx>;

constexpr uint16_t K_GATEWAY_ADDRESS = 50000;

class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(test_support::connect_loopback(port)) {
    EXPECT_GE(fd_, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const uint8_t* data, size_t n) { ASSERT_EQ(::send(fd_, data, n, MSG_NOSIGNAL), ssize_t(n)); }
  Bytes receive(size_t n) {
    const std::string got = test_support::read_exact(fd_, n);
    return Bytes(got.begin(), got.end());
  }

 private:
  int fd_;
};

class TcpBusEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.open_tcp(0, "127.0.0.1"));
    endpoint_.set_interfaces(server_, server_);
  }
  void TearDown() override {
    server_.close();
    endpoint_.stop();
  }
  TcpServerInterface server_;
  Endpoint endpoint_{K_GATEWAY_ADDRESS};
};

TEST_F(TcpBusEndpointTest, FramesFromClientsInterleavedByteByByteArriveWhole) {
  RawClient a(server_.port()), b(server_.port());
  ASSERT_TRUE(test_support::eventually([&] { return server_.client_count() == 2; }));
  proto_test::RawFrame fa, fb;
  fa.source = 1;
  fa.data = proto_test::pattern_bytes(700, 3);
  fb.source = 2;
  fb.opt = {0x03, 0x00, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00};
  fb.data = proto_test::pattern_bytes(300, 9);
  const Bytes wa = proto_test::raw_frame(fa), wb = proto_test::raw_frame(fb);
  for (size_t i = 0; i < std::max(wa.size(), wb.size()); ++i) {
    if (i < wa.size()) a.send(&wa[i], 1);
    if (i < wb.size()) b.send(&wb[i], 1);
  }
  const auto frames = endpoint_.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  auto got = transport_test::payloads(frames);
  std::sort(got.begin(), got.end(), [](const Bytes& x, const Bytes& y) { return x.size() < y.size(); });
  EXPECT_EQ(got, (std::vector<Bytes>{fb.data, fa.data}));
  for (const auto& f : frames) EXPECT_EQ(f.source, f.bytes().size() == 700 ? 1 : 2);
}

TEST_F(TcpBusEndpointTest, AClientThatLeavesMidFrameDoesNotHurtTheNextFrame) {
  proto_test::RawFrame f;
  f.source = 7;
  f.data = proto_test::pattern_bytes(200);
  const Bytes wire = proto_test::raw_frame(f);
  {
    RawClient quitter(server_.port());
    quitter.send(wire.data(), wire.size() / 2);
  }
  RawClient steady(server_.port());
  steady.send(wire.data(), wire.size());
  const auto frames = endpoint_.wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes(), f.data);
  EXPECT_EQ(endpoint_.frames().size(), 1u);
}

// A DISCOVERY_REQUEST whose LEN leaves payload bytes has none on the wire;
// the parser takes it so, and the client's next frame follows right after.
TEST_F(TcpBusEndpointTest, TheFrameAfterADiscoveryRequestWithPayloadInItsLenArrives) {
  RawClient client(server_.port());
  proto_test::RawFrame discovery;
  discovery.type = 0x20;
  discovery.source = 3;
  discovery.len = 12 + 5;
  proto_test::RawFrame event;
  event.source = 3;
  event.data = proto_test::pattern_bytes(40, 1);
  const Bytes wire = proto_test::concat({proto_test::raw_frame(discovery), proto_test::raw_frame(event)});
  client.send(wire.data(), wire.size());
  const auto frames = endpoint_.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 0x20);
  EXPECT_FALSE(frames[0].has_bytes());
  EXPECT_EQ(frames[1].bytes(), event.data);
}

TEST_F(TcpBusEndpointTest, BuilderFieldWritesReachEveryClientAsTheExactFrame) {
  RawClient a(server_.port()), b(server_.port());
  ASSERT_TRUE(test_support::eventually([&] { return server_.client_count() == 2; }));
  const Bytes payload = proto_test::pattern_bytes(1000, 5);
  const size_t sent = endpoint_.send_event(payload);
  proto_test::RawFrame want;
  want.source = K_GATEWAY_ADDRESS;
  want.data = payload;
  const Bytes wire = proto_test::raw_frame(want);
  EXPECT_EQ(sent, wire.size());
  EXPECT_EQ(a.receive(wire.size()), wire);
  EXPECT_EQ(b.receive(wire.size()), wire);
}

TEST_F(TcpBusEndpointTest, SendWithoutClientsReportsNothingSent) {
  EXPECT_EQ(endpoint_.send_event({1, 2, 3}), 0u);
}

}  // namespace
