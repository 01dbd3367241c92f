// The requests a gateway node handed across, by the ids they carry there:
// one id per request (its fragments share it), distinct ids for equal ids of
// different requesters, and bounds in time and count.
#include "framework/bus/tables/crossed_request_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmarch::bus {
namespace {

using namespace std::chrono_literals;
using Clock = CrossedRequestTable::Clock;
using proto::bus::Origin;

class CrossedRequests : public ::testing::Test {
 protected:
  uint32_t cross(CrossedRequestTable& table, Origin origin, uint32_t msg_id) {
    return table.id_across(origin, msg_id, now_, [this] { return next_id_++; });
  }

  Clock::time_point now_ = Clock::time_point(1h);
  uint32_t next_id_ = 500;
};

TEST_F(CrossedRequests, EqualIdsOfTwoRequestersCrossApartAndComeBackToEach) {
  CrossedRequestTable table;
  const Origin first{1, 601}, second{1, 701};
  const uint32_t a = cross(table, first, 7);
  const uint32_t b = cross(table, second, 7);
  EXPECT_NE(a, b);
  EXPECT_EQ(cross(table, first, 7), a) << "a later fragment crosses under the same id";
  const auto back_a = table.find(a, now_);
  const auto back_b = table.find(b, now_);
  ASSERT_TRUE(back_a && back_b);
  EXPECT_EQ(back_a->origin, first);
  EXPECT_EQ(back_a->msg_id, 7u);
  EXPECT_EQ(back_b->origin, second);
  EXPECT_EQ(back_b->msg_id, 7u);
  EXPECT_FALSE(table.find(next_id_, now_)) << "an id never given";
  // The same node and id in another domain is another requester.
  EXPECT_NE(cross(table, Origin{2, 601}, 7), a);
}

TEST_F(CrossedRequests, EntriesEndAfterTheirLifetimeAndBeyondTheCapacity) {
  CrossedRequestTable table(3, 10s);
  const uint32_t old = cross(table, Origin{1, 1}, 1);
  now_ += 10s;
  EXPECT_TRUE(table.find(old, now_)) << "still live at its lifetime";
  now_ += 1ms;
  EXPECT_FALSE(table.find(old, now_));
  const uint32_t renewed = cross(table, Origin{1, 1}, 1);
  EXPECT_NE(renewed, old) << "an expired request crosses anew";
  EXPECT_EQ(table.size(), 1u);

  const uint32_t second = cross(table, Origin{1, 2}, 1);
  const uint32_t third = cross(table, Origin{1, 3}, 1);
  const uint32_t fourth = cross(table, Origin{1, 4}, 1);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.find(renewed, now_)) << "the oldest gave way";
  for (uint32_t id : {second, third, fourth}) EXPECT_TRUE(table.find(id, now_));
}

TEST_F(CrossedRequests, AnIdGivenAgainReplacesItsOldRequester) {
  CrossedRequestTable table;
  const uint32_t id = cross(table, Origin{1, 1}, 9);
  next_id_ = id;  // the counter came round
  EXPECT_EQ(cross(table, Origin{1, 2}, 9), id);
  EXPECT_EQ(table.find(id, now_)->origin, (Origin{1, 2}));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_NE(cross(table, Origin{1, 1}, 9), id) << "the old requester is forgotten";
}

}  // namespace
}  // namespace velmarch::bus
