#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using proto::bus::Origin;

// Two nodes on one wire: a server and a requester.
class HubRequests : public ::testing::Test {
 protected:
  HubRequests() : server_(200, "server", &wire_), asker_(201, "asker", &wire_) {
    server_.attach();
    asker_.attach();
    server_.set_warning_sink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      warnings_.push_back(text);
    });
  }

  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

  FakeWire wire_;
  FakeWireHub server_;
  FakeWireHub asker_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(HubRequests, ReplyOrTimeout) {
  server_.serve(
      "echo", [](const Bytes& in) { return Bytes(in.rbegin(), in.rend()); }, "reverses");
  EXPECT_EQ(asker_.request("echo", Bytes{1, 2, 3}, 60000ms), (Bytes{3, 2, 1}));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(asker_.request("nobody.serves", Bytes{1}, 150ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  server_.serve(
      "empty", [](const Bytes&) { return Bytes{}; }, "");
  const auto empty = asker_.request("empty", Bytes{}, 60000ms);
  ASSERT_TRUE(empty.has_value()) << "an empty reply is a reply";
  EXPECT_TRUE(empty->empty());
  // A zero budget does not wait for a reply. The ceiling is many times the
  // microseconds this takes, so a loaded machine's stalls stay under it,
  // while a request that ignored its budget would wait forever.
  const auto at_once = std::chrono::steady_clock::now();
  EXPECT_EQ(asker_.request("nobody.serves", Bytes{1}, 0ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - at_once, 10s);
}

TEST_F(HubRequests, EveryHandlerOfATopicReplies) {
  server_.serve(
      "twice", [](const Bytes&) { return Bytes{1}; }, "");
  server_.serve(
      "twice", [](const Bytes&) { return Bytes{2}; }, "");
  const auto reply = asker_.request("twice", Bytes{}, 60000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(*reply == Bytes{1} || *reply == Bytes{2});
  ASSERT_TRUE(eventually([&] { return server_.sent_of(MessageType::RESPONSE).size() == 2; }));
  const auto replies = server_.sent_of(MessageType::RESPONSE);
  EXPECT_EQ(replies[0].decoded.msg_id, replies[1].decoded.msg_id);
  EXPECT_EQ(replies[0].dest, 201u);
  EXPECT_EQ(replies[0].decoded.origin, (Origin{0, 200}));
}

TEST_F(HubRequests, PatternsAnswerOnlyNamesTheNodeKnows) {
  server_.on_request(
      "svc.*",
      [](const std::string& topic, const Bytes&, uint32_t) {
        return Bytes(topic.begin(), topic.end());
      },
      "");
  EXPECT_EQ(asker_.request("svc.status", Bytes{}, 150ms), std::nullopt);
  server_.advertise("svc.status", "", proto::bus::TopicKind::kEvent, {}, false);
  EXPECT_EQ(asker_.request("svc.status", Bytes{}, 60000ms),
            (Bytes{'s', 'v', 'c', '.', 's', 't', 'a', 't', 'u', 's'}));
}

TEST_F(HubRequests, ARequestWithoutTopicIdFindsNoHandler) {
  // A name whose topic id is 0, so that its handler sits under id 0.
  std::string name;
  for (int i = 0; proto::bus::topic_hash(name.c_str()) != 0; ++i) name = "t" + std::to_string(i);
  server_.serve(
      name, [](const Bytes&) { return Bytes{1}; }, "");
  EXPECT_EQ(asker_.request(name, Bytes{}, 150ms), std::nullopt);
}

TEST_F(HubRequests, ANodesOwnRequestIsAnsweredNeitherByItNorByItsClients) {
  FakeWireHub alone(300, "alone");
  alone.attach();
  std::atomic<int> client_ran{0};
  alone.serve(
      "x", [](const Bytes&) { return Bytes{1}; }, "");
  auto client = alone.connect(311, identity("c"));
  client->serve(
      "x",
      [&](const Bytes&) {
        ++client_ran;
        return Bytes{2};
      },
      "");
  EXPECT_EQ(alone.request("x", Bytes{}, 200ms), std::nullopt);
  EXPECT_EQ(client_ran.load(), 1) << "the client heard the request by loop-back";
}

TEST_F(HubRequests, AThrowingHandlerSendsNoReplyAndTheNextOneStillRuns) {
  server_.serve(
      "fragile", [](const Bytes&) -> Bytes { throw std::runtime_error("no parse"); }, "");
  server_.serve(
      "fragile", [](const Bytes&) -> Bytes { throw 7; }, "");
  server_.serve(
      "fragile", [](const Bytes&) { return Bytes{5}; }, "");
  EXPECT_EQ(asker_.request("fragile", Bytes{}, 60000ms), (Bytes{5}));
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_EQ(warnings()[0],
            "[bus] REQUEST handler for 'fragile' threw on this payload (malformed/unexpected?): "
            "no parse - dropping, requester will see a timeout");
  EXPECT_EQ(warnings()[1],
            "[bus] REQUEST handler for 'fragile' threw a non-std::exception on this payload - "
            "dropping, requester will see a timeout");
  EXPECT_EQ(server_.sent_of(MessageType::RESPONSE).size(), 1u);
}

// A served topic whose handler blocks until released.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Serves "slow" on `hub` with a handler that waits at `gate` and counts.
void serve_gated(FakeWireHub& hub, Gate& gate, std::atomic<int>& handled) {
  hub.serve(
      "slow",
      [&](const Bytes&) {
        gate.wait();
        ++handled;
        return Bytes{};
      },
      "");
}

WireFrame request_frame(const std::string& topic, uint32_t msg_id) {
  WireFrame frame;
  frame.type = MessageType::REQUEST;
  frame.source = 201;
  frame.dest = HubCore::BROADCAST_ADDRESS;
  FrameMembers m;
  m.topic_id = proto::bus::topic_hash(topic.c_str());
  m.msg_id = msg_id;
  frame.members = encode_members(select_members(MessageType::REQUEST, m));
  frame.data = Bytes{1};
  return frame;
}

TEST_F(HubRequests, TheRequestQueueIsBounded) {
  Gate gate;
  std::atomic<int> handled{0};
  serve_gated(server_, gate, handled);
  server_.receive(request_frame("slow", 1));
  ASSERT_TRUE(gate.wait_entered(1));
  const int extra = 6;
  for (uint32_t i = 0; i < HubCore::K_MAX_REQUEST_QUEUE + extra; ++i) {
    server_.receive(request_frame("slow", 2 + i));
  }
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("[bus] request queue full (1024 waiting)", 0), 0u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return handled.load() == 1 + int(HubCore::K_MAX_REQUEST_QUEUE); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handled.load(), 1 + int(HubCore::K_MAX_REQUEST_QUEUE));
}

TEST_F(HubRequests, TheRequestQueueIsBoundedInBytes) {
  Gate gate;
  std::atomic<int> handled{0};
  serve_gated(server_, gate, handled);
  server_.receive(request_frame("slow", 1));
  ASSERT_TRUE(gate.wait_entered(1));
  // Far fewer requests than the queue takes, but of 256 KiB each.
  const Bytes large(256 * 1024, 7);
  for (uint32_t i = 0; i < 100; ++i) {
    WireFrame frame = request_frame("slow", 2 + i);
    frame.data = large;
    server_.receive(frame);
    EXPECT_LE(server_.queued_request_bytes(), HubCore::K_MAX_REQUEST_QUEUE_BYTES);
  }
  const int queued = int(HubCore::K_MAX_REQUEST_QUEUE_BYTES / large.size()) - 1;
  gate.open();
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("[bus] request queue full (8388608 bytes waiting)", 0), 0u)
      << warnings()[0];
  ASSERT_TRUE(eventually([&] { return handled.load() == 1 + queued; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handled.load(), 1 + queued);
  EXPECT_EQ(server_.queued_request_bytes(), 0u);
}

TEST_F(HubRequests, QueuedRequestsDieWithTheNode) {
  Gate gate;
  std::atomic<int> handled{0};
  auto doomed = std::make_unique<FakeWireHub>(250, "doomed");
  doomed->attach();
  serve_gated(*doomed, gate, handled);
  doomed->receive(request_frame("slow", 1));
  ASSERT_TRUE(gate.wait_entered(1));
  doomed->receive(request_frame("slow", 2));
  // The node stays alive until its destructor has joined the worker, which
  // is held in the gate: reading its flag through this pointer is safe.
  const FakeWireHub* node = doomed.get();
  std::thread destroyer([&] { doomed.reset(); });
  // Open the gate once the destructor has asked the workers to stop, so
  // the queued request can only be dropped.
  const bool stopping = eventually([&] { return node->request_workers_stopping(); });
  gate.open();
  destroyer.join();
  ASSERT_TRUE(stopping) << "the destructor never asked the workers to stop";
  EXPECT_EQ(handled.load(), 1) << "the running task finished, the queued one was dropped";
}

}  // namespace
}  // namespace velmarch::bus::testing
