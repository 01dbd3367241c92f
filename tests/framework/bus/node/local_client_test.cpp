#include "framework/bus/node/local_client.h"

#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/bus/support/fake_hooks.h"
#include "tests/framework/bus/support/marker_test_util.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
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
using Clock = std::chrono::steady_clock;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A typed message as publish<T> and subscribe<T> expect it.
struct Greeting {
  static constexpr const char* K_BUS_TOPIC = "greeting";
  std::string text;
  Bytes build() const {
    Envelope e;
    e.fields["text"] = text;
    return encode_envelope(e);
  }
  static Greeting parse(const Bytes& payload) {
    return Greeting{decode_envelope(payload).fields["text"]};
  }
};

class LocalClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalClient> make_client(const char* name = "logger", uint32_t address = 1211) {
    return std::make_unique<LocalClient>(
        address, proto::bus::make_identity(name, "rurarezivud", 1, "", ""), hooks_.bindings());
  }
  // Serves "slow" on `client` and pushes it a request, which holds the
  // client's worker until the promise returned is set (or destroyed);
  // returns once that request runs. Later "slow" requests return at once.
  static std::promise<void> hold_worker(LocalClient& client) {
    std::promise<void> release;
    auto first_running = std::make_shared<std::promise<void>>();
    std::future<void> running = first_running->get_future();
    auto runs = std::make_shared<std::atomic<int>>(0);
    client.serve("slow", [released = release.get_future().share(), first_running, runs](const Bytes&) {
      if (runs->fetch_add(1) == 0) {
        first_running->set_value();
        released.wait();
      }
      return Bytes{};
    }, "");
    client.push(make_frame(MessageType::REQUEST, "slow", {}, 1, 0));
    running.wait();
    return release;
  }
  FakeHooks hooks_;
};

TEST_F(LocalClientTest, SendAndTypedPublishGoThroughTheEventHook) {
  auto client = make_client();
  EXPECT_EQ(client->address(), 1211u);
  EXPECT_EQ(client->send(77, "x.y", {1, 2}), 102u);
  client->publish(Greeting{"hi"});
  const auto events = hooks_.locked(hooks_.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dest, 77u);
  EXPECT_EQ(events[0].topic, "x.y");
  EXPECT_EQ(events[1].dest, 0xFFFFFFFFu);
  EXPECT_EQ(events[1].topic, "greeting");
  EXPECT_EQ(Greeting::parse(events[1].payload).text, "hi");

  LocalClient bare(1, proto::bus::NodeIdentity{}, LocalClientBindings{});
  EXPECT_EQ(bare.send(77, "x.y", {1}), 0u);
}

TEST_F(LocalClientTest, SubscribeReplaysRetainedThenRegistersThenNotes) {
  hooks_.retained = {{"log.entry", {1}}, {"log.line", {2}}, {"other", {3}}};
  auto client = make_client();
  std::vector<Bytes> seen;
  const auto caller = std::this_thread::get_id();
  client->subscribe(
      "log.*",
      [&](const Bytes& p) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        seen.push_back(p);
      },
      "all logs");
  EXPECT_EQ(seen, (std::vector<Bytes>{{1}, {2}}));
  EXPECT_EQ(hooks_.locked(hooks_.patterns_asked), std::vector<std::string>{"log.*"});
  EXPECT_EQ(hooks_.locked(hooks_.subscriptions),
            (std::vector<std::pair<std::string, std::string>>{{"log.*", "all logs"}}));

  client->push(make_frame(MessageType::EVENT, "log.line", {9}));
  EXPECT_EQ(seen.back(), (Bytes{9}));
}

TEST_F(LocalClientTest, ReplayThatThrowsLeavesTheHandlerUnregistered) {
  hooks_.retained = {{"t", {1}}};
  auto client = make_client();
  int calls = 0;
  EXPECT_THROW(client->subscribe(
                   "t",
                   [&](const Bytes&) {
                     ++calls;
                     throw std::runtime_error("bad retained");
                   },
                   ""),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(hooks_.locked(hooks_.subscriptions).empty());
  EXPECT_FALSE(client->has_event_subscription(proto::bus::topic_hash("t"), "t"));
  client->push(make_frame(MessageType::EVENT, "t", {2}));
  EXPECT_EQ(calls, 1);
}

TEST_F(LocalClientTest, EmptyHooksStillRegisterHandlers) {
  LocalClient bare(1, proto::bus::NodeIdentity{}, LocalClientBindings{});
  int calls = 0;
  bare.subscribe("t", [&](const Bytes&) { ++calls; }, "");
  bare.push(make_frame(MessageType::EVENT, "t", {}));
  EXPECT_EQ(calls, 1);

  bool served = false;
  bare.serve("q", [&](const Bytes&) { served = true; return Bytes{}; }, "");
  bare.push(make_frame(MessageType::REQUEST, "q", {}, 5, 1));  // taken, not queued
  EXPECT_FALSE(bare.request_to(5, "q", {}, 0ms).has_value());
  EXPECT_TRUE(bare.call(5, "q", {}, 0ms).empty());
  bare.advertise("nothing", "");
  EXPECT_FALSE(served);
}

// Finds a topic name whose id is 0.
std::string name_hashing_to_zero() {
  for (uint32_t i = 0;; ++i) {
    const std::string name = "z" + std::to_string(i);
    if (proto::bus::topic_hash(name.c_str()) == 0) return name;
  }
}

TEST_F(LocalClientTest, EventDispatchOrderAndMatching) {
  auto client = make_client();
  std::vector<std::string> calls;
  auto record = [&](std::string tag) { return [&calls, tag](const Bytes&) { calls.push_back(tag); }; };
  client->subscribe("log.*", record("pattern log.*"), "");
  client->subscribe("log.entry", record("id 1"), "");
  client->subscribe("*", record("pattern *"), "");
  client->subscribe("log.entry", record("id 2"), "");
  client->subscribe("log.*", record("pattern log.* again"), "");
  const std::string zero = name_hashing_to_zero();
  client->subscribe(zero, record("zero id"), "");

  struct Case {
    const char* name;
    Frame frame;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"id and name", make_frame(MessageType::EVENT, "log.entry", {}),
       {"id 1", "id 2", "pattern *", "pattern log.*", "pattern log.* again"}},
      {"name only (id 0)", make_frame(MessageType::EVENT, "log.entry", {}, 500, 0, false),
       {"pattern *", "pattern log.*", "pattern log.* again"}},
      {"id without a name", [] {
         Frame f = make_frame(MessageType::EVENT, "", {});
         f.topic_id = proto::bus::topic_hash("log.entry");
         return f;
       }(),
       {"id 1", "id 2"}},
      {"unsubscribed name", make_frame(MessageType::EVENT, "pkgmgr.x", {}), {"pattern *"}},
      {"topic hashing to 0", make_frame(MessageType::EVENT, zero, {}), {"pattern *"}},
      {"not an event", make_frame(MessageType::SUBSCRIBE_REQUEST, "log.entry", {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    client->push(c.frame);
    EXPECT_EQ(calls, c.calls);
  }

  EXPECT_TRUE(client->has_event_subscription(proto::bus::topic_hash("log.entry"), ""));
  EXPECT_TRUE(client->has_event_subscription(0, "anything"));
  EXPECT_FALSE(client->has_event_subscription(0, ""));
  EXPECT_FALSE(client->has_event_subscription(proto::bus::topic_hash("zzz"), ""));
}

TEST_F(LocalClientTest, EventHandlerExceptionsBecomeWarnings) {
  auto client = make_client();
  int later = 0;
  client->subscribe("t", [](const Bytes&) { throw std::runtime_error("boom"); }, "");
  client->subscribe("t", [](const Bytes&) { throw 42; }, "");
  client->subscribe("t", [&](const Bytes&) { ++later; }, "");
  client->push(make_frame(MessageType::EVENT, "t", {}));
  EXPECT_EQ(later, 1);
  EXPECT_EQ(hooks_.locked(hooks_.warnings),
            (std::vector<std::string>{
                "[bus] EVENT handler for 't' threw on this payload (malformed/unexpected?): boom",
                "[bus] EVENT handler for 't' threw a non-std::exception on this payload"}));
}

TEST_F(LocalClientTest, TypedSubscribeParsesPayloads) {
  auto client = make_client();
  std::vector<std::string> texts;
  client->subscribe<Greeting>([&](const Greeting& g) { texts.push_back(g.text); }, "greetings");
  client->push(make_frame(MessageType::EVENT, "greeting", Greeting{"hello"}.build()));
  client->push(make_frame(MessageType::EVENT, "greeting", {1, 2}));  // no envelope
  EXPECT_EQ(texts, std::vector<std::string>{"hello"});
  const auto warnings = hooks_.locked(hooks_.warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "[bus] EVENT handler for 'greeting' threw on this payload (malformed/unexpected?): "
            "Envelope: truncated or malformed");
}

TEST_F(LocalClientTest, AdvertisingQualifiesTheTopicWithTheClientName) {
  auto client = make_client("logger");
  client->advertise("read", "read lines");
  client->serve_property("level", [] { return std::string("1"); },
                         [](const std::string& s) { return s; }, "get level", "set level",
                         {{"level", "0..3", false}});
  auto unnamed = make_client("", 1300);
  unnamed->advertise("read", "");

  const auto ads = hooks_.locked(hooks_.advertised);
  ASSERT_EQ(ads.size(), 4u);
  EXPECT_EQ(ads[0].topic, "read");
  EXPECT_EQ(ads[0].qualified_name, "logger.read");
  EXPECT_EQ(ads[0].kind, proto::bus::TopicKind::kEvent);
  EXPECT_FALSE(ads[0].flag);
  EXPECT_EQ(ads[1].topic, "level.get");
  EXPECT_EQ(ads[1].kind, proto::bus::TopicKind::kServed);
  EXPECT_FALSE(ads[1].flag);
  EXPECT_EQ(ads[1].description, "get level");
  EXPECT_EQ(ads[2].topic, "level.set");
  EXPECT_EQ(ads[2].qualified_name, "logger.level.set");
  EXPECT_TRUE(ads[2].flag);
  EXPECT_EQ(ads[2].params, (std::vector<proto::bus::TopicParam>{{"level", "0..3", false}}));
  EXPECT_EQ(ads[3].qualified_name, "");
}

TEST_F(LocalClientTest, ServedRequestsAnswerOnTheWorker) {
  auto client = make_client();
  std::thread::id worker;
  std::string set_to;
  client->serve("calc", [&](const Bytes& p) {
    worker = std::this_thread::get_id();
    Bytes r = p;
    r.push_back(0xAA);
    return r;
  }, "calc");
  client->serve("calc", [](const Bytes&) { return Bytes{0xBB}; }, "second");  // never answers
  client->serve("empty", [](const Bytes&) { return Bytes{}; }, "");
  client->serve_getter("level", [] { return std::string("2"); }, "");
  client->serve_setter("level", [&](const std::string& s) { set_to = s; return "now " + s; }, "");

  client->push(make_frame(MessageType::REQUEST, "calc", {1}, 600, 10));
  client->push(make_frame(MessageType::REQUEST, "empty", {}, 601, 11));
  client->push(make_frame(MessageType::REQUEST, "level.get", {9, 9}, 602, 12));
  client->push(make_frame(MessageType::REQUEST, "level.set", {'2', 0, 'x'}, 603, 13));
  ASSERT_TRUE(hooks_.wait_for_responses(4));
  const auto responses = hooks_.locked(hooks_.responses);
  ASSERT_EQ(responses.size(), 4u);
  // Served one at a time, in arrival order.
  EXPECT_EQ(responses[0].dest, 600u);
  EXPECT_EQ(responses[0].msg_id, 10u);
  EXPECT_EQ(responses[0].payload, (Bytes{1, 0xAA}));
  EXPECT_EQ(responses[1].dest, 601u);
  EXPECT_TRUE(responses[1].payload.empty());  // an empty reply is still sent
  EXPECT_EQ(responses[2].payload, bytes_of("2"));
  EXPECT_EQ(responses[3].payload, bytes_of(std::string("now 2\0x", 7)));
  EXPECT_EQ(set_to, std::string("2\0x", 3));
  EXPECT_NE(worker, std::this_thread::get_id());
}

// A deferred handler returns at once and answers later, from another
// thread: the worker serves the next request meanwhile, a reply goes out
// once, and none after the client is gone.
TEST_F(LocalClientTest, DeferredRequestsAreAnsweredWhenTheirWorkEnds) {
  auto client = make_client();
  std::mutex mutex;
  std::vector<LocalClient::PendingReply> pending;
  client->serve_deferred("slow", [&](const Bytes& p, LocalClient::PendingReply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    if (p == Bytes{3}) throw std::runtime_error("refused");
    pending.push_back(std::move(reply));
  }, "");
  client->serve("fast", [](const Bytes&) { return Bytes{9}; }, "");
  client->push(make_frame(MessageType::REQUEST, "slow", {1}, 700, 20));
  client->push(make_frame(MessageType::REQUEST, "slow", {2}, 701, 21));
  client->push(make_frame(MessageType::REQUEST, "slow", {3}, 702, 22));
  client->push(make_frame(MessageType::REQUEST, "fast", {}, 703, 23));
  // The deferred ones did not hold the worker: the fast one is answered first.
  ASSERT_TRUE(hooks_.wait_for_responses(1));
  EXPECT_EQ(hooks_.locked(hooks_.responses).at(0).msg_id, 23u);
  std::vector<LocalClient::PendingReply> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken = pending;
  }
  ASSERT_EQ(taken.size(), 2u);
  std::thread([&] {
    taken[1].send({0xB2});
    taken[1].send({0xFF});  // a second send of one reply goes nowhere
    taken[0].send({0xB1});
  }).join();
  ASSERT_TRUE(hooks_.wait_for_responses(3));
  const auto responses = hooks_.locked(hooks_.responses);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[1].dest, 701u);
  EXPECT_EQ(responses[1].msg_id, 21u);
  EXPECT_EQ(responses[1].payload, Bytes{0xB2});
  EXPECT_EQ(responses[2].dest, 700u);
  EXPECT_EQ(responses[2].msg_id, 20u);
  EXPECT_EQ(hooks_.locked(hooks_.warnings).size(), 1u) << "the handler that threw";

  client->push(make_frame(MessageType::REQUEST, "slow", {4}, 704, 24));
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size() == 3;
  }));
  LocalClient::PendingReply late = pending.back();
  client.reset();
  late.send({0xB4});
  EXPECT_EQ(hooks_.locked(hooks_.responses).size(), 3u);
}

TEST_F(LocalClientTest, RequestHandlerChoice) {
  auto client = make_client();
  auto answer = [](uint8_t tag) { return [tag](const Bytes&) { return Bytes{tag}; }; };
  client->serve("pkgmgr.start", answer(1), "");
  client->serve("pkgmgr.*", answer(2), "");
  client->serve("*", answer(3), "");
  client->serve("p*", answer(4), "");

  struct Case {
    const char* name;
    Frame frame;
    std::optional<uint8_t> answer;
  };
  const std::vector<Case> cases = {
      {"id beats patterns", make_frame(MessageType::REQUEST, "pkgmgr.start", {}, 1, 1), 1},
      {"first pattern in text order", make_frame(MessageType::REQUEST, "pkgmgr.stop", {}, 1, 2), 3},
      {"no name: patterns are not consulted", [] {
         Frame f = make_frame(MessageType::REQUEST, "", {}, 1, 3);
         f.topic_id = proto::bus::topic_hash("pkgmgr.stop");
         return f;
       }(),
       std::nullopt},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->push(c.frame);
    if (c.answer) {
      ASSERT_TRUE(hooks_.wait_for_responses(++expected));
      EXPECT_EQ(hooks_.locked(hooks_.responses).back().payload, Bytes{*c.answer});
      EXPECT_EQ(hooks_.locked(hooks_.responses).back().msg_id, c.frame.msg_id);
    }
  }
  // The unanswered request left nothing queued: one more answered request
  // arrives as the very next response.
  client->push(make_frame(MessageType::REQUEST, "pkgmgr.start", {}, 1, 4));
  ASSERT_TRUE(hooks_.wait_for_responses(expected + 1));
  EXPECT_EQ(hooks_.locked(hooks_.responses).size(), expected + 1);
  EXPECT_EQ(hooks_.locked(hooks_.responses).back().msg_id, 4u);
}

TEST_F(LocalClientTest, ThrowingServedHandlerSendsNothingAndWarns) {
  auto client = make_client();
  client->serve("bad", [](const Bytes&) -> Bytes { throw std::runtime_error("nope"); }, "");
  client->serve("odd", [](const Bytes&) -> Bytes { throw 1; }, "");
  client->serve("good", [](const Bytes&) { return Bytes{1}; }, "");
  client->push(make_frame(MessageType::REQUEST, "bad", {}, 1, 1));
  client->push(make_frame(MessageType::REQUEST, "odd", {}, 1, 2));
  client->push(make_frame(MessageType::REQUEST, "good", {}, 1, 3));
  ASSERT_TRUE(hooks_.wait_for_responses(1));
  const auto responses = hooks_.locked(hooks_.responses);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].msg_id, 3u);
  EXPECT_EQ(hooks_.locked(hooks_.warnings),
            (std::vector<std::string>{
                "[bus] REQUEST handler for 'bad' threw on this payload (malformed/unexpected?): "
                "nope - dropping, requester will see a timeout",
                "[bus] REQUEST handler for 'odd' threw a non-std::exception on this payload - "
                "dropping, requester will see a timeout"}));
}

TEST_F(LocalClientTest, RequestToPicksTheAddressedReply) {
  LocalClient* target = nullptr;
  hooks_.on_request = [&](const testing::SentRequest& r) {
    // Replies arrive before the requester waits: the waiter already exists.
    for (uint32_t from : {700u, 701u, 702u}) {
      target->push(make_frame(MessageType::RESPONSE, "", {static_cast<uint8_t>(from - 700)}, from,
                              r.msg_id));
    }
  };
  auto client = make_client();
  target = client.get();

  const auto reply = client->request_to(701, "db.table.read", {5}, 0ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{1}));
  const auto sent = hooks_.locked(hooks_.requests);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, 701u);
  EXPECT_EQ(sent[0].topic_id, proto::bus::topic_hash("db.table.read"));
  EXPECT_EQ(sent[0].payload, (Bytes{5}));

  const auto any = client->request_to(0xFFFFFFFF, "x", {}, 1000ms);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->size(), 1u);

  // The waiter is gone afterwards: a late reply is not taken.
  hooks_.on_request = nullptr;
  client->push(make_frame(MessageType::RESPONSE, "", {9}, 700, sent[0].msg_id));
  const auto start = Clock::now();
  EXPECT_FALSE(client->request_to(700, "x", {}, 150ms).has_value());
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(LocalClientTest, RequestToWaitsForALateReply) {
  LocalClient* target = nullptr;
  std::vector<std::thread> repliers;
  hooks_.on_request = [&](const testing::SentRequest& r) {
    repliers.emplace_back([&target, r] {
      std::this_thread::sleep_for(50ms);
      target->push(make_frame(MessageType::RESPONSE, "", {42}, r.dest, r.msg_id));
    });
  };
  auto client = make_client();
  target = client.get();
  const auto reply = client->request_to(900, "slow", {}, 60000ms);
  for (auto& t : repliers) t.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{42}));
}

// Replies pushed from the request hook are there before the caller waits,
// so that none of them depends on a thread being scheduled in time.
TEST_F(LocalClientTest, CallCollectsUntilTheWindowOrTheDeadline) {
  LocalClient* target = nullptr;
  hooks_.on_request = [&](const testing::SentRequest& r) {
    target->push(make_frame(MessageType::RESPONSE, "", {1}, 800, r.msg_id));
    target->push(make_frame(MessageType::RESPONSE, "", {2}, 801, r.msg_id));
    target->push(make_frame(MessageType::RESPONSE, "", {3}, 801, r.msg_id));  // replaces
    target->push(make_frame(MessageType::RESPONSE, "", {4}, 802, r.msg_id));
  };
  auto client = make_client();
  target = client.get();

  auto start = Clock::now();
  auto replies = client->call(0xFFFFFFFF, "db.query", {}, 60000ms);
  auto took = Clock::now() - start;
  EXPECT_GE(took, K_CALL_COLLECT_WINDOW);
  // The window, not the minute's deadline, ends the call: the ceiling is
  // many times the ~300 ms it takes, so no stall of a loaded machine reaches it.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(replies, (std::unordered_map<uint32_t, Bytes>{{800, {1}}, {801, {3}}, {802, {4}}}));

  // The window opens at the first reply, not at the request.
  std::vector<std::thread> repliers;
  hooks_.on_request = [&](const testing::SentRequest& r) {
    repliers.emplace_back([&target, r] {
      std::this_thread::sleep_for(100ms);
      target->push(make_frame(MessageType::RESPONSE, "", {5}, 803, r.msg_id));
    });
  };
  start = Clock::now();
  replies = client->call(0xFFFFFFFF, "db.query", {}, 60000ms);
  took = Clock::now() - start;
  for (auto& t : repliers) t.join();
  EXPECT_GE(took, 100ms + K_CALL_COLLECT_WINDOW);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(replies, (std::unordered_map<uint32_t, Bytes>{{803, {5}}}));

  // A deadline shorter than the window ends it early.
  hooks_.on_request = [&](const testing::SentRequest& r) {
    target->push(make_frame(MessageType::RESPONSE, "", {1}, 800, r.msg_id));
    target->push(make_frame(MessageType::RESPONSE, "", {2}, 801, r.msg_id));
  };
  start = Clock::now();
  replies = client->call(0xFFFFFFFF, "db.query", {}, 150ms);
  took = Clock::now() - start;
  EXPECT_GE(took, 150ms);
  // Only a call that outlived its deadline for good reaches this ceiling,
  // many times the 150 ms expected, so that a loaded machine stays below it.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(replies.size(), 2u);

  hooks_.on_request = nullptr;
  start = Clock::now();
  EXPECT_TRUE(client->call(5, "nobody", {}, 100ms).empty());
  EXPECT_GE(Clock::now() - start, 100ms);
}

// A prompt reply from a responder the caller does not wait for does not
// start the window: a slower reply it waits for, which comes after the
// window the first would have opened, is still collected.
TEST_F(LocalClientTest, CallOpensItsWindowAtTheFirstReplyItWaitsFor) {
  LocalClient* target = nullptr;
  std::promise<void> passed_over;
  std::thread replier;
  hooks_.on_request = [&](const testing::SentRequest& r) {
    target->push(make_frame(MessageType::RESPONSE, "", {1}, 800, r.msg_id));
    replier = std::thread([&target, &passed_over, r] {
      passed_over.get_future().wait();
      std::this_thread::sleep_for(K_CALL_COLLECT_WINDOW + 200ms);
      target->push(make_frame(MessageType::RESPONSE, "", {2}, 801, r.msg_id));
    });
  };
  auto client = make_client();
  target = client.get();
  std::atomic<int> judged_800{0};
  const auto replies = client->call(0xFFFFFFFF, "db.info", {}, 60000ms, [&](uint32_t responder) {
    if (responder == 800 && judged_800++ == 0) passed_over.set_value();
    return responder == 801;
  });
  if (judged_800 == 0) passed_over.set_value();  // so that the replier ends when 800 was never judged
  replier.join();
  EXPECT_EQ(judged_800.load(), 1);
  EXPECT_EQ(replies, (std::unordered_map<uint32_t, Bytes>{{800, {1}}, {801, {2}}}));
}

TEST_F(LocalClientTest, RequestQueueIsBounded) {
  auto client = make_client();
  std::promise<void> release = hold_worker(*client);
  for (uint32_t i = 1; i <= K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY + 2; ++i) {
    client->push(make_frame(MessageType::REQUEST, "slow", {}, 1, i));
  }
  const auto warnings = hooks_.locked(hooks_.warnings);
  ASSERT_EQ(warnings.size(), 1u);  // two drops, one warning
  EXPECT_EQ(warnings[0].rfind("[bus] WARNING: request queue of local client 1211 full", 0), 0u);

  release.set_value();
  ASSERT_TRUE(hooks_.wait_for_responses(K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY + 1));
  client.reset();  // joins the worker: nothing more can arrive
  const auto responses = hooks_.locked(hooks_.responses);
  EXPECT_EQ(responses.size(), K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY + 1);
  EXPECT_EQ(responses.back().msg_id, K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY);
}

TEST_F(LocalClientTest, RequestQueueIsBoundedInBytes) {
  auto client = make_client();
  std::promise<void> release = hold_worker(*client);
  // Far fewer requests than the queue takes, but of 256 KiB each.
  const Bytes large(256 * 1024, 7);
  for (uint32_t i = 1; i <= 100; ++i) {
    client->push(make_frame(MessageType::REQUEST, "slow", large, 1, i));
    EXPECT_LE(client->queued_request_bytes(), K_LOCAL_CLIENT_REQUEST_QUEUE_BYTES);
  }
  const size_t queued = K_LOCAL_CLIENT_REQUEST_QUEUE_BYTES / large.size() - 1;
  EXPECT_GE(client->queued_request_bytes(), queued * large.size());
  release.set_value();
  const auto warnings = hooks_.locked(hooks_.warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[bus] WARNING: request queue of local client 1211 full (8388608 "
                              "bytes)", 0), 0u) << warnings[0];

  ASSERT_TRUE(hooks_.wait_for_responses(1 + queued));
  client.reset();  // joins the worker: nothing more can arrive
  EXPECT_EQ(hooks_.locked(hooks_.responses).size(), 1 + queued);
}

TEST_F(LocalClientTest, DestructionDropsQueuedRequestsButFinishesTheRunningOne) {
  auto client = make_client();
  std::promise<void> running;
  std::atomic<bool> go{false};
  client->serve("slow", [&](const Bytes&) {
    running.set_value();
    while (!go.load()) std::this_thread::sleep_for(1ms);
    return Bytes{7};
  }, "");
  client->serve("fast", [](const Bytes&) { return Bytes{8}; }, "");
  client->push(make_frame(MessageType::REQUEST, "slow", {}, 1, 1));
  running.get_future().wait();
  client->push(make_frame(MessageType::REQUEST, "fast", {}, 1, 2));
  client->push(make_frame(MessageType::REQUEST, "fast", {}, 1, 3));
  // The client lives until its destructor has joined the worker, which the
  // slow handler holds: its flag is safe to read through this pointer. The
  // handler is let go once the destructor has asked the worker to stop, so
  // the queued requests can only be dropped.
  const LocalClient* alive = client.get();
  std::atomic<bool> stopping{false};
  std::thread releaser([&] {
    const auto deadline = Clock::now() + 60s;
    while (!alive->request_worker_stopping() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stopping = alive->request_worker_stopping();
    go.store(true);
  });
  client.reset();
  releaser.join();
  ASSERT_TRUE(stopping.load()) << "the destructor never asked the worker to stop";
  const auto responses = hooks_.locked(hooks_.responses);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].msg_id, 1u);
  EXPECT_EQ(responses[0].payload, (Bytes{7}));
}

// The last reference dropped on the worker itself, inside the served
// handler or inside the response hook: the client goes away without a
// self-join (which would terminate the process) and the worker ends.
TEST_F(LocalClientTest, LastReferenceDroppedOnTheWorker) {
  for (const bool in_handler : {true, false}) {
    SCOPED_TRACE(in_handler ? "in the handler" : "in the response hook");
    std::shared_ptr<LocalClient> holder;
    // Set once the pushing side, which holds a reference for the push as
    // the node's delivery does, has let go of it.
    std::atomic<bool> released{false};
    const auto drop_holder = [&holder, &released] {
      const auto deadline = Clock::now() + 60s;
      while (!released.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      holder.reset();
    };
    const size_t replies_before = hooks_.locked(hooks_.responses).size();
    auto sentinel = std::make_shared<int>(0);
    auto bindings = hooks_.bindings();
    bindings.warn = [sentinel](const std::string&) {};
    auto answer = bindings.send_response;
    bindings.send_response = [drop_holder, answer, in_handler](uint32_t dest, uint32_t msg_id,
                                                              const Bytes& payload) {
      const size_t sent = answer(dest, msg_id, payload);
      if (!in_handler) drop_holder();
      return sent;
    };
    holder = std::make_shared<LocalClient>(
        1211, proto::bus::make_identity("logger", "rurarezivud", 1, "", ""), std::move(bindings));
    std::weak_ptr<LocalClient> watch = holder;
    holder->serve("drop", [drop_holder, in_handler](const Bytes&) {
      if (in_handler) drop_holder();
      return Bytes{1};
    }, "");
    std::shared_ptr<LocalClient> pusher = holder;
    pusher->push(make_frame(MessageType::REQUEST, "drop", {}, 5, 77));
    pusher.reset();
    released.store(true);
    const auto deadline = Clock::now() + 60s;
    while (sentinel.use_count() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sentinel.use_count(), 1) << "the client was never destroyed";
    EXPECT_TRUE(watch.expired());
    // A client destroyed inside its handler sends no reply; one destroyed
    // in the hook has sent it.
    EXPECT_EQ(hooks_.locked(hooks_.responses).size() - replies_before, in_handler ? 0u : 1u);
  }
}

TEST_F(LocalClientTest, WritesAndRemovesItsMarker) {
  if (std::getenv("TESTNS_INSIDE") == nullptr) GTEST_SKIP() << "needs the private /tmp";
  const std::string path = "/tmp/velmarch/rurarezivud/bus/client-1211";
  {
    auto client = make_client("config", 1211);
    client->advertise("set", "");  // a client's marker is never refreshed
    EXPECT_EQ(testing::read_file(path), testing::header_line(1211));
  }
  EXPECT_FALSE(testing::read_file(path).has_value());

  LocalClient other(1212, proto::bus::make_identity("x", "other app", 1, "", ""), {});
  EXPECT_EQ(testing::read_file("/tmp/velmarch/other_app/bus/client-1212"),
            testing::header_line(1212));
}

}  // namespace
}  // namespace velmarch::bus
