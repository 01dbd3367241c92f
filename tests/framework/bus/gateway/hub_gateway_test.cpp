// The TCP gateway between processes (inside the test launcher's network
// namespace): this process hosts a node and the gateway on one multicast
// transport, as an application does; bus_peer serves "peer.echo" on the
// group; gateway_client calls it over TCP through the gateway.
#include "framework/bus/gateway/hub_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "framework/bus/wire/frame_members.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/framework/bus/gateway/tcp_client_interface.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/test_process.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using proto::bus::MessageType;
using Gateway = HubGateway<DefaultHubGatewayTag>;
using ::test_support::eventually;

constexpr const char* K_GROUP = "239.255.42.101";
constexpr uint16_t K_PORT = 45311;
constexpr uint32_t K_TCP_DOMAIN = 1;

template <int N>
struct NodeBuffers {
  inline static uint8_t rx[proto::K_FRAME_BUFFER_SIZE];
  inline static uint8_t tx[proto::K_FRAME_BUFFER_SIZE];
};
template <int N>
using TestHub = Hub<NodeBuffers<N>::rx, NodeBuffers<N>::tx>;

proto::bus::NodeIdentity identity(const std::string& name) {
  return proto::bus::make_identity(name, "gwtest", 1, "", "");
}

// Counts the REQUEST and RESPONSE frames of one topic's exchange that cross
// the multicast group, read off a socket of its own.
class GroupObserver {
 public:
  GroupObserver() {
    open_ = transport_.open_multicast(K_GROUP, K_PORT, "0.0.0.0");
    token_ = transport_.add_receive_callback(
        [this](CustomSpan<uint8_t> data, size_t&) { count(data); });
  }
  ~GroupObserver() { transport_.close(); }
  bool is_open() const { return open_; }

  // REQUEST frames for `topic` to `dest`, RESPONSE frames to `dest`.
  size_t requests() const { return requests_.load(); }
  // Frames of any kind sent by the node at `source`.
  size_t frames_from(uint16_t source) const {
    std::lock_guard<std::mutex> lock(sources_mutex_);
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second;
  }
  size_t responses() const { return responses_.load(); }
  void watch(const char* topic, uint32_t request_dest, uint32_t response_dest) {
    topic_id_ = proto::bus::topic_hash(topic);
    request_dest_ = request_dest;
    response_dest_ = response_dest;
    requests_ = 0;
    responses_ = 0;
  }

 private:
  void count(CustomSpan<uint8_t> frame) {
    static constexpr size_t K_MEMBER_SIZES[] = {2, 4, 2, 1, 6, 1, 4};
    if (frame.size() < proto::bus::K_BUS_MIN_FRAME_SIZE) return;
    const uint8_t* bytes = frame.data();
    {
      std::lock_guard<std::mutex> lock(sources_mutex_);
      ++sources_[static_cast<uint16_t>(bytes[8] | (bytes[9] << 8))];
    }
    const uint16_t mask = static_cast<uint16_t>(bytes[10] | (bytes[11] << 8));
    size_t members = 2;
    for (size_t i = 0; i < 7; ++i) members += (mask >> i & 1) ? K_MEMBER_SIZES[i] : 0;
    if (frame.size() < 10 + members + 4) return;
    const FrameMembers decoded = decode_members(Bytes(bytes + 10, bytes + 10 + members));
    uint32_t dest = 0;
    for (int i = 3; i >= 0; --i) dest = dest << 8 | bytes[10 + members + i];
    const auto type = static_cast<MessageType>(bytes[5]);
    if (type == MessageType::REQUEST && dest == request_dest_ && decoded.topic_id == topic_id_) {
      ++requests_;
    }
    if (type == MessageType::RESPONSE && dest == response_dest_) ++responses_;
  }

  proto::interface::MulticastUdpInterface transport_;
  proto::interface::IInterface::ReceiveToken token_;
  bool open_ = false;
  std::atomic<uint16_t> topic_id_{0};
  std::atomic<uint32_t> request_dest_{0};
  std::atomic<uint32_t> response_dest_{0};
  std::atomic<size_t> requests_{0};
  std::atomic<size_t> responses_{0};
  mutable std::mutex sources_mutex_;  // guards sources_
  std::map<uint16_t, size_t> sources_;
};

// One result line of gateway_client.
struct Reply {
  size_t size = 0;
  std::string verdict;
  std::vector<size_t> wire;  // DATA lengths of the RESPONSE frames
  uint32_t id = 0;           // the REQUEST's message id
};

Reply parse_reply(const std::string& line) {
  Reply reply;
  std::istringstream in(line);
  std::string word, wire, id;
  in >> word >> reply.size >> reply.verdict >> wire >> id;
  EXPECT_EQ(word, "reply") << line;
  std::istringstream lengths(wire.substr(wire.find('=') + 1));
  for (std::string length; std::getline(lengths, length, ',');) {
    reply.wire.push_back(std::stoul(length));
  }
  if (id.rfind("id=", 0) == 0) reply.id = static_cast<uint32_t>(std::stoul(id.substr(3)));
  return reply;
}

// Up to `count` result lines of `client`, then its "done" and exit status.
std::vector<Reply> read_replies(test_support::TestProcess& client, size_t count) {
  std::vector<Reply> replies;
  for (size_t i = 0; i < count; ++i) {
    const std::string line = client.read_line(20s);
    if (line.empty()) break;
    replies.push_back(parse_reply(line));
  }
  EXPECT_EQ(client.read_line(), "done");
  EXPECT_EQ(client.wait_exit(), 0);
  return replies;
}

class GatewayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transport_.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
    host_.set_interfaces(transport_, transport_);
    gateway_.emplace(transport_, 0, 1100, 0, K_TCP_DOMAIN, "gwtest-gateway");
    peer_ = std::make_unique<test_support::TestProcess>(
        std::vector<std::string>{BUS_PEER, K_GROUP, std::to_string(K_PORT)});
    ASSERT_TRUE(peer_->started());
    ASSERT_EQ(peer_->read_line(), "ready");
    ASSERT_TRUE(
        eventually([&] { return host_.request("peer.echo", Bytes{0}, 200ms).has_value(); }));
  }

  void TearDown() override {
    if (peer_) {
      host_.request("peer.quit", Bytes{}, 2000ms);
      EXPECT_EQ(peer_->wait_exit(), 0) << "the peer ends cleanly";
    }
    gateway_.reset();
    transport_.close();
  }

  // Runs gateway_client with one call of peer.echo per size; its replies.
  std::vector<Reply> call_through_gateway(const std::vector<size_t>& sizes) {
    std::vector<std::string> argv = {GATEWAY_CLIENT, std::to_string(gateway_->tcp_port()),
                                     "peer.echo"};
    for (size_t size : sizes) argv.push_back(std::to_string(size));
    test_support::TestProcess client(argv);
    if (!client.started()) return {};
    return read_replies(client, sizes.size());
  }

  proto::interface::MulticastUdpInterface transport_;
  TestHub<0> host_{200, identity("host")};
  std::optional<Gateway> gateway_;
  std::unique_ptr<test_support::TestProcess> peer_;
};

TEST_F(GatewayProcess, ATcpClientCallsAMulticastServiceAndLargeRepliesCrossCompressed) {
  const auto replies = call_through_gateway({16, 2000, 6000});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].verdict, "intact");
  EXPECT_EQ(replies[0].wire, (std::vector<size_t>{16}));
  // Over 1024 bytes in one frame: the TCP side sends it compressed.
  EXPECT_EQ(replies[1].verdict, "intact");
  ASSERT_EQ(replies[1].wire.size(), 1u);
  EXPECT_LT(replies[1].wire[0], 2000u / 4);
  // Fragments cross one by one, as they are.
  EXPECT_EQ(replies[2].verdict, "intact");
  EXPECT_EQ(replies[2].wire.size(), 2u);
}

// Two TCP clients ask the multicast side at once with equal message ids, as
// nodes with counters of their own do. "peer.slow" answers one request at a
// time, so the first reply reaches the TCP side while both still wait: each
// must get only its own, whether it asked the domain or the serving node.
TEST_F(GatewayProcess, RepliesReachOnlyTheirRequesterWhateverTheMessageIds) {
  constexpr size_t K_CALLS = 3;
  struct Case {
    const char* what;
    uint32_t to;
  };
  const Case cases[] = {{"asking the multicast domain", 0}, {"asking the peer's address", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string go = ::testing::TempDir() + "gateway-go-" + std::to_string(c.to);
    std::remove(go.c_str());
    auto client = [&](const char* node, const char* tag) {
      std::vector<std::string> argv = {GATEWAY_CLIENT, std::to_string(gateway_->tcp_port()),
                                       "peer.slow", "--node", node, "--to", std::to_string(c.to),
                                       "--tag", tag, "--first-id", "1000", "--go", go};
      for (size_t i = 0; i < K_CALLS; ++i) argv.push_back("16");
      return std::make_unique<test_support::TestProcess>(argv);
    };
    auto first = client("600", "0");
    auto second = client("700", "8");
    ASSERT_EQ(first->read_line(30s), "ready");
    ASSERT_EQ(second->read_line(30s), "ready");
    std::fclose(std::fopen(go.c_str(), "w"));
    const auto first_replies = read_replies(*first, K_CALLS);
    const auto second_replies = read_replies(*second, K_CALLS);
    ASSERT_EQ(first_replies.size(), K_CALLS);
    ASSERT_EQ(second_replies.size(), K_CALLS);
    for (size_t i = 0; i < K_CALLS; ++i) {
      EXPECT_EQ(first_replies[i].id, 1000 + i);
      EXPECT_EQ(second_replies[i].id, 1000 + i) << "both asked with the same message id";
      EXPECT_EQ(first_replies[i].verdict, "intact") << "call " << i;
      EXPECT_EQ(second_replies[i].verdict, "intact") << "call " << i;
    }
    std::remove(go.c_str());
  }
}

// Several nodes on the group know the route to the TCP side's domain; still
// only the gateway carries frames across, so one call is one reply frame.
TEST_F(GatewayProcess, OneCallGivesOneReplyFrameOnTheGroup) {
  TestHub<1> second(201, identity("second"));
  TestHub<2> third(202, identity("third"));
  second.set_interfaces(transport_, transport_);
  third.set_interfaces(transport_, transport_);
  ASSERT_TRUE(eventually([&] {
    for (HubCore* node : std::vector<HubCore*>{&host_, &second, &third}) {
      if (!node->has_local_route(K_TCP_DOMAIN)) {
        node->discover();
        return false;
      }
    }
    return true;
  })) << "every node learns the TCP side's domain from the gateway";

  GroupObserver observer;
  ASSERT_TRUE(observer.is_open());
  observer.watch("peer.echo", 0, K_TCP_DOMAIN);
  const auto replies = call_through_gateway({64});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].verdict, "intact");
  EXPECT_EQ(replies[0].wire.size(), 1u) << "one reply reaches the TCP client";
  std::this_thread::sleep_for(300ms);  // copies, were there any, would follow at once
  EXPECT_EQ(observer.requests(), 1u);
  EXPECT_EQ(observer.responses(), 1u);
  second.stop();
  third.stop();
}

// The gateway goes while a TCP client keeps calling across it: its nodes stop
// before either is destroyed, so no frame reaches a node that is gone.
TEST(Gateway, DestroyedWhileCallsCross) {
  proto::interface::MulticastUdpInterface multicast;
  ASSERT_TRUE(multicast.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  TestHub<0> host(200, identity("host"));
  host.set_interfaces(multicast, multicast);
  host.serve("host.echo", [](const Bytes& in) { return in; }, "");
  auto gateway = std::make_unique<Gateway>(multicast, 0, 1100, 0, K_TCP_DOMAIN, "gwtest-gateway");

  TcpClientInterface tcp(gateway->tcp_port());
  ASSERT_TRUE(tcp.open());
  TestHub<3> remote(600, identity("remote"), HubCore::DEFAULT_DISCOVERY_DEBOUNCE,
                    HubCore::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0,
                    HubCore::DEFAULT_ADDRESS_PROBE_WINDOW, K_TCP_DOMAIN);
  remote.set_interfaces(tcp, tcp);
  ASSERT_TRUE(eventually([&] {
    remote.discover();
    return remote.is_known_domain(0);
  }));
  auto asker = remote.connect(601, identity("asker"));

  std::atomic<bool> calling{true};
  std::atomic<size_t> answered{0};
  std::thread caller([&] {
    while (calling.load()) {
      if (asker->request_to(0, "host.echo", Bytes(1500, 7), 100ms)) ++answered;
    }
  });
  EXPECT_TRUE(eventually([&] { return answered.load() >= 20; }));
  gateway.reset();
  const size_t at_reset = answered.load();
  std::this_thread::sleep_for(300ms);
  calling = false;
  caller.join();
  EXPECT_LE(answered.load(), at_reset + 1) << "nothing crosses once the gateway is gone";
  tcp.close();
  multicast.close();
}

// Each TCP connection holds a reader thread: the gateway keeps at most 64,
// and closes the next one on acceptance.
TEST(Gateway, ConnectionsBeyondSixtyFourAreClosedAtOnce) {
  proto::interface::MulticastUdpInterface multicast;
  ASSERT_TRUE(multicast.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Gateway gateway(multicast, 0, 1100, 0, K_TCP_DOMAIN, "gwtest-gateway");
  auto connect = [&] {
    const int fd = test_support::connect_loopback(gateway.tcp_port());
    EXPECT_GE(fd, 0);
    return fd;
  };
  std::vector<int> kept;
  // One at a time, so that no connection waits on a full listen queue.
  for (size_t i = 0; i < Gateway::K_MAX_TCP_CLIENTS; ++i) {
    kept.push_back(connect());
    ASSERT_TRUE(eventually([&] { return gateway.tcp_client_count() == i + 1; }, 60s));
  }
  const int extra = connect();
  pollfd pfd{extra, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the 65th connection is closed";
  uint8_t byte = 0;
  EXPECT_LE(::recv(extra, &byte, 1, 0), 0);
  EXPECT_EQ(gateway.tcp_client_count(), Gateway::K_MAX_TCP_CLIENTS);
  ::close(extra);
  for (int fd : kept) ::close(fd);
  multicast.close();
}

TEST(Gateway, APortInUseFailsConstructionWithNothingBound) {
  proto::interface::TcpServerInterface squatter;
  ASSERT_TRUE(squatter.open_tcp(0, "0.0.0.0"));
  proto::interface::MulticastUdpInterface transport;
  ASSERT_TRUE(transport.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  GroupObserver observer;
  ASSERT_TRUE(observer.is_open());
  try {
    Gateway gateway(transport, 0, 1100, squatter.port(), K_TCP_DOMAIN, "gwtest-gateway");
    FAIL() << "the gateway opened a port in use";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "HubGateway: failed to open TCP listener on port " + std::to_string(squatter.port()));
  }
  // Frames sent after the failure reach the observer; none of the gateway's.
  TestHub<1> witness(201, identity("witness"));
  witness.set_interfaces(transport, transport);
  ASSERT_TRUE(eventually([&] {
    witness.discover();
    return observer.frames_from(201) > 0;
  }));
  EXPECT_EQ(observer.frames_from(1100), 0u);
  EXPECT_EQ(observer.frames_from(static_cast<uint16_t>(Gateway::K_REMOTE_ADDRESS)), 0u);
  witness.stop();
  transport.close();
}

}  // namespace
}  // namespace velmarch::bus::testing
