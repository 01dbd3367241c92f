// Other nodes' address claims as their latest discovery answers list them:
// replaced whole, heard-since filtering, and bounds per node and in all.
#include "framework/bus/tables/address_claim_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmarch::bus {
namespace {

using namespace std::chrono_literals;
using Clock = AddressClaimTable::Clock;
using Nodes = std::vector<uint32_t>;

TEST(AddressClaimTable, TheLatestAnswerOfANodeHoldsItsClaims) {
  AddressClaimTable table;
  const auto t0 = Clock::time_point(1h);
  table.note(300, {1300, 1301}, t0);
  table.note(301, {1300}, t0 + 5ms);
  EXPECT_EQ(table.claimants(1301, t0), (Nodes{300}));
  Nodes both = table.claimants(1300, t0);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Nodes{300, 301}));
  EXPECT_EQ(table.claimants(1300, t0 + 1ms), (Nodes{301})) << "heard before `since`";
  table.note(300, {1400}, t0 + 10ms);
  EXPECT_TRUE(table.claimants(1301, t0).empty()) << "a newer answer replaces the claims";
  table.note(301, {}, t0 + 10ms);
  EXPECT_TRUE(table.claimants(1300, t0).empty());
  EXPECT_EQ(table.size(), 1u) << "an answer without claims removes the node";
}

TEST(AddressClaimTable, ClaimsAreBoundedPerNodeAndInAll) {
  AddressClaimTable table(2, 10s);
  const auto t0 = Clock::time_point(1h);
  std::vector<uint32_t> many;
  for (uint32_t a = 1; a <= 100; ++a) many.push_back(a);
  table.note(1, many, t0);
  EXPECT_EQ(table.claimants(K_MAX_CLAIMS_PER_NODE, t0), (Nodes{1}));
  EXPECT_TRUE(table.claimants(K_MAX_CLAIMS_PER_NODE + 1, t0).empty());
  table.note(2, {7}, t0 + 1s);
  table.note(3, {7}, t0 + 2s);  // full: the node heard longest ago goes
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.claimants(1, t0).empty());
  table.note(4, {7}, t0 + 20s);  // both others have outlived their lifetime
  EXPECT_EQ(table.claimants(7, t0), (Nodes{4}));
}

}  // namespace
}  // namespace velmarch::bus
