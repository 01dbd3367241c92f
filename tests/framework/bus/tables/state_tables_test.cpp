#include "framework/bus/node/local_client.h"
#include "framework/bus/tables/device_registry.h"
#include "framework/bus/tables/local_client_registry.h"
#include "framework/bus/tables/pending_request_tracker.h"
#include "framework/bus/tables/routing_table.h"
#include "framework/bus/tables/topic_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmarch::bus {
namespace {

using Bytes = std::vector<uint8_t>;

std::set<std::string> topics_of(const RetainedPayloads& matches) {
  std::set<std::string> names;
  for (const auto& [topic, payload] : matches) names.insert(topic);
  return names;
}

TEST(TopicRegistry, RetainedPayloadLimit) {
  TopicRegistry topics;
  topics.retain("t", Bytes(K_MAX_RETAINED_PAYLOAD, 1));
  ASSERT_TRUE(topics.retained("t").has_value());
  EXPECT_EQ(topics.retained("t")->size(), 16384u);
  topics.retain("t", Bytes(K_MAX_RETAINED_PAYLOAD + 1, 2));
  EXPECT_FALSE(topics.retained("t").has_value());
  topics.retain("t", Bytes{7});
  topics.retain("t", Bytes{8});
  EXPECT_EQ(topics.retained("t"), (Bytes{8}));
  EXPECT_FALSE(topics.retained("other").has_value());
}

TEST(TopicRegistry, NamesKeepTheFirstAndRefusePatterns) {
  TopicRegistry topics;
  topics.register_name(5, "");
  topics.register_name(5, "log.*");
  EXPECT_EQ(topics.resolve_name(5), "");
  topics.register_name(5, "first");
  topics.register_name(5, "second");
  EXPECT_EQ(topics.resolve_name(5), "first");
  topics.register_name(0, "zero");
  EXPECT_EQ(topics.resolve_name(0), "");
  EXPECT_EQ(topics.resolve_name(6), "");
}

TEST(TopicRegistry, MatchingRetained) {
  TopicRegistry topics;
  for (const char* t : {"log.entry", "log.line", "log.a.b", "logx", "pkgmgr.start"}) {
    topics.retain(t, Bytes{1});
  }
  struct Case {
    const char* pattern;
    std::set<std::string> topics;
  };
  const std::vector<Case> cases = {
      {"*", {"log.entry", "log.line", "log.a.b", "logx", "pkgmgr.start"}},
      {"log.*", {"log.entry", "log.line", "log.a.b"}},
      {"log.line", {"log.line"}},
      {"log", {}},
      {"*.start", {"pkgmgr.start"}},
  };
  for (const auto& c : cases) EXPECT_EQ(topics_of(topics.matching_retained(c.pattern)), c.topics) << c.pattern;
  const auto one = topics.matching_retained("log.line");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].second, (Bytes{1}));
}

TEST(LocalClientRegistry, ExpiredEntriesStayUntilASnapshot) {
  LocalClientRegistry clients;
  auto a = std::make_shared<LocalClient>(11, proto::bus::NodeIdentity{}, LocalClientBindings{});
  auto b = std::make_shared<LocalClient>(12, proto::bus::NodeIdentity{}, LocalClientBindings{});
  clients.register_client(11, a);
  clients.register_client(12, b);
  EXPECT_TRUE(clients.has(11));
  EXPECT_FALSE(clients.has(13));

  a.reset();
  EXPECT_TRUE(clients.has(11));
  const auto live = clients.live_snapshot();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].first, 12u);
  EXPECT_EQ(live[0].second, b);
  EXPECT_FALSE(clients.has(11));

  auto c = std::make_shared<LocalClient>(13, proto::bus::NodeIdentity{}, LocalClientBindings{});
  clients.register_client(12, c);  // replaces b's entry at once
  const auto replaced = clients.live_snapshot();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].second, c);
}

DiscoveredDevice device(uint32_t address, std::vector<proto::bus::HostedModuleInfo> modules = {},
                        int seen = 0) {
  DiscoveredDevice d;
  d.identity = proto::bus::make_identity("dev" + std::to_string(address), "bin", 1, "", "");
  d.address = address;
  d.hosted_modules = std::move(modules);
  d.last_seen = std::chrono::steady_clock::time_point(std::chrono::seconds(seen));
  return d;
}

TEST(DeviceRegistry, UpsertReplacesWholeRecords) {
  DeviceRegistry devices;
  devices.upsert(200, device(200, {{1211, "cfg", {}}, {1212, "log", {}}}));
  EXPECT_TRUE(devices.has_hosted_module(1212));
  EXPECT_FALSE(devices.has_hosted_module(200));  // only the record's own address
  devices.upsert(200, device(200, {{1211, "cfg", {}}}));
  EXPECT_FALSE(devices.has_hosted_module(1212));
  EXPECT_TRUE(devices.has_hosted_module(1211));
  ASSERT_TRUE(devices.find(200).has_value());
  EXPECT_EQ(devices.find(200)->hosted_modules.size(), 1u);
  EXPECT_FALSE(devices.find(201).has_value());
  EXPECT_EQ(devices.snapshot().size(), 1u);
}

TEST(DeviceRegistry, FullTableEvictsTheLeastRecentlySeen) {
  std::vector<std::string> warnings;
  DeviceRegistry devices(3, [&](const std::string& w) { warnings.push_back(w); });
  devices.upsert(1, device(1, {}, 30));
  devices.upsert(2, device(2, {}, 10));
  devices.upsert(3, device(3, {}, 20));
  devices.upsert(3, device(3, {}, 40));  // a known address never evicts
  EXPECT_TRUE(warnings.empty());
  devices.upsert(4, device(4, {}, 50));
  EXPECT_FALSE(devices.find(2).has_value());
  devices.upsert(5, device(5, {}, 60));
  EXPECT_FALSE(devices.find(1).has_value());
  const auto all = devices.snapshot();
  EXPECT_EQ(all.size(), 3u);
  for (uint32_t a : {3u, 4u, 5u}) EXPECT_EQ(all.count(a), 1u) << a;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[bus] ", 0), 0u);
}

TEST(RoutingTable, AddReplacesAddIfAbsentKeeps) {
  RoutingTable routes;
  int gateway_calls = 0;
  RouteSender gateway = [&](uint32_t, proto::bus::MessageType, uint32_t, uint16_t,
                            std::optional<proto::bus::Origin>, uint8_t, uint16_t, uint8_t,
                            const std::vector<uint8_t>&, uint32_t) { ++gateway_calls; };
  EXPECT_TRUE(routes.add(1, 1, gateway, true));
  EXPECT_FALSE(routes.add_if_absent(1, 99, {}, false));
  auto kept = routes.find(1);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->next_hop, 1u);
  EXPECT_TRUE(kept->domain_route);
  ASSERT_TRUE(kept->sender);
  kept->sender(1, proto::bus::MessageType::EVENT, 0, 0, std::nullopt, 7, 0, 0, {}, 0);
  EXPECT_EQ(gateway_calls, 1);

  EXPECT_TRUE(routes.add(1, 42, {}, false));
  EXPECT_EQ(routes.find(1)->next_hop, 42u);
  EXPECT_FALSE(routes.find(1)->sender);
  EXPECT_TRUE(routes.has(1));
  EXPECT_FALSE(routes.has(2));
  EXPECT_FALSE(routes.find(2).has_value());
  EXPECT_TRUE(routes.add_if_absent(2, 2, {}, true));
  EXPECT_EQ(routes.snapshot().size(), 2u);
}

TEST(RoutingTable, LearnedRoutesAreCappedRoutesWithSendersAreNot) {
  std::vector<std::string> warnings;
  RoutingTable routes(2, [&](const std::string& w) { warnings.push_back(w); });
  const RouteSender sender = [](uint32_t, proto::bus::MessageType, uint32_t, uint16_t,
                                std::optional<proto::bus::Origin>, uint8_t, uint16_t, uint8_t,
                                const std::vector<uint8_t>&, uint32_t) {};
  EXPECT_TRUE(routes.add_if_absent(10, 10, {}, true));
  EXPECT_TRUE(routes.add_if_absent(11, 11, {}, true));
  EXPECT_FALSE(routes.add_if_absent(12, 12, {}, true));
  EXPECT_FALSE(routes.add(13, 13, {}, true));
  EXPECT_FALSE(routes.has(12));
  EXPECT_TRUE(routes.add(11, 111, {}, true));  // replacing a learned route is no growth
  for (uint32_t k = 100; k < 110; ++k) EXPECT_TRUE(routes.add(k, k, sender, false));
  EXPECT_EQ(routes.snapshot().size(), 12u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[bus] ", 0), 0u);

  // A learned route turned into a sender route frees its place.
  EXPECT_TRUE(routes.add(10, 10, sender, true));
  EXPECT_TRUE(routes.add_if_absent(12, 12, {}, true));
  EXPECT_FALSE(routes.add(100, 100, {}, true));  // a sender route cannot become a 3rd learned one
  EXPECT_TRUE(routes.find(100)->sender);
}

TEST(PendingRequestTracker, DeliveryRules) {
  PendingRequestTracker tracker;
  EXPECT_FALSE(tracker.deliver(1, 5, {1}));

  auto waiter = tracker.register_waiter(1);
  EXPECT_TRUE(tracker.deliver(1, 5, {1}));
  EXPECT_TRUE(tracker.deliver(1, 5, {2}));
  EXPECT_TRUE(tracker.deliver(1, 6, {3}));
  {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    EXPECT_EQ(waiter->replies.size(), 2u);
    EXPECT_EQ(waiter->replies.at(5), (Bytes{2}));
    EXPECT_EQ(waiter->replies.at(6), (Bytes{3}));
  }

  auto second = tracker.register_waiter(1);
  EXPECT_TRUE(tracker.deliver(1, 7, {4}));
  {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    EXPECT_EQ(waiter->replies.count(7), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(second->mutex);
    EXPECT_EQ(second->replies.at(7), (Bytes{4}));
  }

  tracker.unregister(1);
  EXPECT_FALSE(tracker.deliver(1, 7, {5}));
  tracker.unregister(1);  // nothing registered: nothing happens
  std::lock_guard<std::mutex> lock(second->mutex);
  EXPECT_EQ(second->replies.at(7), (Bytes{4}));  // the waiter outlives its entry
}

}  // namespace
}  // namespace velmarch::bus
