// The lookups in a network map: which hub carries a name, which addresses
// its modules have and which addresses it owns, over maps with child domains
// and repeated names.
#include <gtest/gtest.h>

#include "RurarEzivudApp/diagnostics/diagnostics_client.h"

namespace {

using proto::bus::HubSummary;
using proto::bus::ModuleSummary;
using proto::bus::NetworkDomain;
using rurarezivud::HubLocation;

HubSummary hub(std::uint32_t address, const std::string& name, std::vector<ModuleSummary> modules = {}) {
  return HubSummary{address, name, 1, std::move(modules)};
}
ModuleSummary module(std::uint32_t address, const std::string& name) { return ModuleSummary{address, name, {}}; }

// Domain 7: "daemon" at 200 and "app" at 300 (control 311, config 2300);
// child domain 8: "app" again at 300 (control 811), "deep" at 500; child 9:
// "deep" at 600 (logger 1600), "twin" at 700; domain 8's child 10: "leaf" at
// 900 (control 911, control again 912).
NetworkDomain sample_map() {
  NetworkDomain leaf{10, {hub(900, "leaf", {module(911, "control"), module(912, "control")})}, {}};
  NetworkDomain eight{8, {hub(300, "app", {module(811, "control")}), hub(500, "deep")}, {leaf}};
  NetworkDomain nine{9, {hub(600, "deep", {module(1600, "logger")}), hub(700, "twin")}, {}};
  return NetworkDomain{7,
                       {hub(200, "daemon", {module(3200, "diagnostics")}),
                        hub(300, "app", {module(311, "control"), module(2300, "config")})},
                       {eight, nine}};
}

TEST(NetworkMapLookup, FindHubByName) {
  const NetworkDomain map = sample_map();
  const struct {
    std::string name;
    std::optional<HubLocation> found;
  } cases[] = {
      {"app", HubLocation{300, 7}},    // the top domain's hub before the child's
      {"deep", HubLocation{500, 8}},   // the first child before the second
      {"twin", HubLocation{700, 9}},
      {"leaf", HubLocation{900, 10}},  // depth first
      {"App", std::nullopt},           // names compare exactly
      {"ap", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rurarezivud::find_hub_by_name(map, c.name), c.found) << c.name;
  EXPECT_FALSE(rurarezivud::find_hub_by_name(NetworkDomain{}, "app"));
}

TEST(NetworkMapLookup, FindModuleAddressByName) {
  const NetworkDomain map = sample_map();
  const struct {
    std::uint32_t hub;
    std::uint32_t domain;
    std::string module;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {300, 7, "control", 311u},
      {300, 7, "config", 2300u},
      {300, 7, "logger", std::nullopt},  // the hub lacks it: the search ends there
      {300, 8, "control", 811u},         // the same address in another domain
      {600, 9, "logger", 1600u},
      {900, 10, "control", 911u},        // the first of two
      {300, 9, "control", std::nullopt}, // no such hub in that domain
      {311, 7, "control", std::nullopt}, // a module's address is no hub
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rurarezivud::find_module_address_by_name(map, c.hub, c.domain, c.module), c.address)
        << c.hub << "/" << c.domain << "/" << c.module;
  }
}

TEST(NetworkMapLookup, IsAddressOwnedByHub) {
  const NetworkDomain map = sample_map();
  const struct {
    std::uint32_t hub;
    std::uint32_t domain;
    std::uint32_t address;
    bool owned;
  } cases[] = {
      {300, 7, 300, true},   {300, 7, 311, true},  {300, 7, 2300, true},
      {300, 7, 811, false},  // a module of the namesake in domain 8
      {300, 7, 3200, false}, // a module of another hub
      {300, 8, 811, true},   {900, 10, 912, true}, {555, 7, 555, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rurarezivud::is_address_owned_by_hub(map, c.hub, c.domain, c.address), c.owned)
        << c.hub << "/" << c.domain << "/" << c.address;
  }
}

}  // namespace

namespace {

using Answers = std::vector<std::pair<std::uint32_t, NetworkDomain>>;

std::vector<std::string> hub_names(const NetworkDomain& map) {
  std::vector<std::string> names;
  for (const HubSummary& h : map.hubs) names.push_back(h.name + "@" + std::to_string(h.address) + "/" +
                                                       std::to_string(h.modules.size()));
  return names;
}

TEST(MergeNetworkMaps, NoAnswersGiveNoMap) { EXPECT_FALSE(rurarezivud::merge_network_maps({})); }

TEST(MergeNetworkMaps, ALaggingViewDoesNotHideAHubThatAnswersForItself) {
  // Node 900 answers first but has not heard of "app" yet; "app" answers for
  // itself with its modules.
  const Answers answers = {
      {900, NetworkDomain{0, {hub(900, "probe"), hub(200, "daemon", {module(3200, "diagnostics")})}, {}}},
      {300, NetworkDomain{0, {hub(300, "app", {module(311, "control"), module(2300, "config")}), hub(900, "probe")}, {}}},
  };
  const auto merged = rurarezivud::merge_network_maps(answers);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->domain, 0u);
  // Responders in address order: 300's answer first.
  EXPECT_EQ(hub_names(*merged), (std::vector<std::string>{"app@300/2", "probe@900/0", "daemon@200/1"}));
  EXPECT_EQ(rurarezivud::find_module_address_by_name(*merged, 300, 0, "config"), 2300u);
}

TEST(MergeNetworkMaps, WhichSummaryOfOneHubIsKept) {
  const struct {
    std::string what;
    Answers answers;
    std::size_t modules;
  } cases[] = {
      {"the hub's own account over another's with more modules",
       {{300, NetworkDomain{0, {hub(300, "app", {module(311, "control")})}, {}}},
        {100, NetworkDomain{0, {hub(300, "app", {module(311, "control"), module(1300, "logger")})}, {}}}},
       1},
      {"a summary with modules over one without",
       {{100, NetworkDomain{0, {hub(300, "app")}, {}}},
        {200, NetworkDomain{0, {hub(300, "app", {module(311, "control"), module(1300, "logger")})}, {}}}},
       2},
      {"the first of two with modules",
       {{100, NetworkDomain{0, {hub(300, "app", {module(311, "control")})}, {}}},
        {200, NetworkDomain{0, {hub(300, "app", {module(311, "control"), module(1300, "logger")})}, {}}}},
       1},
  };
  for (const auto& c : cases) {
    const auto merged = rurarezivud::merge_network_maps(c.answers);
    ASSERT_TRUE(merged) << c.what;
    ASSERT_EQ(merged->hubs.size(), 1u) << c.what;
    EXPECT_EQ(merged->hubs[0].modules.size(), c.modules) << c.what;
  }
}

TEST(MergeNetworkMaps, ChildDomainsAndAnswersOfOtherDomains) {
  const Answers answers = {
      {100, NetworkDomain{0, {hub(100, "a")}, {NetworkDomain{8, {hub(800, "eight")}, {}}}}},
      {150, NetworkDomain{9, {hub(150, "nine")}, {}}},
      {200, NetworkDomain{0, {hub(200, "b")}, {NetworkDomain{8, {hub(801, "other eight")}, {}}}}},
  };
  const auto merged = rurarezivud::merge_network_maps(answers);
  ASSERT_TRUE(merged);
  EXPECT_EQ(hub_names(*merged), (std::vector<std::string>{"a@100/0", "b@200/0"}));
  ASSERT_EQ(merged->children.size(), 2u);
  EXPECT_EQ(merged->children[0].domain, 8u);
  EXPECT_EQ(merged->children[0].hubs[0].name, "eight");
  EXPECT_EQ(merged->children[1].domain, 9u);
  EXPECT_EQ(rurarezivud::find_hub_by_name(*merged, "nine"), (HubLocation{150, 9}));
}

}  // namespace
