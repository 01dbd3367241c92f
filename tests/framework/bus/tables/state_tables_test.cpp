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

TEST(TopicRegistry, LearnedNamesAreCappedInLengthAndInBytes) {
  std::vector<std::string> warnings;
  const size_t budget = 4096;
  TopicRegistry topics([&](const std::string& w) { warnings.push_back(w); }, budget);
  topics.learn_name(1, std::string(K_MAX_LEARNED_TOPIC_NAME + 1, 'n'));
  topics.learn_name(2, std::string(K_MAX_LEARNED_TOPIC_NAME + 5, 'n'));
  EXPECT_EQ(topics.resolve_name(1), "");
  topics.learn_name(1, std::string(K_MAX_LEARNED_TOPIC_NAME, 'n'));
  EXPECT_EQ(topics.resolve_name(1), std::string(K_MAX_LEARNED_TOPIC_NAME, 'n'));
  ASSERT_EQ(warnings.size(), 1u);  // two long names, one warning
  EXPECT_EQ(warnings[0].rfind("[bus] WARNING: topic name of ", 0), 0u) << warnings[0];

  // Learned names stop at the budget; a name already held is no growth.
  uint16_t id = 100;
  for (; warnings.size() == 1 && id < 1000; ++id) topics.learn_name(id, "learned." + std::to_string(id));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].rfind("[bus] WARNING: topic names heard on the bus hold ", 0), 0u);
  EXPECT_LE(topics.learned_name_bytes(), budget);
  EXPECT_GT(topics.learned_name_bytes(), budget - 2 * (K_MAX_LEARNED_TOPIC_NAME + 64));
  EXPECT_EQ(topics.resolve_name(id - 1), "");  // the refused one
  const size_t held = topics.learned_name_bytes();
  topics.learn_name(100, "learned.100");
  topics.learn_name(5000, "another");
  EXPECT_EQ(topics.learned_name_bytes(), held);
  EXPECT_EQ(warnings.size(), 2u);

  // The node's own names are always kept, and cost the budget nothing.
  topics.register_name(5000, std::string(1000, 'o'));
  EXPECT_EQ(topics.resolve_name(5000), std::string(1000, 'o'));
  EXPECT_EQ(topics.learned_name_bytes(), held);
  topics.learn_name(0, "zero");
  topics.learn_name(7, "log.*");
  EXPECT_EQ(topics.resolve_name(7), "");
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

// A device whose record holds `topics` publications of `text` bytes each.
DiscoveredDevice device_with_topics(uint32_t address, size_t topics, size_t text, int seen = 0) {
  DiscoveredDevice d = device(address, {}, seen);
  for (size_t i = 0; i < topics; ++i) {
    d.publications.push_back({std::to_string(i) + std::string(text, 'p'), "", {}, {}, false});
  }
  return d;
}

TEST(DeviceRegistry, ARecordKeepsAtMostTheRecordLimit) {
  std::vector<std::string> warnings;
  DeviceRegistry devices(K_DEVICE_REGISTRY_CAPACITY, [&](const std::string& w) { warnings.push_back(w); });
  // What a crafted 1 MiB response decodes to without a bound: some 30 MiB.
  DiscoveredDevice huge = device_with_topics(7, 65535, 0);
  huge.roles.assign(65535, "");
  huge.subscriptions = huge.publications;
  huge.hosted_modules.push_back({70, "m", std::vector<std::string>(400000)});
  ASSERT_GT(DeviceRegistry::footprint(huge), 25u * 1024 * 1024);
  devices.upsert(7, huge);

  const auto kept = devices.find(7);
  ASSERT_TRUE(kept.has_value());
  EXPECT_LE(DeviceRegistry::footprint(*kept), K_MAX_DEVICE_RECORD_BYTES);
  EXPECT_EQ(devices.bytes(), DeviceRegistry::footprint(*kept));
  // The lists are kept from their start, in order.
  ASSERT_FALSE(kept->publications.empty());
  EXPECT_EQ(kept->publications.front().name, "0");
  EXPECT_TRUE(kept->roles.empty());
  EXPECT_TRUE(kept->hosted_modules.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[bus] WARNING: discovery response from 7 describes more than", 0),
            0u) << warnings[0];

  // A record within the limit stays whole; a caller's own cut is reported
  // (once, as is the first).
  const DiscoveredDevice small = device_with_topics(8, 10, 20);
  devices.upsert(8, small, true);
  EXPECT_EQ(devices.find(8)->publications, small.publications);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(DeviceRegistry, TheTableKeepsToItsByteBudget) {
  std::vector<std::string> warnings;
  DeviceRegistry devices(K_DEVICE_REGISTRY_CAPACITY, [&](const std::string& w) { warnings.push_back(w); });
  // 4096 spoofed sources, each with a record cut to the limit: their topic
  // names alone are past it.
  const DiscoveredDevice full = device_with_topics(0, K_MAX_DEVICE_RECORD_BYTES / 200 + 8, 200);
  ASSERT_GT(DeviceRegistry::footprint(full), K_MAX_DEVICE_RECORD_BYTES);
  for (uint32_t address = 1; address <= K_DEVICE_REGISTRY_CAPACITY; ++address) {
    DiscoveredDevice d = full;
    d.address = address;
    d.last_seen = std::chrono::steady_clock::time_point(std::chrono::seconds(address));
    devices.upsert(address, std::move(d));
    ASSERT_LE(devices.bytes(), K_DEVICE_REGISTRY_BUDGET) << address;
  }
  const auto shared = devices.shared_snapshot();
  size_t counted = 0;
  uint32_t oldest = K_DEVICE_REGISTRY_CAPACITY;
  for (const auto& [address, d] : shared) {
    counted += DeviceRegistry::footprint(*d);
    oldest = std::min(oldest, address);
  }
  EXPECT_EQ(counted, devices.bytes());
  EXPECT_GT(devices.bytes(), K_DEVICE_REGISTRY_BUDGET - K_MAX_DEVICE_RECORD_BYTES);
  // The newest stay, the least recently seen went.
  EXPECT_EQ(shared.count(K_DEVICE_REGISTRY_CAPACITY), 1u);
  EXPECT_EQ(oldest, K_DEVICE_REGISTRY_CAPACITY - shared.size() + 1);
  ASSERT_EQ(warnings.size(), 2u);  // the cut records, the evictions
  EXPECT_EQ(warnings[1].rfind("[bus] WARNING: device registry full (", 0), 0u) << warnings[1];

  // A record that grows in place makes room as well.
  DiscoveredDevice grown = device_with_topics(K_DEVICE_REGISTRY_CAPACITY, 1000, 200, 1000000);
  devices.upsert(K_DEVICE_REGISTRY_CAPACITY, grown);
  EXPECT_LE(devices.bytes(), K_DEVICE_REGISTRY_BUDGET);
}

TEST(DeviceRegistry, SharedSnapshotsShareAndClaimsLookAtRecentRecords) {
  DeviceRegistry devices;
  devices.upsert(200, device(200, {{1211, "cfg", {}}}, 10));
  devices.upsert(300, device(300, {{1211, "cfg", {}}, {1311, "log", {}}}, 20));
  const auto a = devices.shared_snapshot();
  const auto b = devices.shared_snapshot();
  EXPECT_EQ(a.at(200).get(), b.at(200).get());  // one record, no copy
  devices.upsert(200, device(200, {}, 30));
  EXPECT_EQ(a.at(200)->hosted_modules.size(), 1u);  // an old snapshot keeps its record

  using std::chrono::seconds;
  const auto at = [](int s) { return std::chrono::steady_clock::time_point(seconds(s)); };
  EXPECT_TRUE(devices.claims_address(200, at(30)));
  EXPECT_FALSE(devices.claims_address(200, at(31)));
  EXPECT_TRUE(devices.claims_address(1311, at(20)));
  EXPECT_FALSE(devices.claims_address(1311, at(21)));
  EXPECT_TRUE(devices.claims_address(1211, at(20)));  // 300 still lists it
  EXPECT_FALSE(devices.claims_address(999, at(0)));
  EXPECT_TRUE(devices.has_hosted_module(1211));
  devices.upsert(300, device(300, {}, 40));
  EXPECT_FALSE(devices.has_hosted_module(1211));
  EXPECT_FALSE(devices.has_hosted_module(1311));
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

TEST(RoutingTable, LearnedRoutesAreCappedPerSender) {
  std::vector<std::string> warnings;
  RoutingTable routes(6, [&](const std::string& w) { warnings.push_back(w); }, 4);
  for (uint32_t key = 10; key < 20; ++key) routes.learn(key, 300);
  EXPECT_EQ(routes.snapshot().size(), 4u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[bus] WARNING: discovery records of 300 name more than 4", 0), 0u)
      << warnings[0];
  const auto learned = routes.find(10);
  ASSERT_TRUE(learned.has_value());
  EXPECT_EQ(learned->next_hop, 10u);
  EXPECT_TRUE(learned->domain_route);
  EXPECT_FALSE(learned->sender);
  EXPECT_FALSE(routes.learn(10, 301));  // held already: nothing changes
  // Another sender has its own share, up to the table's capacity.
  for (uint32_t key = 20; key < 30; ++key) routes.learn(key, 301);
  EXPECT_EQ(routes.snapshot().size(), 6u);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].rfind("[bus] WARNING: routing table holds 6 learned routes", 0), 0u);

  // A learned route taken over by a sender route frees its sender's share.
  const RouteSender sender = [](uint32_t, proto::bus::MessageType, uint32_t, uint16_t,
                                std::optional<proto::bus::Origin>, uint8_t, uint16_t, uint8_t,
                                const std::vector<uint8_t>&, uint32_t) {};
  EXPECT_TRUE(routes.add(10, 10, sender, true));
  EXPECT_TRUE(routes.learn(14, 300));
  EXPECT_FALSE(routes.learn(15, 300));
}

TEST(PendingRequestTracker, DeliveryRules) {
  PendingRequestTracker tracker;
  EXPECT_FALSE(tracker.deliver(1, 5, {1}));

  auto waiter = tracker.register_waiter(1);
  EXPECT_TRUE(tracker.deliver(1, 5, {1}));
  EXPECT_TRUE(tracker.deliver(1, 5, {2}));
  EXPECT_TRUE(tracker.deliver(1, 6, {3}));
  {
    platform::MutexLock lock(waiter->mutex);
    EXPECT_EQ(waiter->replies.size(), 2u);
    EXPECT_EQ(waiter->replies.at(5), (Bytes{2}));
    EXPECT_EQ(waiter->replies.at(6), (Bytes{3}));
  }

  auto second = tracker.register_waiter(1);
  EXPECT_TRUE(tracker.deliver(1, 7, {4}));
  {
    platform::MutexLock lock(waiter->mutex);
    EXPECT_EQ(waiter->replies.count(7), 0u);
  }
  {
    platform::MutexLock lock(second->mutex);
    EXPECT_EQ(second->replies.at(7), (Bytes{4}));
  }

  tracker.unregister(1);
  EXPECT_FALSE(tracker.deliver(1, 7, {5}));
  tracker.unregister(1);  // nothing registered: nothing happens
  platform::MutexLock lock(second->mutex);
  EXPECT_EQ(second->replies.at(7), (Bytes{4}));  // the waiter outlives its entry
}

}  // namespace
}  // namespace velmarch::bus
