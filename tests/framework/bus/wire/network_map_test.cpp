#include "framework/bus/wire/network_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace proto::bus {
namespace {

using Bytes = std::vector<uint8_t>;

NetworkDomain sample_map() {
  TopicDescription served{
      "set", "change it", TopicKind::kServed, {{"value", "new value", false}}, true};
  TopicDescription event{"line", "", TopicKind::kEvent, {}, false};
  NetworkDomain child{1, {{50000, "gw-tcp", 1, {}}}, {}};
  return NetworkDomain{
      0,
      {{200, "app", 0x10203, {{1211, "config", {served, event}}, {1200, "logger", {}}}},
       {300, "other", 7, {}}},
      {child, NetworkDomain{2, {}, {}}}};
}

TEST(DiscoverNetworkRequest, Bodies) {
  EXPECT_EQ(DiscoverNetworkRequest{}.build(), (Bytes{0x00, 0x00, 0x00, 0x01}));
  const DiscoverNetworkRequest walk{2, {0, 7}, false};
  const Bytes body = walk.build();
  EXPECT_EQ(body, (Bytes{0x02, 0x02, 0x00, 0, 0, 0, 0, 7, 0, 0, 0, 0x00}));
  EXPECT_EQ(DiscoverNetworkRequest::parse(body), walk);

  struct Case {
    Bytes body;
    std::optional<DiscoverNetworkRequest> parsed;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{0x01}, std::nullopt},
      {{0x01, 0x00}, std::nullopt},
      {{0x01, 0x00, 0x00}, DiscoverNetworkRequest{1, {}, true}},
      {{0x01, 0x00, 0x00, 0x00}, DiscoverNetworkRequest{1, {}, false}},
      {{0x01, 0x00, 0x00, 0x00, 0x09}, DiscoverNetworkRequest{1, {}, false}},
      {{0x00, 0x01, 0x00, 0x05, 0x00, 0x00}, std::nullopt},  // visited runs past the end
      {{0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02}, DiscoverNetworkRequest{0, {5}, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(DiscoverNetworkRequest::parse(c.body), c.parsed);
}

TEST(NetworkDomain, WorkedBodies) {
  EXPECT_EQ(encode_network_domain(NetworkDomain{7, {}, {}}), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  const NetworkDomain one_hub{7, {{200, "app", 0x10203, {}}}, {}};
  const Bytes body = encode_network_domain(one_hub);
  EXPECT_EQ(body,
            (Bytes{7, 0, 0, 0, 1, 0, 0xC8, 0, 0, 0, 3, 0, 'a', 'p', 'p', 3, 2, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode_network_domain(body), one_hub);
}

TEST(NetworkDomain, RoundTripAndTrailingBytes) {
  const NetworkDomain map = sample_map();
  Bytes body = encode_network_domain(map);
  EXPECT_EQ(decode_network_domain(body), map);
  body.push_back(0xEE);
  body.push_back(0xEE);
  EXPECT_EQ(decode_network_domain(body), map);
}

TEST(NetworkDomain, EveryCutGivesNoValue) {
  const Bytes body = encode_network_domain(sample_map());
  for (size_t size = 0; size < body.size(); ++size) {
    EXPECT_FALSE(decode_network_domain(Bytes(body.begin(), body.begin() + size)).has_value())
        << size;
  }
}

TEST(NetworkDomain, WideKindAndFlagsRead) {
  // One hub, one module, one topic with kind 0x0101, flag 2 and a param with flag 2.
  Bytes body = {0, 0, 0,   0, 1, 0,    1,    0, 0, 0, 0, 0, 0,
                0, 0, 0,   1, 0, 2,    0,    0, 0, 0, 0, 1, 0,  // module 2, no name, one topic
                1, 0, 't', 0, 0, 0x01, 0x01, 2, 0, 1, 0,        // topic t, kind 0x0101, flag 2
                1, 0, 'p', 0, 0, 2,    0,                       // param p, flag 2
                0, 0};
  const auto map = decode_network_domain(body);
  ASSERT_TRUE(map.has_value());
  const TopicDescription& topic = map->hubs.at(0).modules.at(0).topics.at(0);
  EXPECT_EQ(topic.kind, TopicKind::kServed);
  EXPECT_TRUE(topic.flag);
  EXPECT_TRUE(topic.params.at(0).flag);
}

TEST(NetworkDomain, HostileBodiesAreRefused) {
  // A count far beyond the bytes that follow is refused before allocation.
  EXPECT_FALSE(decode_network_domain(Bytes{0, 0, 0, 0, 0xFF, 0xFF}).has_value());
  // Children nested deeper than the decoder follows.
  Bytes deep;
  for (size_t i = 0; i <= K_MAX_NETWORK_MAP_DEPTH + 1; ++i) {
    deep.insert(deep.end(), {0, 0, 0, 0, 0, 0, 1, 0});
  }
  deep.insert(deep.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(decode_network_domain(deep).has_value());
  // The same nesting within the bound decodes.
  Bytes shallow;
  for (size_t i = 0; i < K_MAX_NETWORK_MAP_DEPTH; ++i)
    shallow.insert(shallow.end(), {0, 0, 0, 0, 0, 0, 1, 0});
  shallow.insert(shallow.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(decode_network_domain(shallow).has_value());
}

TEST(NetworkDomain, OverlongTextsAreCutToTheirLengthField) {
  NetworkDomain map{0, {{1, std::string(70000, 'n'), 0, {}}}, {}};
  const auto decoded = decode_network_domain(encode_network_domain(map));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hubs.at(0).name, std::string(65535, 'n'));
}

}  // namespace
}  // namespace proto::bus
