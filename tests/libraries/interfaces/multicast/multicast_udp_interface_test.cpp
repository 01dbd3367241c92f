#include "libraries/interfaces/multicast/multicast_udp_interface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/libraries/interfaces/receive_log.h"
#include "tests/libraries/interfaces/socket_probe.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_process.h"
#include "tests/support/thread_wakeups.h"

namespace {

using namespace std::chrono_literals;
using proto::interface::MulticastUdpInterface;
using transport_test::open_sockets;
using test_support::eventually;
using test_support::ManualClock;
using Bytes = std::vector<uint8_t>;

constexpr const char* K_GROUP = "239.255.19.35";
constexpr uint16_t K_PORT = 47765;

CustomSpan<uint8_t> view(const Bytes& b) { return CustomSpan<uint8_t>(b.data(), b.size()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

using Received = transport_test::ReceiveLog;

// Writes `fields` as one frame.
bool send_frame(MulticastUdpInterface& t, const std::vector<Bytes>& fields) {
  t.begin_frame();
  bool ok = true;
  for (const auto& f : fields) ok &= t.write(view(f), 1s);
  return t.end_frame() && ok;
}

std::vector<Bytes> ten_fields(uint8_t tag) {
  std::vector<Bytes> fields;
  for (uint8_t i = 0; i < 10; ++i) fields.push_back(Bytes(size_t(i % 4) + 1, uint8_t(tag + i)));
  return fields;
}

Bytes joined(const std::vector<Bytes>& fields) {
  Bytes out;
  for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(MulticastUdp, OpenMulticastArgumentErrors) {
  struct Case { const char* name; const char* group; uint16_t port; const char* iface; };
  const Case cases[] = {
      {"empty group", "", K_PORT, "0.0.0.0"},
      {"port 0", K_GROUP, 0, "0.0.0.0"},
      {"group not dotted IPv4", "bus.local", K_PORT, "0.0.0.0"},
      {"group not IPv4 at all", "ff02::1", K_PORT, "0.0.0.0"},
      {"interface not dotted IPv4", K_GROUP, K_PORT, "lo"},
      {"group not multicast", "10.1.2.3", K_PORT, "0.0.0.0"},
      {"interface not on this host", K_GROUP, K_PORT, "10.77.77.77"},
  };
  const size_t sockets = open_sockets().size();
  for (const auto& c : cases) {
    MulticastUdpInterface t;
    EXPECT_FALSE(t.open_multicast(c.group, c.port, c.iface)) << c.name;
    EXPECT_FALSE(t.is_open()) << c.name;
    EXPECT_EQ(open_sockets().size(), sockets) << c.name << ": no socket left behind";
    EXPECT_FALSE(t.write(view(bytes("x")), 1s)) << c.name;
    EXPECT_FALSE(t.open()) << c.name << ": the stored values still fail";
  }
}

TEST(MulticastUdp, OpenAndCloseAreIdempotent) {
  MulticastUdpInterface t;
  EXPECT_TRUE(t.close()) << "never opened";
  ASSERT_TRUE(t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  EXPECT_TRUE(t.is_open());
  EXPECT_TRUE(t.is_datagram());
  EXPECT_TRUE(transport_test::all_sockets_close_on_exec());
  const size_t sockets = open_sockets().size();
  const int threads = transport_test::thread_count();
  EXPECT_TRUE(t.open());
  EXPECT_EQ(open_sockets().size(), sockets) << "a second open changes nothing";
  EXPECT_EQ(transport_test::thread_count(), threads);
  EXPECT_TRUE(t.close());
  EXPECT_FALSE(t.is_open());
  EXPECT_EQ(open_sockets().size(), sockets - 1);
  EXPECT_TRUE(transport_test::thread_count_reaches(threads - 1));
  EXPECT_TRUE(t.close());

  ASSERT_TRUE(t.open()) << "reopens with the stored group";
  Received rx(t);
  const Bytes hello = bytes("again");
  ASSERT_TRUE(t.write(view(hello), 1s));
  EXPECT_TRUE(rx.wait_for(hello));
}

TEST(MulticastUdp, FrameLeavesAsOneDatagramAndOwnDatagramsLoopBack) {
  MulticastUdpInterface t;
  ASSERT_TRUE(t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Received rx(t);

  const auto fields = ten_fields(0x10);
  ASSERT_TRUE(send_frame(t, fields));
  t.begin_frame();
  EXPECT_TRUE(t.end_frame()) << "an empty frame";
  const Bytes single = bytes("outside a frame");
  ASSERT_TRUE(t.write(view(single), 1s));

  ASSERT_TRUE(eventually([&] { return rx.size() >= 2; }));
  EXPECT_EQ(rx.all(), (std::vector<Bytes>{joined(fields), single})) << "the empty frame sent nothing";
}

// A 1 MiB message leaves as 262 datagrams of a full frame each (4014 DATA
// bytes, 4054 on the wire). While the receiver's reader is held up, its
// socket must keep all of them: the reader here blocks in its callback on
// the first datagram until every datagram of the burst has come back to the
// sender, so each has been offered to the receiver's socket by then. A
// marker sent after the release closes the burst.
TEST(MulticastUdp, AStarvedReaderLosesNoneOfAMebibyteBurst) {
  constexpr size_t K_BURST = 262;
  constexpr size_t K_DATAGRAM = 4054;
  MulticastUdpInterface receiver;
  MulticastUdpInterface sender;
  ASSERT_TRUE(receiver.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  ASSERT_TRUE(sender.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  EXPECT_GE(receiver.receive_buffer_size(), MulticastUdpInterface::K_RECEIVE_BUFFER_SIZE)
      << "the kernel granted a smaller receive buffer";

  struct Tally {
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    size_t burst = 0;
    bool marker = false;
    std::atomic<size_t> echoed{0};  // the burst's datagrams back at the sender
  };
  auto tally = std::make_shared<Tally>();
  auto count = receiver.add_receive_callback([tally](CustomSpan<uint8_t> data, size_t&) {
    std::unique_lock<std::mutex> lock(tally->mutex);
    if (data.size() == 1) {
      tally->marker = true;
    } else {
      ++tally->burst;
    }
    if (!tally->held) {
      tally->held = true;
      tally->cv.notify_all();
      tally->cv.wait(lock, [&] { return tally->released; });
    }
    tally->cv.notify_all();
  });
  auto echo = sender.add_receive_callback([tally](CustomSpan<uint8_t> data, size_t&) {
    if (data.size() == K_DATAGRAM) ++tally->echoed;
  });

  const Bytes datagram(K_DATAGRAM, 0x5A);
  ASSERT_TRUE(sender.write(view(datagram), 1s));
  {
    std::unique_lock<std::mutex> lock(tally->mutex);
    ASSERT_TRUE(tally->cv.wait_for(lock, 60s, [&] { return tally->held; }));
  }
  for (size_t i = 0; i < K_BURST; ++i) ASSERT_TRUE(sender.write(view(datagram), 1s));
  EXPECT_TRUE(eventually([&] { return tally->echoed.load() == K_BURST + 1; }, 60s));
  {
    std::lock_guard<std::mutex> lock(tally->mutex);
    tally->released = true;
  }
  tally->cv.notify_all();
  const Bytes marker(1, 0x01);
  ASSERT_TRUE(sender.write(view(marker), 1s));
  std::unique_lock<std::mutex> lock(tally->mutex);
  ASSERT_TRUE(tally->cv.wait_for(lock, 60s, [&] { return tally->marker; }));
  EXPECT_EQ(tally->burst, K_BURST + 1) << "datagrams lost while the reader was held";
}

// The steady clock, except that its first reading from a thread other than
// the one that built it waits until released: a transport's reader thread,
// when it first looks at the time to wait for a datagram, stops there,
// holding no lock of the transport, as a reader that gets no processor.
class ReaderHold : public velmarch::MonotonicClock {
 public:
  time_point now() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != builder_ && !held_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return steady().now();
  }
  bool wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;  // guards held_ and released_
  mutable std::condition_variable cv_;
  const std::thread::id builder_ = std::this_thread::get_id();
  mutable bool held_ = false;
  bool released_ = false;
};

// While the reader is held, receive_pending hands every datagram waiting in
// the socket to the callbacks, in order, before it returns.
TEST(MulticastUdp, ReceivePendingHandsOverWhatWaitsInTheSocket) {
  ReaderHold hold;
  MulticastUdpInterface receiver(hold);
  struct Release {
    ReaderHold& hold;
    ~Release() { hold.release(); }  // before the receiver's close() joins its reader
  } release{hold};
  ASSERT_TRUE(receiver.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Received rx(receiver);
  ASSERT_TRUE(hold.wait_until_held());
  MulticastUdpInterface sender;
  ASSERT_TRUE(sender.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Received echo(sender);
  const std::vector<Bytes> sent = {bytes("first"), bytes("second"), bytes("third")};
  for (const Bytes& datagram : sent) ASSERT_TRUE(sender.write(view(datagram), 1s));
  // Each datagram reaches every socket of the group in one pass: back at
  // the sender, it waits in the receiver's socket too.
  ASSERT_TRUE(eventually([&] { return echo.size() == sent.size(); }));
  EXPECT_TRUE(rx.all().empty());
  receiver.receive_pending();
  EXPECT_EQ(rx.all(), sent);
}

TEST(MulticastUdp, EveryTransportOnTheGroupGetsEveryDatagramNewestCallbackFirst) {
  MulticastUdpInterface a, b;
  ASSERT_TRUE(a.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  ASSERT_TRUE(b.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  std::mutex mutex;
  std::vector<std::pair<int, Bytes>> calls;
  auto record = [&](int who) {
    return [&, who](CustomSpan<uint8_t> data, size_t&) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(who, Bytes(data.begin(), data.end()));
    };
  };
  auto older = b.add_receive_callback(record(1));
  auto newer = b.add_receive_callback(record(2));
  Received at_a(a);

  const Bytes frame = joined(ten_fields(0x40));
  ASSERT_TRUE(a.write(view(frame), 1s));
  EXPECT_TRUE(at_a.wait_for(frame)) << "the sender's own copy";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::pair<int, Bytes>>{{2, frame}, {1, frame}}));
  }

  newer.reset();
  ASSERT_TRUE(a.write(view(frame), 1s));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls.back().first, 1) << "a dropped token stops its callback";
  }
  // The callbacks write into this test's locals: no delivery may outlive them.
  a.close();
  b.close();
}

TEST(MulticastUdp, OnlyJoinedGroupsAreDelivered) {
  MulticastUdpInterface ours, other;
  ASSERT_TRUE(ours.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  ASSERT_TRUE(other.open_multicast("239.255.19.36", K_PORT, "0.0.0.0"));
  Received rx_ours(ours), rx_other(other);
  const Bytes foreign = bytes("other group"), own = bytes("our group");
  ASSERT_TRUE(other.write(view(foreign), 1s));
  ASSERT_TRUE(rx_other.wait_for(foreign));
  ASSERT_TRUE(ours.write(view(own), 1s));
  ASSERT_TRUE(rx_ours.wait_for(own));
  EXPECT_EQ(rx_ours.all(), (std::vector<Bytes>{own}));
  EXPECT_EQ(rx_other.all(), (std::vector<Bytes>{foreign}));
}

TEST(MulticastUdp, ConcurrentFramesNeverMix) {
  MulticastUdpInterface sender, receiver;
  ASSERT_TRUE(sender.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  ASSERT_TRUE(receiver.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Received rx(receiver);
  constexpr int K_FRAMES = 200;
  const auto fields_a = ten_fields(0x20), fields_b = ten_fields(0x80);
  std::thread ta([&] { for (int i = 0; i < K_FRAMES; ++i) EXPECT_TRUE(send_frame(sender, fields_a)); });
  std::thread tb([&] { for (int i = 0; i < K_FRAMES; ++i) EXPECT_TRUE(send_frame(sender, fields_b)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(eventually([&] { return rx.size() == 2 * K_FRAMES; }));
  const Bytes a = joined(fields_a), b = joined(fields_b);
  for (const auto& d : rx.all()) ASSERT_TRUE(d == a || d == b) << "a mixed datagram";
}

TEST(MulticastUdp, EncryptedAndPlainEndpointsOnOneGroup) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  MulticastUdpInterface keyed, keyed_peer, plain;
  keyed.set_encryption_key(key);
  keyed_peer.set_encryption_key(key);
  EXPECT_TRUE(keyed.is_encryption_enabled());
  EXPECT_FALSE(plain.is_encryption_enabled());
  for (auto* t : {&keyed, &keyed_peer, &plain}) ASSERT_TRUE(t->open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Received rx_keyed(keyed_peer), rx_plain(plain);

  Bytes frame(100);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  ASSERT_TRUE(keyed.write(view(frame), 1s));
  ASSERT_TRUE(keyed.write(view(frame), 1s));
  ASSERT_TRUE(eventually([&] { return rx_keyed.size() == 2 && rx_plain.size() == 2; }));
  EXPECT_EQ(rx_keyed.all(), (std::vector<Bytes>{frame, frame}));
  const auto raw = rx_plain.all();
  for (const auto& d : raw) {
    EXPECT_EQ(d.size(), 112u) << "nonce ahead of the frame";
    EXPECT_FALSE(std::equal(frame.begin(), frame.end(), d.begin() + 12)) << "enciphered";
  }
  EXPECT_NE(Bytes(raw[0].begin(), raw[0].begin() + 12), Bytes(raw[1].begin(), raw[1].begin() + 12))
      << "every datagram has a fresh nonce";

  // What the plain endpoint sends is unreadable to the keyed one; a datagram
  // too short to hold a nonce is dropped before any callback.
  const Bytes plain_frame = bytes("a plain frame of some length");
  ASSERT_TRUE(plain.write(view(plain_frame), 1s));
  ASSERT_TRUE(plain.write(view(Bytes(12, 0xEE)), 1s));
  const Bytes marker = bytes("keyed marker");
  ASSERT_TRUE(rx_plain.wait_for(Bytes(12, 0xEE)));
  ASSERT_TRUE(keyed.write(view(marker), 1s));
  ASSERT_TRUE(rx_keyed.wait_for(marker));
  const auto got = rx_keyed.all();
  ASSERT_EQ(got.size(), 4u) << "frame, frame, the plain frame deciphered, marker; the 12-byte datagram dropped";
  EXPECT_EQ(got[2].size(), plain_frame.size() - 12);
  EXPECT_NE(got[2], Bytes(plain_frame.begin() + 12, plain_frame.end()));

  keyed.disable_encryption();
  EXPECT_FALSE(keyed.is_encryption_enabled());
  const Bytes clear = bytes("clear again");
  ASSERT_TRUE(keyed.write(view(clear), 1s));
  EXPECT_TRUE(rx_plain.wait_for(clear));
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool open = false;
    reader_ = test_support::thread_started_by([&] { open = t_.open_multicast(K_GROUP, K_PORT, "0.0.0.0"); });
    ASSERT_TRUE(open);
    ASSERT_NE(reader_, 0);
  }
  // The count once the reader has looked at the time and at the requests
  // made so far: it begins two waits after they were made, the second after
  // a whole turn of its loop.
  void expect_no_rejoin(uint64_t count) {
    for (int turn = 0; turn < 2; ++turn) {
      clock_.advance(0ns);
      ASSERT_TRUE(clock_.await_waiting()) << "the reader waits again";
    }
    EXPECT_EQ(t_.rejoin_count(), count);
  }
  bool wait_rejoins(uint64_t count) { return eventually([&] { return t_.rejoin_count() == count; }); }
  // A datagram sent now comes back through the (re)joined socket.
  void expect_delivery(const std::string& text) {
    const Bytes b = bytes(text);
    ASSERT_TRUE(t_.write(view(b), 1s));
    EXPECT_TRUE(rx_.wait_for(b)) << text;
  }

  ManualClock clock_;
  MulticastUdpInterface t_{clock_};
  Received rx_{t_};
  pid_t reader_ = 0;
};

TEST_F(WatchdogTest, RejoinsAfterSilenceAndTrafficRestartsTheClock) {
  clock_.advance(MulticastUdpInterface::K_SILENCE_WATCHDOG_THRESHOLD - 1s);
  expect_no_rejoin(0);
  clock_.advance(1s);
  ASSERT_TRUE(wait_rejoins(1));
  expect_delivery("after the first rejoin");

  // The own datagram above restarted the silence clock.
  clock_.advance(MulticastUdpInterface::K_SILENCE_WATCHDOG_THRESHOLD - 1s);
  expect_delivery("keeps it alive");
  clock_.advance(2s);
  expect_no_rejoin(1);
  clock_.advance(MulticastUdpInterface::K_SILENCE_WATCHDOG_THRESHOLD);
  ASSERT_TRUE(wait_rejoins(2));
  expect_delivery("after the second rejoin");
}

TEST_F(WatchdogTest, ThreeFailedRequestsInARowRejoin) {
  t_.notify_request_outcome(false);
  t_.notify_request_outcome(false);
  t_.notify_request_outcome(true);
  t_.notify_request_outcome(false);
  t_.notify_request_outcome(false);
  expect_no_rejoin(0);
  t_.notify_request_outcome(false);
  ASSERT_TRUE(wait_rejoins(1));
  expect_delivery("after the requested rejoin");
}

TEST_F(WatchdogTest, MissingSocketNeitherSpinsNorSends) {
  // New values are stored for the next (re)join; this one cannot succeed.
  EXPECT_TRUE(t_.open_multicast(K_GROUP, K_PORT, "not-an-address"));
  const size_t sockets = open_sockets().size();
  for (int i = 0; i < 3; ++i) t_.notify_request_outcome(false);
  ASSERT_TRUE(wait_rejoins(1));
  EXPECT_EQ(open_sockets().size(), sockets - 1);
  EXPECT_TRUE(t_.is_open());
  EXPECT_FALSE(t_.write(view(bytes("nowhere")), 1s));

  // A reader that waits is found asleep in poll() for the time its clock
  // gives; one that spins never sleeps there.
  EXPECT_TRUE(eventually([&] { return test_support::poll_timeout_of(reader_) > 0; }))
      << "the reader waits while it has no socket";
  expect_no_rejoin(1);

  EXPECT_TRUE(t_.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  clock_.advance(MulticastUdpInterface::K_SILENCE_WATCHDOG_THRESHOLD);
  ASSERT_TRUE(wait_rejoins(2));
  expect_delivery("back on the group");
}

// On the steady clock the reader sleeps through the silence until the
// watchdog is due, and a requested rejoin or close() wakes it.
TEST(MulticastUdp, AnIdleReaderSleepsUntilSomethingIsDue) {
  MulticastUdpInterface t;
  const auto opened = std::chrono::steady_clock::now();
  bool open = false;
  const pid_t reader = test_support::thread_started_by([&] { open = t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"); });
  ASSERT_TRUE(open);
  ASSERT_NE(reader, 0);

  // A reader paced by a receive time-out would be found in waits of that
  // length; one that sleeps, in a wait for the rest of the silence.
  EXPECT_TRUE(eventually([&] {
    return test_support::poll_timeout_of(reader) > 5 * MulticastUdpInterface::K_RECEIVE_TIMEOUT.count();
  })) << "the reader sleeps until the silence is due";
  EXPECT_EQ(t.rejoin_count(), 0u);

  ASSERT_TRUE(eventually([&] { return t.rejoin_count() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, MulticastUdpInterface::K_SILENCE_WATCHDOG_THRESHOLD)
      << "rejoined before the silence threshold";
  Received rx(t);
  const Bytes after = bytes("after the silence");
  ASSERT_TRUE(t.write(view(after), 1s));
  EXPECT_TRUE(rx.wait_for(after));

  for (int i = 0; i < 3; ++i) t.notify_request_outcome(false);
  ASSERT_TRUE(eventually([&] { return t.rejoin_count() == 2; })) << "a requested rejoin wakes the reader";
  EXPECT_TRUE(t.close());
  EXPECT_TRUE(eventually([&] { return test_support::thread_ids().count(reader) == 0; }));
}

TEST(MulticastUdp, CloseIsFinalEvenWithARejoinPending) {
  const size_t sockets = open_sockets().size();
  for (int round = 0; round < 20; ++round) {
    MulticastUdpInterface t;
    ASSERT_TRUE(t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
    for (int i = 0; i < 3; ++i) t.notify_request_outcome(false);
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    ASSERT_TRUE(t.close());
    ASSERT_EQ(open_sockets().size(), sockets) << "round " << round;
    EXPECT_FALSE(t.write(view(bytes("x")), 1s));
  }
}

// Senders keep using the socket while it is replaced and finally closed.
// They send empty datagrams: those reach the reader as "no datagram", so the
// requested rejoins still happen under this traffic.
TEST(MulticastUdp, SendersSurviveRejoinsAndClose) {
  ManualClock clock;
  MulticastUdpInterface t(clock);
  ASSERT_TRUE(t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&] {
      while (!stop) {
        if (t.write(CustomSpan<uint8_t>(nullptr, 0), 1s)) ++sent;
        std::this_thread::yield();
      }
    });
  // The senders are waited for on each socket, the first and every
  // replacement, so that the sends overlap the rejoins on every run.
  const auto sends_go_on = [&] {
    const int before = sent.load();
    return eventually([&] { return sent.load() > before; });
  };
  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(sends_go_on()) << "before rejoin " << n;
    for (int i = 0; i < 3; ++i) t.notify_request_outcome(false);
    ASSERT_TRUE(eventually([&] { return t.rejoin_count() == n; }));
  }
  EXPECT_TRUE(sends_go_on()) << "after the last rejoin";
  t.close();
  stop = true;
  for (auto& s : senders) s.join();
  EXPECT_FALSE(t.is_open());
  EXPECT_FALSE(t.write(CustomSpan<uint8_t>(nullptr, 0), 1s));
}

// A peer we did not write: Python's socket module on the same group.
TEST(MulticastUdp, RoundTripWithPythonPeer) {
  MulticastUdpInterface t;
  ASSERT_TRUE(t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
  Received rx(t);
  test_support::TestProcess peer(
      {PYTHON3, MULTICAST_PEER_SCRIPT, K_GROUP,
       std::to_string(K_PORT), "2"});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.read_line(), "ready");

  const std::vector<Bytes> ping = {bytes("PING"), bytes(":frame-one:"), Bytes{0x00, 0xFF, 0xB0, 0x55}};
  ASSERT_TRUE(send_frame(t, ping));
  Bytes pong = joined(ping);
  std::memcpy(pong.data(), "PONG", 4);
  EXPECT_TRUE(rx.wait_for(joined(ping))) << "our own datagram loops back";
  EXPECT_TRUE(rx.wait_for(pong));

  Bytes big = bytes("PING");
  big.resize(4096, 0x3C);
  ASSERT_TRUE(t.write(view(big), 1s));
  std::memcpy(big.data(), "PONG", 4);
  EXPECT_TRUE(rx.wait_for(big));
  EXPECT_EQ(peer.wait_exit(), 0);
}

// Our transport in a second process, plain and keyed.
TEST(MulticastUdp, RoundTripBetweenTwoProcesses) {
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  for (bool keyed : {false, true}) {
    MulticastUdpInterface t;
    if (keyed) {
      std::array<uint8_t, 32> key{};
      for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
      t.set_encryption_key(key);
    }
    ASSERT_TRUE(t.open_multicast(K_GROUP, K_PORT, "0.0.0.0"));
    Received rx(t);
    std::vector<std::string> argv = {MULTICAST_ECHO_PEER, K_GROUP, std::to_string(K_PORT), "1"};
    if (keyed) argv.push_back(key_hex);
    test_support::TestProcess peer(argv);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.read_line(), "ready") << (keyed ? "keyed" : "plain");
    const Bytes ping = bytes(keyed ? "PING keyed" : "PING plain");
    ASSERT_TRUE(t.write(view(ping), 1s));
    Bytes pong = ping;
    std::memcpy(pong.data(), "PONG", 4);
    EXPECT_TRUE(rx.wait_for(pong)) << (keyed ? "keyed" : "plain");
    EXPECT_EQ(peer.wait_exit(), 0);
  }
}

}  // namespace
