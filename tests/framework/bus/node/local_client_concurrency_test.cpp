#include "framework/bus/node/local_client.h"

#include "framework/bus/tables/device_registry.h"
#include "framework/bus/tables/routing_table.h"
#include "framework/bus/tables/topic_registry.h"
#include "tests/framework/bus/support/fake_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmarch::bus {
namespace {

using namespace std::chrono_literals;
using proto::bus::MessageType;
using testing::Bytes;
using testing::FakeHooks;
using testing::make_frame;

// Answers every request the client sends from a thread of its own, echoing
// the payload, as a remote node's replies would arrive.
class Responder {
 public:
  explicit Responder(FakeHooks& hooks) {
    hooks.on_request = [this](const testing::SentRequest& r) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(r);
      }
      cv_.notify_one();
    };
  }
  void start(LocalClient* client) {
    thread_ = std::thread([this, client] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (true) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        const auto r = queue_.front();
        queue_.pop_front();
        lock.unlock();
        client->push(make_frame(MessageType::RESPONSE, "", r.payload, r.dest, r.msg_id));
        lock.lock();
      }
    });
  }
  ~Responder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<testing::SentRequest> queue_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(LocalClientConcurrency, RequestsEventsAndRegistrationsAtOnce) {
  FakeHooks hooks;
  Responder responder(hooks);
  auto client = std::make_unique<LocalClient>(
      1211, proto::bus::make_identity("conc", "rurarezivud", 1, "", ""), hooks.bindings());
  responder.start(client.get());

  std::atomic<int> events_seen{0};
  client->subscribe("tick", [&](const Bytes&) { events_seen.fetch_add(1); }, "");
  client->serve("echo", [](const Bytes& p) { return p; }, "");

  constexpr int K_REQUESTERS = 4;
  constexpr int K_REQUESTS_EACH = 100;
  constexpr int K_EVENTS = 2000;
  constexpr int K_SERVED = 500;
  std::atomic<int> good_replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < K_REQUESTERS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < K_REQUESTS_EACH; ++i) {
        const Bytes payload = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        const auto reply = client->request_to(900 + t, "remote", payload, 60000ms);
        if (reply == payload) good_replies.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < K_EVENTS; ++i) client->push(make_frame(MessageType::EVENT, "tick", {}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      client->subscribe("extra." + std::to_string(i), [](const Bytes&) {}, "");
      client->serve("svc." + std::to_string(i), [](const Bytes&) { return Bytes{}; }, "");
      (void)client->has_event_subscription(0, "extra.7");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < K_SERVED; ++i) {
      client->push(make_frame(MessageType::REQUEST, "echo", {1}, 50, static_cast<uint32_t>(i)));
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(good_replies.load(), K_REQUESTERS * K_REQUESTS_EACH);
  EXPECT_EQ(events_seen.load(), K_EVENTS);
  EXPECT_TRUE(hooks.wait_for_responses(K_SERVED));
  EXPECT_TRUE(hooks.locked(hooks.warnings).empty());
  client.reset();
}

TEST(LocalClientConcurrency, TablesUnderParallelUse) {
  TopicRegistry topics;
  DeviceRegistry devices(64);
  RoutingTable routes(64);
  PendingRequestTracker tracker;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        const std::string name = "t" + std::to_string(t) + "." + std::to_string(i % 50);
        topics.register_name(static_cast<uint16_t>(i), name);
        topics.retain(name, Bytes(i % 64, 1));
        DiscoveredDevice d;
        d.address = i % 100;
        d.last_seen = std::chrono::steady_clock::now();
        devices.upsert(d.address, std::move(d));
        routes.add_if_absent(i % 100, i, {}, true);
        tracker.deliver(i % 10, static_cast<uint32_t>(t), Bytes{1});
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)topics.matching_retained("t1.*");
      (void)topics.resolve_name(7);
      (void)devices.snapshot();
      (void)devices.has_hosted_module(3);
      (void)routes.snapshot();
      auto w = tracker.register_waiter(3);
      platform::MutexLock lock(w->mutex);
      w->cv.wait_for(lock, 1ms, [&]() REQUIRES(w->mutex) { return !w->replies.empty(); });
      lock.unlock();
      tracker.unregister(3);
    }
  });
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  stop.store(true);
  threads.back().join();
  EXPECT_LE(devices.snapshot().size(), 64u);
  EXPECT_LE(routes.snapshot().size(), 64u);
  EXPECT_FALSE(topics.resolve_name(5).empty());
}

}  // namespace
}  // namespace velmarch::bus
