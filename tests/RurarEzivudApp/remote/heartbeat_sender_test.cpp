// The heartbeat sender against the registry stand-in, which logs each
// POST /api/clients/heartbeat with its headers, its exact body bytes and its
// arrival time; curl is the real client.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/remote/heartbeat_sender.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/registry_fixture.h"

namespace {

using rurarezivud::HeartbeatSender;
using rurarezivud::RegistryClient;
using test_support::LoggedRequest;
using test_support::RegistryFixture;
using test_support::eventually;
using namespace std::chrono_literals;

// How long a wait for what must happen lasts; only a failing test waits so long.
constexpr std::chrono::seconds K_PATIENCE{60};
constexpr const char* K_ADDRESS = "http://10.1.2.3:7080";

class HeartbeatSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.set(HeartbeatSender::K_PATH, {.body = "{}"}); }

  std::vector<LoggedRequest> heartbeats(const RegistryFixture& fixture) const {
    std::vector<LoggedRequest> out;
    for (LoggedRequest& r : fixture.log()) {
      if (r.method == "POST" && r.path == HeartbeatSender::K_PATH) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<LoggedRequest> heartbeats() const { return heartbeats(fixture_); }

  // Waits until at least `count` heartbeats have arrived; all that did.
  std::vector<LoggedRequest> wait_heartbeats(std::size_t count, const RegistryFixture& fixture) const {
    std::vector<LoggedRequest> got;
    eventually([&] { return (got = heartbeats(fixture)).size() >= count; });
    return got;
  }
  std::vector<LoggedRequest> wait_heartbeats(std::size_t count) const { return wait_heartbeats(count, fixture_); }

  RegistryFixture fixture_;
  RegistryClient registry_{fixture_.url()};
};

TEST(HeartbeatSenderText, EscapesAndQuotes) {
  struct Case {
    std::string text, json, shell;
  };
  const std::vector<Case> cases = {
      {"rurarezivud", "rurarezivud", "rurarezivud"},
      {"", "", ""},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"it's", "it's", "it'\\''s"},
      {std::string("tab\tnl\n\x01\xc3\xa9", 11), std::string("tab\tnl\n\x01\xc3\xa9", 11),
       std::string("tab\tnl\n\x01\xc3\xa9", 11)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeartbeatSender::json_escape(c.text), c.json) << c.text;
    EXPECT_EQ(HeartbeatSender::shell_quote(c.text), c.shell) << c.text;
  }
}

TEST(HeartbeatSenderInterval, BelowOneSecondIsThirtyAndHugeIsBounded) {
  const RegistryClient registry("http://127.0.0.1:9");
  const std::vector<std::pair<std::int64_t, std::chrono::seconds>> cases = {
      {0, 30s}, {-5, 30s}, {-9223372036854775807LL - 1, 30s}, {1, 1s}, {7, 7s}, {3600, 3600s},
      {9223372036854775807LL, HeartbeatSender::K_MAX_INTERVAL}};
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(HeartbeatSender(registry, "n", K_ADDRESS, given).interval(), expected) << given;
  }
}

// The body byte for byte as the server gets it, with its Content-Type; a
// name holding a double quote or a backslash is escaped, a single quote
// reaches curl intact, other bytes go as they are.
TEST_F(HeartbeatSenderTest, TheBodyArrivesByteForByteWithItsContentType) {
  struct Case {
    std::string name, address, body;
  };
  const std::vector<Case> cases = {
      {"rurarezivud", K_ADDRESS, R"({"name":"rurarezivud","address":"http://10.1.2.3:7080"})"},
      {R"(rig "7" \ east)", K_ADDRESS, R"({"name":"rig \"7\" \\ east","address":"http://10.1.2.3:7080"})"},
      {"Bob's rig", "http://h/it's", R"({"name":"Bob's rig","address":"http://h/it's"})"},
      {"$(touch x) `id` ;|&", "http://h:1/a b", R"({"name":"$(touch x) `id` ;|&","address":"http://h:1/a b"})"},
      {"tab\there\xc3\xa9", K_ADDRESS, "{\"name\":\"tab\there\xc3\xa9\",\"address\":\"http://10.1.2.3:7080\"}"},
  };
  for (const Case& c : cases) {
    fixture_.clear_log();
    const HeartbeatSender sender(registry_, c.name, c.address, 30);
    sender.send_once();
    const std::vector<LoggedRequest> got = heartbeats();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.body.size()));
  }
  EXPECT_EQ(fixture_.log().size(), 1u) << "nothing but the heartbeat";
}

TEST_F(HeartbeatSenderTest, AFailedHeartbeatIsDroppedQuietly) {
  fixture_.set(HeartbeatSender::K_PATH, {.status = 500, .body = "no"});
  const HeartbeatSender sender(registry_, "n", K_ADDRESS, 30);
  sender.send_once();
  EXPECT_EQ(heartbeats().size(), 1u);
  fixture_.stop();
  sender.send_once();  // nothing listens: returns all the same
}

// Started with an interval of an hour, the first heartbeat still comes at
// once; a second start starts no second thread.
TEST_F(HeartbeatSenderTest, TheFirstHeartbeatGoesOutAtOnceAndOnlyOneThreadRuns) {
  test_support::ManualClock clock;
  HeartbeatSender sender(registry_, "rurarezivud", K_ADDRESS, 3600, clock);
  sender.start();
  sender.start();
  EXPECT_TRUE(sender.running());
  ASSERT_EQ(wait_heartbeats(1).size(), 1u);
  ASSERT_TRUE(clock.await_waiting());
  clock.advance(3599s);
  ASSERT_TRUE(clock.await_waiting());
  EXPECT_EQ(heartbeats().size(), 1u);
  // The hour's end brings the second, from the one thread.
  clock.advance(1s);
  EXPECT_EQ(wait_heartbeats(2).size(), 2u);
  ASSERT_TRUE(clock.await_waiting());
  EXPECT_EQ(heartbeats().size(), 2u);
  sender.stop();
  EXPECT_FALSE(sender.running());
}

// One each interval after the last one ended: a second and a bit apart,
// not thirty.
TEST_F(HeartbeatSenderTest, AOneSecondIntervalSpacesThemAboutASecondApart) {
  HeartbeatSender sender(registry_, "rurarezivud", K_ADDRESS, 1);
  sender.start();
  const std::vector<LoggedRequest> got = wait_heartbeats(4);
  sender.stop();
  ASSERT_GE(got.size(), 4u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    const double gap = got[i].received - got[i - 1].received;
    EXPECT_GE(gap, 0.95) << i;
    EXPECT_LT(gap, 20.0) << i;
    EXPECT_EQ(got[i].body, got[0].body);
  }
}

TEST_F(HeartbeatSenderTest, AnEmptyAddressSendsNothing) {
  test_support::ManualClock clock;
  HeartbeatSender silent(registry_, "silent", "", 1, clock);
  silent.start();
  EXPECT_FALSE(silent.running());
  silent.stop();
  // A sender that does start shows when the first would have arrived, and
  // waits through the silent one's interval.
  HeartbeatSender marker(registry_, "marker", K_ADDRESS, 3600, clock);
  marker.start();
  ASSERT_EQ(wait_heartbeats(1).size(), 1u);
  ASSERT_TRUE(clock.await_waiting());
  clock.advance(2s);
  ASSERT_TRUE(clock.await_waiting());
  const std::vector<LoggedRequest> got = heartbeats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"marker\""), std::string::npos) << got[0].body;
}

// A stop that falls anywhere between the thread's start, its first send and
// its wait on an hour's interval ends it at once; no wake-up is lost.
TEST_F(HeartbeatSenderTest, TwoHundredStartStopPairsEachStopWithoutWaitingTheInterval) {
  HeartbeatSender sender(registry_, "rurarezivud", K_ADDRESS, 3600);
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 200; ++i) {
    sender.start();
    if (i % 4 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    const auto before = std::chrono::steady_clock::now();
    sender.stop();
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    ASSERT_FALSE(sender.running());
  }
  // An hour's wait would end the test by its time-out; a stop waits at most
  // for the heartbeat in flight.
  EXPECT_LT(longest, K_PATIENCE);
  EXPECT_LE(heartbeats().size(), 200u);
  // Destroyed while it waits.
  fixture_.clear_log();
  {
    HeartbeatSender waiting(registry_, "waiting", K_ADDRESS, 3600);
    waiting.start();
    ASSERT_EQ(wait_heartbeats(1).size(), 1u);
  }
}

TEST_F(HeartbeatSenderTest, ANewBaseUrlReachesTheNextHeartbeat) {
  RegistryFixture second;
  second.set(HeartbeatSender::K_PATH, {.body = "{}"});
  HeartbeatSender sender(registry_, "rurarezivud", K_ADDRESS, 1);
  sender.start();
  ASSERT_GE(wait_heartbeats(1).size(), 1u);
  registry_.set_base_url(second.url());
  ASSERT_GE(wait_heartbeats(1, second).size(), 1u);
  const std::size_t at_first = heartbeats().size();
  ASSERT_GE(wait_heartbeats(3, second).size(), 3u);
  sender.stop();
  EXPECT_EQ(heartbeats().size(), at_first) << "every later one goes to the new server";
}

}  // namespace
