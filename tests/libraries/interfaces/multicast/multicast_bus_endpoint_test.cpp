// The multicast transport under the packet library's bus endpoint: keyed and
// plain nodes on one group each read only what they can, and drop the rest;
// a valid frame sent to the bus port by unicast never reaches a node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/libraries/interfaces/bus_endpoint_support.h"
#include "tests/libraries/interfaces/receive_log.h"

namespace {

using proto::interface::MulticastUdpInterface;
using transport_test::payloads;
using Bytes = std::vector<uint8_t>;

uint8_t g_rx1[proto::K_FRAME_BUFFER_SIZE], g_tx1[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_rx2[proto::K_FRAME_BUFFER_SIZE], g_tx2[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_rx3[proto::K_FRAME_BUFFER_SIZE], g_tx3[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_rx4[proto::K_FRAME_BUFFER_SIZE], g_tx4[proto::K_FRAME_BUFFER_SIZE];

constexpr const char* K_ENDPOINT_GROUP = "239.255.19.35";
constexpr uint16_t K_ENDPOINT_PORT = 47765;

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Sends `datagram` from a socket of its own to `address`:`port`.
bool send_udp(const Bytes& datagram, const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  ::close(fd);
  return n == ssize_t(datagram.size());
}

TEST(MulticastBusEndpoint, EncryptedAndPlainNodesDropWhatTheyCannotRead) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
  MulticastUdpInterface keyed_1, keyed_2, plain_1, plain_2;
  keyed_1.set_encryption_key(key);
  keyed_2.set_encryption_key(key);
  for (auto* t : {&keyed_1, &keyed_2, &plain_1, &plain_2}) {
    ASSERT_TRUE(t->open_multicast(K_ENDPOINT_GROUP, K_ENDPOINT_PORT, "0.0.0.0"));
  }
  transport_test::ReceiveLog plain_datagrams(plain_1);

  transport_test::NodeEndpoint<g_rx1, g_tx1> k1(201);
  transport_test::NodeEndpoint<g_rx2, g_tx2> k2(202);
  transport_test::NodeEndpoint<g_rx3, g_tx3> p1(203);
  transport_test::NodeEndpoint<g_rx4, g_tx4> p2(204);
  k1.set_interfaces(keyed_1, keyed_1);
  k2.set_interfaces(keyed_2, keyed_2);
  p1.set_interfaces(plain_1, plain_1);
  p2.set_interfaces(plain_2, plain_2);

  const Bytes secret = text("for keyed nodes only"), open = text("for plain nodes"),
              marker = text("keyed marker"), plain_marker = text("plain marker");
  ASSERT_GT(k1.send_event(secret), 0u);
  ASSERT_GT(p1.send_event(open), 0u);
  ASSERT_GT(k1.send_event(marker), 0u);
  ASSERT_GT(p1.send_event(plain_marker), 0u);

  // Each node sees the frames of its own kind, in order, and nothing else.
  EXPECT_EQ(payloads(k2.wait_frames(2)), (std::vector<Bytes>{secret, marker}));
  EXPECT_EQ(payloads(p2.wait_frames(2)), (std::vector<Bytes>{open, plain_marker}));
  // The plain transport did receive all four datagrams; its parser dropped
  // the two enciphered ones, and its own two as its own.
  ASSERT_TRUE(test_support::eventually([&] { return plain_datagrams.size() == 4; }));
  // Give stray deliveries time to show before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(k2.frames().size(), 2u);
  EXPECT_EQ(p2.frames().size(), 2u);
  EXPECT_TRUE(k1.frames().empty()) << "own frames come back and are dropped";
  EXPECT_TRUE(p1.frames().empty());
  for (const auto& f : k2.frames()) EXPECT_EQ(f.source, 201);

  for (auto* t : {&keyed_1, &keyed_2, &plain_1, &plain_2}) t->close();
}

// Any host can send a unicast datagram to the bus port; only datagrams sent
// to the group are bus traffic. The frames are made by a node on the same
// group at another port, so that the node under test holds the only socket
// on its port and a unicast there can reach nobody else.
TEST(MulticastBusEndpoint, AFrameSentToThePortByUnicastIsDropped) {
  constexpr uint16_t K_MAKER_PORT = K_ENDPOINT_PORT + 1;
  MulticastUdpInterface maker_transport, bus;
  ASSERT_TRUE(maker_transport.open_multicast(K_ENDPOINT_GROUP, K_MAKER_PORT, "0.0.0.0"));
  ASSERT_TRUE(bus.open_multicast(K_ENDPOINT_GROUP, K_ENDPOINT_PORT, "0.0.0.0"));
  transport_test::ReceiveLog made(maker_transport);
  transport_test::NodeEndpoint<g_rx1, g_tx1> maker(201);
  transport_test::NodeEndpoint<g_rx2, g_tx2> node(202);
  maker.set_interfaces(maker_transport, maker_transport);
  node.set_interfaces(bus, bus);

  // Valid frames from 201, as they left on the group.
  const Bytes unicast_payload = text("sent by unicast"), group_payload = text("sent to the group");
  ASSERT_GT(maker.send_event(unicast_payload), 0u);
  ASSERT_TRUE(test_support::eventually([&] { return made.size() == 1; }));
  ASSERT_GT(maker.send_event(group_payload), 0u);
  ASSERT_TRUE(test_support::eventually([&] { return made.size() == 2; }));
  const auto frames = made.all();

  ASSERT_TRUE(send_udp(frames[0], "127.0.0.1", K_ENDPOINT_PORT));
  ASSERT_TRUE(send_udp(frames[1], K_ENDPOINT_GROUP, K_ENDPOINT_PORT));
  // The group frame, sent after the unicast one, arrives; the unicast one
  // never does.
  const auto received = node.wait_frames(1);
  ASSERT_EQ(payloads(received), (std::vector<Bytes>{group_payload}));
  ASSERT_TRUE(send_udp(frames[1], K_ENDPOINT_GROUP, K_ENDPOINT_PORT));
  EXPECT_EQ(payloads(node.wait_frames(2)), (std::vector<Bytes>{group_payload, group_payload}));
  EXPECT_EQ(node.frames()[0].source, 201);

  maker_transport.close();
  bus.close();
}

}  // namespace
