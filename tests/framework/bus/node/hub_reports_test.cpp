#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "framework/bus/node/bus_report.h"
#include "tests/framework/bus/support/fake_wire_hub.h"
#include "tests/framework/bus/support/marker_test_util.h"

namespace velmarch::bus::testing {
namespace {

const std::string K_MARK = "  \xE2\x9A\xA0 no known publisher";

class HubReports : public ::testing::Test {
 protected:
  void SetUp() override { node_.attach(); }
  FakeWireHub node_{200, "reporter"};
};

TEST_F(HubReports, ANodeAloneReportsItself) {
  const std::string report = node_.build_report();
  EXPECT_EQ(report.rfind("Hub report: 1 device known\n- [200] reporter (binary=hubtest)\n", 0),
            0u)
      << report;
  EXPECT_NE(report.find("    publications:\n      bus.discover_network - Recursive network"),
            std::string::npos)
      << report;
  const std::string tail = "    subscriptions: (none)\n";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;

  std::ostringstream out;
  node_.print_table_report(out);
  const std::string table = out.str();
  EXPECT_EQ(table.rfind("Hub report: 1 device known\n\n", 0), 0u) << table;
  EXPECT_NE(table.find("[200] reporter:"), std::string::npos) << table;
  size_t pubs = 0;
  for (size_t at = table.find("pub"); at != std::string::npos; at = table.find("pub", at + 1)) {
    ++pubs;
  }
  EXPECT_EQ(pubs, 1u) << table;
  EXPECT_EQ(table.find("sub "), std::string::npos) << table;
}

TEST_F(HubReports, SubscriptionsWithoutPublisherAreMarkedAndRefused) {
  node_.validate_subscriptions();  // nothing subscribed: nothing to refuse
  node_.subscribe_pattern("b", {}, "");
  node_.subscribe_pattern("a", {}, "first");
  const std::string report = node_.build_report();
  EXPECT_NE(report.find("    subscriptions:\n      a - first" + K_MARK + "\n      b" + K_MARK +
                        "\n"),
            std::string::npos)
      << report;
  try {
    node_.validate_subscriptions();
    FAIL() << "two unmatched subscriptions passed";
  } catch (const UnmatchedSubscriptionError& error) {
    EXPECT_STREQ(error.what(),
                 "Hub::ValidateSubscriptions: 2 subscription(s) have no known publisher:\n"
                 "  - a (first)\n"
                 "  - b\n");
  }
}

TEST_F(HubReports, TheNodesOwnTopicsAndPatternsCountAsPublishers) {
  node_.advertise("log.entry", "log calls", proto::bus::TopicKind::kEvent, {}, false);
  node_.serve("time.get", [](const Bytes&) { return Bytes{}; }, "the time");
  node_.subscribe_pattern("log.*", {}, "");
  node_.subscribe_pattern("time.get", {}, "");
  node_.subscribe_pattern("bus.discover_network", {}, "");
  EXPECT_NO_THROW(node_.validate_subscriptions());
  EXPECT_EQ(node_.build_report().find("\xE2\x9A\xA0"), std::string::npos);
  EXPECT_TRUE(node_.has_any_publisher_for("log.entry"));
  EXPECT_FALSE(node_.has_any_publisher_for("log"));

  // A published pattern does not publish the names it would match.
  node_.advertise("sensor.*", "", proto::bus::TopicKind::kEvent, {}, false);
  node_.subscribe_pattern("sensor.temp", {}, "");
  EXPECT_THROW(node_.validate_subscriptions(), UnmatchedSubscriptionError);
}

TEST_F(HubReports, DevicesHeardInDiscoveryAreReportedAndPublish) {
  node_.subscribe_pattern("peer.news", {}, "headlines");
  node_.subscribe_pattern("peer.gone", {}, "");
  WireFrame answer;
  answer.type = MessageType::DISCOVERY_RESPONSE;
  answer.source = 300;
  answer.dest = 200;
  answer.data = proto::bus::encode_identity_topics_and_roles(
      proto::bus::make_identity("peer", "buspeer", 1, "tools", ""),
      {{"peer.news", "the news", proto::bus::TopicKind::kEvent, {}, false}}, {"echo"}, {}, {}, {});
  node_.receive(answer);
  ASSERT_EQ(node_.discovered_devices().size(), 2u);

  const std::string report = node_.build_report();
  EXPECT_EQ(report.rfind("Hub report: 2 devices known\n", 0), 0u) << report;
  EXPECT_NE(report.find("- [300] peer (binary=buspeer) [group=tools]\n    roles: echo\n"
                        "    publications:\n      peer.news - the news\n    subscriptions: (none)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("      peer.news - headlines\n"), std::string::npos) << report;
  EXPECT_NE(report.find("      peer.gone" + K_MARK + "\n"), std::string::npos) << report;
  try {
    node_.validate_subscriptions();
    FAIL() << "peer.gone has no publisher";
  } catch (const UnmatchedSubscriptionError& error) {
    EXPECT_STREQ(error.what(),
                 "Hub::ValidateSubscriptions: 1 subscription(s) have no known publisher:\n"
                 "  - peer.gone\n");
  }

  std::ostringstream out;
  node_.print_table_report(out);
  const std::string table = out.str();
  EXPECT_LT(table.find("[200] reporter:"), table.find("[300] peer:")) << table;
}

// Marker files need the launcher's private /tmp.
class HubMarker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESTNS_INSIDE") == nullptr) GTEST_SKIP() << "needs the private /tmp";
    std::system("rm -rf /tmp/velmarch");
  }
  static std::string marker(const std::string& name) {
    return "/tmp/velmarch/hubtest/bus/" + name;
  }
};

TEST_F(HubMarker, HoldsAddressPidAndTheReportAfterEachChange) {
  FakeWireHub node(321, "marked");
  node.attach();
  const std::string path = marker("marked");
  // Serving the network map at construction already wrote the report.
  auto content = read_file(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->rfind(header_line(321) + "Hub report: 1 device known\n", 0), 0u) << *content;

  node.subscribe_pattern("lonely.topic", {}, "");
  EXPECT_EQ(read_file(path), header_line(321) + node.build_report());
  EXPECT_NE(read_file(path)->find("lonely.topic" + K_MARK), std::string::npos);

  // A client's subscription and advertisement reach the marker too.
  auto client = node.connect(1321, identity("c"));
  client->advertise("lonely.topic", "now published");
  content = read_file(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("      lonely.topic - now published\n"), std::string::npos) << *content;
  EXPECT_EQ(content->find(K_MARK), std::string::npos) << *content;
  client->subscribe("client.topic", [](const Bytes&) {}, "from the client");
  EXPECT_NE(read_file(path)->find("client.topic - from the client" + K_MARK), std::string::npos);
}

TEST_F(HubMarker, FileNamesOfOddNodeNames) {
  {
    FakeWireHub node(1, "my node/v2");
    EXPECT_TRUE(read_file(marker("my_node_v2")).has_value());
  }
  EXPECT_FALSE(read_file(marker("my_node_v2")).has_value()) << "removed with its node";
  FakeWireHub nameless(2, "");
  EXPECT_TRUE(read_file(marker("unnamed")).has_value());
}

}  // namespace
}  // namespace velmarch::bus::testing
