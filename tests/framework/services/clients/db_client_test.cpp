// The database client over a bus node of the test process, with in-process
// providers as peers: what each operation sends, which replies it keeps when
// several providers answer a domain, and the one-provider path.
#include "framework/services/clients/db_client.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/topic.h"
#include "tests/framework/services/clients/recording_peer.h"
#include "tests/support/test_bus_node.h"

namespace {

using namespace std::chrono_literals;
using velmarch::DbClient;
using Bytes = std::vector<std::uint8_t>;
using Fields = std::unordered_map<std::string, std::string>;

constexpr std::uint32_t K_DB_TESTER_NODE = 940;
constexpr std::uint32_t K_DB_CLIENT_ADDRESS = 941;
constexpr std::uint32_t K_DOMAIN = 0;

Bytes envelope(const Fields& fields, const std::string& payload = "") {
  return velmarch::bus::encode_envelope(velmarch::bus::Envelope{fields, Bytes(payload.begin(), payload.end())});
}

// An in-process provider answering every database topic with one reply and
// keeping the requests it got.
class Provider : public test_support::RecordingPeer {
 public:
  Provider(test_support::TestBusNode<0>& node, std::uint32_t address, Bytes reply)
      : test_support::RecordingPeer(node, "db", address,
                                    {"db.info", "db.table.read", "db.cell.edit", "db.row.delete", "db.table.clear"},
                                    std::move(reply)) {}
};

class DbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.open());
    client_ = test_support::OwnedClient<DbClient>(
        DbClient::create(node_.bus(), K_DB_CLIENT_ADDRESS,
                         DbClient::Params{"db_browser", velmarch::bus::K_LOCAL_CLIENT_BROADCAST}));
  }
  test_support::TestBusNode<0> node_{"tester", K_DB_TESTER_NODE};
  test_support::OwnedClient<DbClient> client_;
};

TEST_F(DbClientTest, IdentityAndTheEventSubscriptionOfABroadcastClient) {
  EXPECT_EQ(velmarch::bus::identity_field_to_string(client_->identity().name, proto::bus::K_IDENTITY_TEXT_SIZE),
            "db_browser");
  EXPECT_EQ(velmarch::bus::identity_field_to_string(client_->identity().binary, proto::bus::K_IDENTITY_TEXT_SIZE),
            "velmarch_db_client");
  EXPECT_EQ(velmarch::bus::identity_field_to_string(client_->identity().group, proto::bus::K_IDENTITY_TEXT_SIZE),
            "db_client");
  EXPECT_EQ(client_->identity().version, 1u);
  EXPECT_TRUE(client_->has_event_subscription(proto::bus::topic_hash("db.anything"), "db.anything"));
  EXPECT_EQ(client_->target(), velmarch::bus::K_LOCAL_CLIENT_BROADCAST);

  const test_support::OwnedClient<DbClient> aimed(
      DbClient::create(node_.bus(), K_DB_CLIENT_ADDRESS + 1, DbClient::Params{"db_aimed", 975}));
  EXPECT_FALSE(aimed->has_event_subscription(proto::bus::topic_hash("db.anything"), "db.anything"));
  EXPECT_EQ(aimed->target(), 975u);
}

TEST_F(DbClientTest, InfoCollectsEveryProviderOfTheDomain) {
  Provider first(node_, 970, envelope({{"status", "ok"}, {"name", "one"}, {"loaded", "1"}}, "t|2|a,b"));
  Provider second(node_, 971, envelope({{"status", "ok"}, {"name", "two"}}));
  Provider refusing(node_, 972, envelope({{"status", "error"}, {"name", "three"}}));
  client_->set_target(K_DOMAIN);
  std::vector<velmarch::database::DbInfoReply> replies = client_->query_all_db_info(2s);
  std::sort(replies.begin(), replies.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].name, "one");
  EXPECT_EQ(replies[0].provider_address, 970u);
  ASSERT_EQ(replies[0].tables.size(), 1u);
  EXPECT_EQ(replies[0].tables[0].column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(replies[1].name, "two");
  EXPECT_EQ(replies[1].provider_address, 971u);
  EXPECT_TRUE(first.requests().at(0).second.empty());
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(DbClientTest, ARepliesFilterKeepsForeignRepliesUnread) {
  Provider mine(node_, 970, envelope({{"status", "ok"}, {"name", "mine"}}));
  Provider broken(node_, 973, Bytes{0x05});
  client_->set_target(K_DOMAIN);
  const auto kept = client_->query_all_db_info(2s, [](std::uint32_t responder) { return responder == 970; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "mine");
  EXPECT_THROW(client_->query_all_db_info(2s), std::invalid_argument);
}

TEST_F(DbClientTest, ReadKeepsTheFirstReplyThatSaysOk) {
  Provider other(node_, 970, envelope({{"status", "error"}, {"error", "no such database: main"}}));
  Provider holder(node_, 971, envelope({{"status", "ok"}, {"total_rows", "3"}, {"from_row", "2"}, {"columns", "a"}}, "x\ny"));
  client_->set_target(K_DOMAIN);
  const auto rows = client_->read_table_rows("main", "items", 2, 0, 2s);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->total_rows, 3u);
  EXPECT_EQ(rows->rows, (std::vector<std::string>{"x", "y"}));
  const auto sent = velmarch::bus::decode_envelope(holder.requests().at(0).second).fields;
  EXPECT_EQ(sent, (Fields{{"db_name", "main"}, {"table_name", "items"}, {"from_row", "2"}, {"to_row", "0"}}));
}

TEST_F(DbClientTest, ReadWithoutAnOkReplyGivesNothing) {
  Provider other(node_, 970, envelope({{"status", "error"}, {"error", "no such table: items"}}));
  client_->set_target(K_DOMAIN);
  EXPECT_FALSE(client_->read_table_rows("main", "items", 1, 0, 2s));
}

TEST_F(DbClientTest, AWriteSkipsProvidersThatDoNotHoldTheDatabase) {
  Provider elsewhere(node_, 970, envelope({{"status", "error"}, {"error", "not addressed to this db"}}));
  Provider holder(node_, 971, envelope({{"status", "error"}, {"error", "no such row: 9"}}));
  client_->set_target(K_DOMAIN);
  for (const auto& write : std::vector<std::function<std::optional<velmarch::database::DbWriteReply>()>>{
           [&] { return client_->edit_cell("main", "items", 9, 1, "v", 2s); },
           [&] { return client_->delete_row("main", "items", 9, 2s); },
           [&] { return client_->clear_table("main", "items", 2s); },
       }) {
    const auto reply = write();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, "no such row: 9");
  }
  const auto requests = holder.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].first, "db.cell.edit");
  EXPECT_EQ(requests[1].first, "db.row.delete");
  EXPECT_EQ(requests[2].first, "db.table.clear");
  EXPECT_EQ(velmarch::bus::decode_envelope(requests[1].second).fields,
            (Fields{{"db_name", "main"}, {"table_name", "items"}, {"row_index", "9"}}));
}

TEST_F(DbClientTest, AWriteThatOnlyDrawsNotAddressedAnswersGivesNothing) {
  Provider elsewhere(node_, 970, envelope({{"status", "error"}, {"error", "not addressed to this db"}}));
  Provider also(node_, 971, envelope({{"status", "error"}, {"error", "not addressed to this db"}}));
  client_->set_target(K_DOMAIN);
  EXPECT_FALSE(client_->clear_table("main", "items", 2s));
  client_->set_target(979);  // nobody
  EXPECT_FALSE(client_->clear_table("main", "items", 200ms));
}

TEST_F(DbClientTest, OneProviderAddressedAloneAnswersForItself) {
  Provider target(node_, 970, envelope({{"status", "ok"}}));
  Provider bystander(node_, 971, envelope({{"status", "ok"}}));
  client_->set_target(970);
  const auto replies = client_->call_or_request_to("db.cell.edit", velmarch::database::DbEditCellRequest{"main", "t", 1, 0, ""}.build(), 2s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.count(970), 1u);
  const auto reply = client_->edit_cell("main", "t", 1, 0, "", 2s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(bystander.requests().empty());
  ASSERT_EQ(target.requests().size(), 2u);
  EXPECT_TRUE(velmarch::bus::decode_envelope(target.requests()[1].second).payload.empty());
}

}  // namespace
