#include "libraries/interfaces/tcp/tcp_server_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/libraries/interfaces/receive_log.h"
#include "tests/libraries/interfaces/socket_probe.h"
#include "tests/libraries/interfaces/tcp/test_frames.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using proto::interface::TcpServerInterface;
using transport_test::make_frame;
using test_support::eventually;
using Bytes = std::vector<uint8_t>;

CustomSpan<uint8_t> view(const Bytes& b) { return CustomSpan<uint8_t>(b.data(), b.size()); }

// A plain blocking TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port, int receive_buffer = 0)
      : fd_(test_support::connect_loopback(port, {.receive_buffer = receive_buffer})) {}
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }
  void send(const Bytes& b) const { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Exactly `n` bytes, or what arrived before the deadline or end of stream.
  Bytes receive(size_t n, std::chrono::milliseconds limit = 60s) const {
    const std::string got = test_support::read_exact(fd_, n, limit);
    return Bytes(got.begin(), got.end());
  }
  // Reads and discards until the stream ends; false when it is still open
  // at the deadline.
  bool drained_to_end(std::chrono::milliseconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
    return false;
  }
  // True when the server closed the connection (end of stream or reset).
  bool closed_by_peer(std::chrono::milliseconds limit = 60s) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, int(limit.count())) <= 0) return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.open_tcp(0, "127.0.0.1")); }
  std::unique_ptr<Client> connect(int receive_buffer = 0) {
    auto c = std::make_unique<Client>(server_.port(), receive_buffer);
    EXPECT_TRUE(c->connected());
    return c;
  }
  // Connects `n` clients and waits until the server has accepted them all.
  std::vector<std::unique_ptr<Client>> connect_all(size_t n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < n; ++i) clients.push_back(connect());
    EXPECT_TRUE(eventually([&] { return server_.client_count() == n; }));
    return clients;
  }

  TcpServerInterface server_;
};

TEST_F(TcpServerTest, ChosenPortAndOpenState) {
  EXPECT_TRUE(server_.is_open());
  EXPECT_NE(server_.port(), 0);
  EXPECT_TRUE(server_.is_datagram());
  EXPECT_FALSE(server_.open()) << "a second open is refused";
  EXPECT_EQ(server_.read(nullptr, 0), -1);
  EXPECT_TRUE(transport_test::all_sockets_close_on_exec());
}

TEST_F(TcpServerTest, WriteWithoutClientsSendsNothing) {
  const Bytes frame = transport_test::worked_frame_event();
  EXPECT_FALSE(server_.has_client());
  EXPECT_FALSE(server_.write(view(frame), 1s));
}

TEST_F(TcpServerTest, FanOutReachesEveryClientInOrder) {
  auto clients = connect_all(5);
  EXPECT_TRUE(transport_test::all_sockets_close_on_exec());
  const Bytes a = transport_test::worked_frame_discovery();
  const Bytes b = transport_test::worked_frame_event();
  ASSERT_TRUE(server_.write(view(a), 1s));
  ASSERT_TRUE(server_.write(view(b), 1s));
  for (auto& c : clients) EXPECT_EQ(c->receive(a.size() + b.size()), transport_test::concat({a, b}));
}

// The writes between begin_frame and end_frame leave together at
// end_frame, in one send per client: a client that connects while a frame
// is being written receives that frame whole, like the others, and never
// the rest of it alone.
TEST_F(TcpServerTest, AFrameLeavesWholeAtItsEnd) {
  auto early = connect_all(1);
  const std::vector<Bytes> fields = {{0xB0, 0x55, 0xB0, 0x55}, {0x02}, {0x30}, {0x00, 0x00}, {0xC8, 0x00},
                                     {0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x0C, 0x00}, Bytes(500, 0x5A),
                                     {0x12, 0x34}};
  Bytes whole;
  for (const auto& f : fields) whole.insert(whole.end(), f.begin(), f.end());
  server_.begin_frame();
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(server_.write(view(fields[i]), 1s));
  auto late = connect();
  EXPECT_TRUE(eventually([&] { return server_.client_count() == 2; }, 60s));  // an ASSERT would return holding the frame
  for (size_t i = 5; i < fields.size(); ++i) EXPECT_TRUE(server_.write(view(fields[i]), 1s));
  EXPECT_TRUE(server_.end_frame());
  EXPECT_EQ(early[0]->receive(whole.size()), whole);
  EXPECT_EQ(late->receive(whole.size()), whole) << "the client that joined mid-frame";

  early.clear();
  late.reset();
  ASSERT_TRUE(eventually([&] { return server_.client_count() == 0; }, 60s));
  server_.begin_frame();
  EXPECT_TRUE(server_.write(view(whole), 1s));
  EXPECT_FALSE(server_.end_frame()) << "a frame no client took";
  server_.begin_frame();
  EXPECT_TRUE(server_.end_frame()) << "an empty frame sends nothing";
}

// With a limit, a connection beyond it is closed on acceptance; a place
// freed by a client that left is taken by the next one.
TEST_F(TcpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  server_.set_max_clients(2);
  auto clients = connect_all(2);
  auto extra = connect();
  EXPECT_TRUE(extra->closed_by_peer(60s)) << "the third connection is closed";
  EXPECT_EQ(server_.client_count(), 2u);
  clients[0]->close();
  ASSERT_TRUE(eventually([&] { return server_.client_count() == 1; }, 60s));
  auto next = connect();
  ASSERT_TRUE(eventually([&] { return server_.client_count() == 2; }, 60s)) << "the freed place is taken";
  const Bytes frame = transport_test::worked_frame_event();
  ASSERT_TRUE(server_.write(view(frame), 1s));
  EXPECT_EQ(next->receive(frame.size()), frame);
  EXPECT_EQ(clients[1]->receive(frame.size()), frame);
}

TEST_F(TcpServerTest, ClosedClientIsDroppedAndTheOthersStillReceive) {
  auto clients = connect_all(2);
  clients[0]->close();
  const Bytes frame = transport_test::worked_frame_event();
  // The server notices the close from its reader or from a failed send.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(server_.write(view(frame), 1s));
    return server_.client_count() == 1;
  }));
  ASSERT_TRUE(server_.write(view(frame), 1s));
  const Bytes got = clients[1]->receive(frame.size() * 2, 300ms);
  ASSERT_GE(got.size(), frame.size());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
}

// One client stops reading: its send times out once, it is dropped, and the
// other client keeps receiving without waiting a time-out per write.
TEST_F(TcpServerTest, StalledClientIsDroppedWithoutStallingTheOthers) {
  auto stalled = connect(4096);
  auto reader = connect();
  ASSERT_TRUE(eventually([&] { return server_.client_count() == 2; }));

  const Bytes chunk(4096, 0x5A);
  std::atomic<size_t> read_total{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) read_total += reader->receive(65536, 20ms).size();
  });

  constexpr auto K_TIMEOUT = 200ms;
  size_t writes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (server_.client_count() == 2 && writes < 10000) {
    ASSERT_TRUE(server_.write(view(chunk), K_TIMEOUT));
    ++writes;
  }
  EXPECT_EQ(server_.client_count(), 1u) << "the stalled client is dropped";
  // After the drop, writes no longer wait for the stalled client.
  const auto after_drop = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(server_.write(view(chunk), K_TIMEOUT));
  const auto fast = std::chrono::steady_clock::now() - after_drop;
  EXPECT_LT(fast, 10 * K_TIMEOUT);
  EXPECT_GE(after_drop - start, K_TIMEOUT) << "dropped by its time-out, not by an error";
  EXPECT_LT(after_drop - start, 20 * K_TIMEOUT) << "the stall cost one time-out, not one per write";
  EXPECT_TRUE(eventually([&] { return read_total == (writes + 200) * chunk.size(); }));
  stop = true;
  drain.join();
  EXPECT_TRUE(stalled->drained_to_end()) << "the server closed the stalled connection";
}

// Each client's frames reach the callbacks whole, one frame per delivery,
// however the clients' bytes interleave on the wire.
TEST_F(TcpServerTest, ClientsFramesNeverMix) {
  transport_test::ReceiveLog deliveries(server_);
  auto clients = connect_all(2);

  const Bytes x = make_frame(0x30, 1, 0x0003, Bytes(300, 'x'));
  const Bytes y = make_frame(0x40, 2, 0x0012, Bytes(500, 'y'));
  for (size_t cut : {size_t(1), size_t(9), size_t(17), x.size() / 2}) {
    clients[0]->send(Bytes(x.begin(), x.begin() + cut));
    clients[1]->send(Bytes(y.begin(), y.begin() + cut));
    clients[0]->send(Bytes(x.begin() + cut, x.end()));
    clients[1]->send(Bytes(y.begin() + cut, y.end()));
  }
  ASSERT_TRUE(eventually([&] { return deliveries.size() == 8; }));
  size_t xs = 0, ys = 0;
  for (const auto& d : deliveries.all()) {
    xs += d == x;
    ys += d == y;
  }
  EXPECT_EQ(xs, 4u);
  EXPECT_EQ(ys, 4u);
}

TEST_F(TcpServerTest, ManyClientsSendingAtOnceDeliverOnlyWholeFrames) {
  transport_test::ReceiveLog deliveries(server_);
  constexpr int K_CLIENTS = 6, K_FRAMES = 200;
  auto clients = connect_all(K_CLIENTS);
  std::vector<Bytes> frames;
  for (int i = 0; i < K_CLIENTS; ++i) frames.push_back(make_frame(0x30, uint16_t(i), 0x0001, Bytes(64 + 97 * i, uint8_t(i))));
  std::vector<std::thread> senders;
  for (int i = 0; i < K_CLIENTS; ++i) {
    senders.emplace_back([&, i] {
      Bytes burst;
      for (int k = 0; k < K_FRAMES; ++k) burst.insert(burst.end(), frames[i].begin(), frames[i].end());
      // Odd-sized pieces so that reads end inside frames.
      for (size_t at = 0; at < burst.size(); at += 333)
        clients[i]->send(Bytes(burst.begin() + at, burst.begin() + std::min(burst.size(), at + 333)));
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(eventually([&] { return deliveries.size() == size_t(K_CLIENTS * K_FRAMES); }));
  std::vector<int> per_client(K_CLIENTS, 0);
  for (const auto& d : deliveries.all()) {
    const auto it = std::find(frames.begin(), frames.end(), d);
    ASSERT_NE(it, frames.end()) << "a delivery that is not one whole frame";
    ++per_client[it - frames.begin()];
  }
  for (int n : per_client) EXPECT_EQ(n, K_FRAMES);
}

TEST_F(TcpServerTest, CallbacksRunNewestFirstUntilTheirTokenDies) {
  std::mutex mutex;
  std::vector<int> order;
  auto older = server_.add_receive_callback([&](CustomSpan<uint8_t>, size_t&) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(1);
  });
  auto newer = server_.add_receive_callback([&](CustomSpan<uint8_t>, size_t&) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(2);
  });
  auto client = connect();
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size();
  };
  client->send(transport_test::worked_frame_discovery());
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  newer.reset();
  client->send(transport_test::worked_frame_discovery());
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 1}));
}

TEST_F(TcpServerTest, EndedConnectionsAreReapedWithoutClose) {
  const int baseline = transport_test::thread_count();
  for (int round = 0; round < 3; ++round) {
    auto clients = connect_all(8);
    EXPECT_EQ(transport_test::thread_count(), baseline + 8);
    clients.clear();
    ASSERT_TRUE(eventually([&] { return server_.client_count() == 0; }));
    ASSERT_TRUE(transport_test::thread_count_reaches(baseline)) << "finished readers are joined";
  }
}

TEST_F(TcpServerTest, CloseEndsEveryThreadAndCanReopen) {
  const int threads_open = transport_test::thread_count();
  auto clients = connect_all(3);
  const size_t sockets_before_close = transport_test::open_sockets().size();
  EXPECT_TRUE(server_.close());
  EXPECT_FALSE(server_.is_open());
  EXPECT_TRUE(transport_test::thread_count_reaches(threads_open - 1)) << "acceptor and readers joined";
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_EQ(transport_test::open_sockets().size(), sockets_before_close - 4) << "listener and three connections";
  EXPECT_EQ(server_.client_count(), 0u);
  EXPECT_TRUE(server_.close());

  Client refused(server_.port());
  EXPECT_FALSE(refused.connected());

  ASSERT_TRUE(server_.open());
  auto again = connect();
  ASSERT_TRUE(eventually([&] { return server_.client_count() == 1; }));
  const Bytes frame = transport_test::worked_frame_event();
  EXPECT_TRUE(server_.write(view(frame), 1s));
  EXPECT_EQ(again->receive(frame.size()), frame);
}

TEST(TcpServer, CloseWithoutOpenAndBadAddress) {
  TcpServerInterface server;
  EXPECT_TRUE(server.close());
  EXPECT_TRUE(server.close());
  EXPECT_FALSE(server.open_tcp(0, "not-an-address"));
  EXPECT_FALSE(server.is_open());
  TcpServerInterface taken;
  ASSERT_TRUE(taken.open_tcp(0, "127.0.0.1"));
  const size_t sockets = transport_test::open_sockets().size();
  EXPECT_FALSE(server.open_tcp(taken.port(), "127.0.0.1")) << "port in use";
  EXPECT_EQ(transport_test::open_sockets().size(), sockets) << "a failed open leaves no socket";
}

}  // namespace
