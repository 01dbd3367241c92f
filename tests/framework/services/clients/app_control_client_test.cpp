// The app-control client against a real framework application (the fixture
// application as a child process, its control, logger and config nodes on
// the bus) and against small in-process peers that show what travels: the
// request fields, the dropping of error replies, time-outs and replies that
// are no envelope.
#include "framework/services/clients/app_control_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/session_records.h"
#include "framework/bus/wire/envelope.h"
#include "tests/framework/services/clients/recording_peer.h"
#include "tests/support/app_process_support.h"
#include "tests/support/test_bus_node.h"

namespace {

using namespace std::chrono_literals;
using app_test::FixtureProcess;
using app_test::K_PATIENCE;
using velmarch::AppControlClient;
using Bytes = std::vector<std::uint8_t>;
using Fields = std::unordered_map<std::string, std::string>;

// fixture_app: shared_bus_address 200.
constexpr std::uint32_t K_FIXTURE_CONTROL = 211;
constexpr std::uint32_t K_FIXTURE_LOGGER = 1200;
constexpr std::uint32_t K_FIXTURE_CONFIG = 2200;

constexpr std::uint32_t K_TESTER_NODE = 950;
constexpr std::uint32_t K_CLIENT_ADDRESS = 951;
constexpr std::uint32_t K_PEER_ADDRESS = 960;
constexpr std::uint32_t K_NOBODY = 977;

Bytes reply_bytes(const Fields& fields, const std::string& payload = "") {
  return velmarch::bus::encode_envelope(velmarch::bus::Envelope{fields, Bytes(payload.begin(), payload.end())});
}

// A module of the test node that answers every topic it is given with a
// fixed reply and keeps each request it got.
class RecordingPeer : public test_support::RecordingPeer {
 public:
  RecordingPeer(test_support::TestBusNode<0>& node, std::uint32_t address, const std::vector<std::string>& topics,
                Bytes reply)
      : test_support::RecordingPeer(node, "peer", address, topics, std::move(reply)) {}
};

class AppControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.open());
    client_ = test_support::OwnedClient<AppControlClient>(AppControlClient::create(node_.bus(), K_CLIENT_ADDRESS,
                                       AppControlClient::Params{"diagnostics", K_PEER_ADDRESS, K_PEER_ADDRESS}));
  }

  test_support::TestBusNode<0> node_{"tester", K_TESTER_NODE};
  test_support::OwnedClient<AppControlClient> client_;
};

TEST_F(AppControlClientTest, IdentityAndInitialTargets) {
  EXPECT_EQ(client_->address(), K_CLIENT_ADDRESS);
  EXPECT_EQ(velmarch::bus::identity_field_to_string(client_->identity().name, proto::bus::K_IDENTITY_TEXT_SIZE),
            "diagnostics");
  EXPECT_EQ(velmarch::bus::identity_field_to_string(client_->identity().binary, proto::bus::K_IDENTITY_TEXT_SIZE),
            "velmarch_app_control");
  EXPECT_EQ(velmarch::bus::identity_field_to_string(client_->identity().group, proto::bus::K_IDENTITY_TEXT_SIZE),
            "app_control_client");
  EXPECT_EQ(client_->identity().version, 1u);
  EXPECT_EQ(client_->control_target(), K_PEER_ADDRESS);
  EXPECT_EQ(client_->config_target(), K_PEER_ADDRESS);
  EXPECT_EQ(client_->logger_target(), K_PEER_ADDRESS);
}

TEST_F(AppControlClientTest, AFreshClientAimsEveryCallAtItsInitialTarget) {
  RecordingPeer peer(node_, K_PEER_ADDRESS, {"session_history", "crash_history", "crash_incident", "info", "read", "list", "set"},
                     reply_bytes({{"status", "ok"}}));
  EXPECT_TRUE(client_->session_history(0, 5s));
  EXPECT_TRUE(client_->crash_history(0, 0, 5s));
  EXPECT_TRUE(client_->crash_incident(-4, 1700000000, 5s));
  EXPECT_TRUE(client_->log_info(5s));
  EXPECT_TRUE(client_->log_read(10, 20, 5s));
  EXPECT_TRUE(client_->log_read(7, 1, 2, 5s));
  EXPECT_TRUE(client_->config_list(5s));
  EXPECT_TRUE(client_->config_set("a", "b", 5s));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 8u);
  const auto fields = [&](std::size_t i) { return velmarch::bus::decode_envelope(requests[i].second).fields; };
  EXPECT_EQ(requests[0].first, "session_history");
  EXPECT_EQ(fields(0), (Fields{{"max_records", "0"}}));
  EXPECT_EQ(requests[1].first, "crash_history");
  EXPECT_EQ(fields(1), (Fields{{"max_records", "0"}, {"skip_from_end", "0"}}));
  EXPECT_EQ(fields(2), (Fields{{"pid", "-4"}, {"ts", "1700000000"}}));
  EXPECT_EQ(requests[3].first, "info");
  EXPECT_TRUE(requests[3].second.empty());
  EXPECT_EQ(requests[4].first, "read");
  EXPECT_EQ(fields(4), (Fields{{"from_line", "10"}, {"to_line", "20"}}));
  EXPECT_EQ(fields(5), (Fields{{"from_line", "1"}, {"to_line", "2"}, {"generation", "7"}}));
  EXPECT_EQ(requests[6].first, "list");
  EXPECT_TRUE(requests[6].second.empty());
  EXPECT_EQ(requests[7].first, "set");
  EXPECT_EQ(fields(7), (Fields{{"name", "a"}, {"value", "b"}}));
}

TEST_F(AppControlClientTest, ErrorRepliesGiveNoValue) {
  RecordingPeer peer(node_, K_PEER_ADDRESS, {"session_history", "crash_history", "crash_incident", "info", "read", "list", "set"},
                     reply_bytes({{"status", "error"}, {"error", "disk on fire"}}, "line one\nline two"));
  EXPECT_FALSE(client_->session_history(0, 5s));
  EXPECT_FALSE(client_->crash_history(0, 0, 5s));
  EXPECT_FALSE(client_->crash_incident(1, 2, 5s));
  EXPECT_FALSE(client_->log_info(5s));
  EXPECT_FALSE(client_->log_read(1, 1, 5s));
  EXPECT_FALSE(client_->config_list(5s));
  EXPECT_FALSE(client_->config_set("a", "b", 5s));
  EXPECT_EQ(peer.requests().size(), 7u);
}

TEST_F(AppControlClientTest, NoReplyEndsAfterTheFullTimeOut) {
  client_->set_targets(K_NOBODY, K_NOBODY, K_NOBODY);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->config_set("log_min_level", "2", 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(client_->session_history(0, 100ms));
  EXPECT_FALSE(client_->log_info(100ms));
}

TEST_F(AppControlClientTest, RepliesThatAreNoEnvelopeThrowAndBadMapsDoNot) {
  RecordingPeer peer(node_, K_PEER_ADDRESS, {"session_history", "info", "list", "bus.discover_network"}, Bytes{0x01, 0x02});
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { client_->session_history(0, 5s); },
           [&] { client_->log_info(5s); },
           [&] { client_->config_list(5s); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Envelope: truncated or malformed");
    }
  }
  EXPECT_FALSE(client_->discover_network(0, 5s));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].first, "bus.discover_network");
  EXPECT_EQ(proto::bus::DiscoverNetworkRequest::parse(requests[3].second),
            (proto::bus::DiscoverNetworkRequest{0, {}, true}));
}

class RealApplication : public AppControlClientTest {
 protected:
  void SetUp() override {
    AppControlClientTest::SetUp();
    app_ = std::make_unique<FixtureProcess>("fixture_app", std::vector<std::string>{"--log", "hello from the fixture"});
    client_->set_targets(K_FIXTURE_CONTROL, K_FIXTURE_CONFIG, K_FIXTURE_LOGGER);
    ASSERT_TRUE(app_test::eventually([&] {
      const auto sessions = client_->session_history(0, 200ms);
      return sessions && !sessions->empty() && sessions->back().pid == app_->pid();
    })) << app_->err();
  }
  void TearDown() override { app_.reset(); }

  std::unique_ptr<FixtureProcess> app_;
};

TEST_F(RealApplication, SessionsCrashesAndIncidentsOfItsRecords) {
  const auto sessions = client_->session_history(0, 5s);
  ASSERT_TRUE(sessions);
  const auto on_disk = velmarch::read_session_history(app_test::fixture_records_dir("fixture_app") + "/sessions.log", 200);
  ASSERT_EQ(sessions->size(), on_disk.size());
  EXPECT_TRUE(sessions->back().is_start);
  EXPECT_EQ(sessions->back().executable_path, on_disk.back().executable_path);
  EXPECT_EQ(sessions->back().timestamp, on_disk.back().timestamp);

  const auto crashes = client_->crash_history(0, 0, 5s);
  ASSERT_TRUE(crashes);
  EXPECT_TRUE(crashes->empty());
  const auto incident = client_->crash_incident(app_->pid(), 1, 5s);
  ASSERT_TRUE(incident);
  EXPECT_TRUE(incident->empty());
}

TEST_F(RealApplication, LogInfoAndLinesOfItsLogFile) {
  const std::string path = app_test::fixture_log_path("fixture_app");
  ASSERT_TRUE(app_test::file_gets(path, "hello from the fixture"));
  const auto info = client_->log_info(5s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, path);
  EXPECT_EQ(info->min_level, 1);
  EXPECT_GE(info->line_count, 2u);

  const std::vector<std::string> file = app_test::split_lines(app_test::read_text(path));
  const auto lines = client_->log_read(1, 2, 5s);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->from_line, 1u);
  EXPECT_EQ(lines->generation, info->generation);
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(lines->lines, (std::vector<std::string>{file[0], file[1]}));

  const auto same = client_->log_read(info->generation, 2, 2, 5s);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->lines, std::vector<std::string>{file[1]});
}

TEST_F(RealApplication, ListsAndChangesItsSettings) {
  const auto fields = client_->config_list(5s);
  ASSERT_TRUE(fields);
  std::vector<std::string> names;
  for (const auto& f : *fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app_name", "app_description", "app_dir", "bus_multicast_group",
                                             "bus_multicast_port", "shared_bus_address", "log_dir", "log_min_level"}));

  EXPECT_TRUE(client_->config_set("log_min_level", "2", 5s));
  EXPECT_FALSE(client_->config_set("log_min_level", "abc", 5s));
  EXPECT_FALSE(client_->config_set("no_such_field", "1", 5s));
  const auto after = client_->config_list(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(7).current_value, "2");
  EXPECT_FALSE(after->at(7).is_default);
  EXPECT_TRUE(std::regex_search(app_test::read_text(app_test::fixture_records_dir("fixture_app") + "/config.json"),
                                std::regex("\"log_min_level\": \\{[^}]*\"value\": 2[,\n ]")));
}

TEST_F(RealApplication, TheNetworkMapListsItsHubAndModules) {
  test_support::OwnedClient<AppControlClient> mapper;
  const auto listed = [&] {
    const auto map = mapper->discover_network(0, 800ms);
    if (!map) return false;
    for (const auto& hub : map->hubs) {
      if (hub.name != "fixture_app") continue;
      std::map<std::string, std::uint32_t> modules;
      for (const auto& m : hub.modules) modules[m.name] = m.address;
      return modules["control"] == K_FIXTURE_CONTROL && modules["config"] == K_FIXTURE_CONFIG &&
             modules["logger"] == K_FIXTURE_LOGGER;
    }
    return false;
  };
  mapper = test_support::OwnedClient<AppControlClient>(AppControlClient::create(
      node_.bus(), K_CLIENT_ADDRESS + 1,
      AppControlClient::Params{"diagnostics", K_PEER_ADDRESS, velmarch::bus::K_LOCAL_CLIENT_BROADCAST}));
  EXPECT_TRUE(app_test::eventually(listed, K_PATIENCE));
}

}  // namespace
