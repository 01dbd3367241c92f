#include "framework/bus/node/bus_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmarch::bus {
namespace {

using proto::bus::TopicDescription;
using proto::bus::TopicKind;

const std::string K_MARK = "  \xE2\x9A\xA0 no known publisher";

TopicDescription topic(const std::string& name, const std::string& description = "") {
  return TopicDescription{name, description, TopicKind::kEvent, {}, false};
}

DiscoveredDevice device(uint32_t address, const char* name, const char* binary = "",
                        const char* group = "") {
  DiscoveredDevice d;
  d.identity = proto::bus::make_identity(name, binary, 1, group, "");
  d.address = address;
  return d;
}

// A small bus: the daemon (publishing the log and serving the map) and a
// package subscribing to the log, to a pattern and to a topic nobody has.
DeviceTable small_bus() {
  DeviceTable devices;
  DiscoveredDevice daemon = device(200, "rurarezivud", "rurarezivud", "core");
  daemon.roles = {"pkgmgr", "logger"};
  daemon.publications = {topic("log.entry", "log calls"), topic("bus.discover_network")};
  devices[200] = daemon;
  DiscoveredDevice app = device(310, "clock");
  app.subscriptions = {topic("log.*", "every log topic"), topic("time.tick")};
  devices[310] = app;
  return devices;
}

TEST(BusReportPublisher, NamesAndPatterns) {
  DeviceTable devices;
  DiscoveredDevice publisher = device(1, "p");
  publisher.publications = {topic("log.entry"), topic("sensor.*")};
  devices[1] = publisher;
  struct Case {
    std::string subscription;
    bool published;
  };
  const std::vector<Case> cases = {
      {"log.entry", true},   {"log.*", true},         {"*", true},
      {"log.ent", false},    {"log.entry.x", false},  {"sensor.temp", false},  // '*' published is a byte
      {"sensor.*", true},    {"", false},             {"*.entry", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_any_publisher(devices, c.subscription), c.published) << c.subscription;
  }
  EXPECT_FALSE(has_any_publisher(DeviceTable{}, "*"));
}

// `count` devices from `first` on, each publishing `topics` topics of its
// own and subscribing to as many of its neighbour's, to one it lacks and to
// two patterns.
DeviceTable crowded_bus(uint32_t first, uint32_t count, int topics) {
  DeviceTable devices;
  for (uint32_t a = first; a < first + count; ++a) {
    DiscoveredDevice d = device(a, "dev");
    for (int t = 0; t < topics; ++t) {
      d.publications.push_back(topic("d" + std::to_string(a) + ".t" + std::to_string(t)));
      d.subscriptions.push_back(topic("d" + std::to_string(a + 1) + ".t" + std::to_string(t)));
    }
    d.subscriptions.push_back(topic("d" + std::to_string(a) + ".missing"));
    d.subscriptions.push_back(topic("d" + std::to_string(a) + ".*"));
    d.subscriptions.push_back(topic("*.none"));
    devices[a] = std::move(d);
  }
  return devices;
}

TEST(BusReportPublisher, TheIndexAnswersAsTheScanDoes) {
  const DeviceTable devices = crowded_bus(1, 20, 10);
  PublisherIndex index(refs_of(devices));
  for (const auto& [address, d] : devices) {
    for (const auto& subscription : d.subscriptions) {
      EXPECT_EQ(index.has_publisher(subscription.name),
                has_any_publisher(devices, subscription.name))
          << subscription.name;
    }
  }
  for (const std::string name : {"*", "", "d1*", "*t9", "d20.t9", "d21.t0", "d*.t*", "x*"}) {
    EXPECT_EQ(index.has_publisher(name), has_any_publisher(devices, name)) << name;
    EXPECT_EQ(index.has_publisher(name), has_any_publisher(devices, name)) << name << " again";
  }
}

TEST(BusReportPublisher, TheIndexBoundsItsWork) {
  // Exact names cost no search; a pattern searches only the names that
  // begin with its text before the first '*', and once per report.
  const DeviceTable devices = crowded_bus(1, 200, 300);
  PublisherIndex index(refs_of(devices));
  for (const auto& [address, d] : devices) {
    for (const auto& subscription : d.subscriptions) {
      if (subscription.name.find('*') == std::string::npos) index.has_publisher(subscription.name);
    }
  }
  EXPECT_EQ(index.search_work(), 0u);
  EXPECT_FALSE(index.has_publisher("d7.x*"));
  const size_t narrowed = index.search_work();
  EXPECT_LT(narrowed, 1000u);  // no name begins with "d7.x"
  EXPECT_FALSE(index.has_publisher("d7.x*"));
  EXPECT_EQ(index.search_work(), narrowed);

  // A pattern that could match anywhere stops at the budget, undecided
  // and unmarked.
  PublisherIndex bounded(refs_of(devices), 10000);
  EXPECT_TRUE(bounded.has_publisher("*nowhere*"));
  EXPECT_LE(bounded.search_work(), 10000u + 100u * 100u);
  PublisherIndex unbounded(refs_of(devices));
  EXPECT_FALSE(unbounded.has_publisher("*nowhere*"));
}

TEST(BusReportText, ACrowdedBusIsMarkedAsTheScanWouldMarkIt) {
  const DeviceTable devices = crowded_bus(1, 200, 300);
  const std::string report = format_text_report(devices);
  size_t marks = 0;
  for (size_t at = report.find(K_MARK); at != std::string::npos; at = report.find(K_MARK, at + 1)) {
    ++marks;
  }
  // Per device its ".missing" and "*.none"; the last device's neighbour
  // does not exist, so its 300 subscriptions are unmatched too.
  EXPECT_EQ(marks, 200u * 2 + 300);
}

TEST(BusReportText, SingleNodeExactly) {
  DeviceTable devices;
  DiscoveredDevice self = device(200, "rurarezivud", "rurarezivud");
  self.publications = {topic("bus.discover_network", "network map")};
  devices[200] = self;
  EXPECT_EQ(format_text_report(devices),
            "Hub report: 1 device known\n"
            "- [200] rurarezivud (binary=rurarezivud)\n"
            "    publications:\n"
            "      bus.discover_network - network map\n"
            "    subscriptions: (none)\n");
}

TEST(BusReportText, DevicesRolesGroupsAndUnpublishedSubscriptions) {
  const std::string report = format_text_report(small_bus());
  EXPECT_EQ(report.rfind("Hub report: 2 devices known\n", 0), 0u) << report;
  EXPECT_NE(report.find("- [200] rurarezivud (binary=rurarezivud) [group=core]\n"
                        "    roles: pkgmgr, logger\n"
                        "    publications:\n"
                        "      log.entry - log calls\n"
                        "      bus.discover_network\n"
                        "    subscriptions: (none)\n"),
            std::string::npos)
      << report;
  // No binary, no group, no roles: none of their texts.
  EXPECT_NE(report.find("- [310] clock\n"
                        "    publications: (none)\n"
                        "    subscriptions:\n"
                        "      log.* - every log topic\n"
                        "      time.tick" +
                        K_MARK + "\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.back(), '\n');
}

TEST(BusReportText, EmptyTableAndEmptyName) {
  EXPECT_EQ(format_text_report(DeviceTable{}), "Hub report: 0 devices known\n");
  DeviceTable devices;
  devices[5] = device(5, "");
  EXPECT_EQ(format_text_report(devices),
            "Hub report: 1 device known\n- [5] \n    publications: (none)\n"
            "    subscriptions: (none)\n");
}

// Splits printed tables into lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line at or after `from` holding every one of `parts`.
size_t find_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts,
                 size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& part : parts) all = all && lines[i].find(part) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

TEST(BusReportTable, DevicesInAddressOrderThenTopicSections) {
  DeviceTable devices = small_bus();
  devices[7] = device(7, "silent");  // no topics: a device row, no section
  std::ostringstream out;
  print_table_report(out, devices, false);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("Hub report: 3 devices known\n\n", 0), 0u) << text;
  EXPECT_EQ(text.find('\033'), std::string::npos) << "no colour asked for";

  const auto lines = lines_of(text);
  const size_t header = find_line(lines, {"ADDRESS", "NAME", "BINARY", "GROUP", "ROLES"});
  const size_t silent = find_line(lines, {"7", "silent"});
  const size_t daemon = find_line(lines, {"200", "rurarezivud", "core", "pkgmgr, logger"});
  const size_t app = find_line(lines, {"310", "clock"});
  ASSERT_NE(header, std::string::npos) << text;
  ASSERT_NE(app, std::string::npos) << text;
  EXPECT_LT(header, silent);
  EXPECT_LT(silent, daemon);
  EXPECT_LT(daemon, app);

  EXPECT_EQ(text.find("[7] silent:"), std::string::npos) << text;
  const size_t daemon_section = find_line(lines, {"[200] rurarezivud:"});
  const size_t app_section = find_line(lines, {"[310] clock:"});
  ASSERT_NE(daemon_section, std::string::npos) << text;
  ASSERT_NE(app_section, std::string::npos) << text;
  EXPECT_LT(app, daemon_section);
  EXPECT_LT(daemon_section, app_section);
  EXPECT_EQ(lines[daemon_section - 1], "");
  EXPECT_NE(find_line(lines, {"KIND", "TOPIC", "DESCRIPTION"}, daemon_section),
            std::string::npos);
  const size_t pub = find_line(lines, {"pub", "log.entry", "log calls"}, daemon_section);
  EXPECT_LT(pub, app_section);
  const size_t matched = find_line(lines, {"sub", "log.*", "every log topic"}, app_section);
  ASSERT_NE(matched, std::string::npos) << text;
  EXPECT_EQ(lines[matched].find("\xE2\x9A\xA0"), std::string::npos);
  EXPECT_NE(find_line(lines, {"sub", "time.tick", "\xE2\x9A\xA0 no known publisher"}, app_section),
            std::string::npos)
      << text;
}

TEST(BusReportTable, Colours) {
  std::ostringstream out;
  print_table_report(out, small_bus(), true);
  const std::string text = out.str();
  for (const char* coloured :
       {"\033[1;33m200\033[0m", "\033[1;36mrurarezivud\033[0m", "\033[32mpub\033[0m",
        "\033[34msub\033[0m", "\033[31mtime.tick\033[0m"}) {
    EXPECT_NE(text.find(coloured), std::string::npos) << coloured;
  }
  EXPECT_EQ(text.find("\033[31mlog.*"), std::string::npos) << "a matched subscription stays plain";
}

TEST(BusReportValidate, Message) {
  EXPECT_EQ(unmatched_subscriptions_message({{"a", "first"}, {"b", ""}}),
            "Hub::ValidateSubscriptions: 2 subscription(s) have no known publisher:\n"
            "  - a (first)\n"
            "  - b\n");
  const UnmatchedSubscriptionError error("text");
  const std::runtime_error& base = error;
  EXPECT_STREQ(base.what(), "text");
}

}  // namespace
}  // namespace velmarch::bus
