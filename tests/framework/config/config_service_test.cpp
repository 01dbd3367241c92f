// The `config` bus node of a settings store, asked from another node of an
// in-memory wire, and the wire forms of its envelopes.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/bus/wire/envelope.h"
#include "framework/config/config_envelopes.h"
#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "tests/framework/bus/support/fake_wire_hub.h"
#include "tests/support/full_disk.h"
#include "tests/support/record_test_support.h"

namespace velmarch::config {
namespace {

using ::testing::HasSubstr;
using bus::testing::FakeWire;
using bus::testing::FakeWireHub;

inline constexpr FieldSpec<const char*> K_NAME{"app_name", "The name", "svc"};
inline constexpr FieldSpec<long long> K_LEVEL{"log_min_level",
                                             "Minimum severity level written to the log (0=TRACE, 1=INFO, ...)", 1};
inline constexpr FieldSpec<const char*> K_DIR{"log_dir", "Where the log lives", "/tmp/"};
inline constexpr auto K_FIELDS = field_table(K_NAME, K_LEVEL, K_DIR);

constexpr std::uint32_t K_CONFIG_NODE = 2200;

using velmarch::testing::read_text;

class ConfigServiceTest : public ::testing::Test {
 protected:
  ConfigServiceTest()
      : hub_(200, "svc", &wire_),
        peer_(300, "peer", &wire_),
        store_(K_FIELDS, codec_, dir_ + "/config.json") {}

  void SetUp() override {
    hub_.attach();
    peer_.attach();
    store_.listen_on_bus(hub_, proto::bus::make_identity("config", "svc", 1, "", ""), K_CONFIG_NODE);
    asker_ = peer_.connect(301, proto::bus::make_identity("asker", "peer", 1, "", ""));
  }
  void TearDown() override {
    asker_.reset();
    store_.stop_listening_on_bus();
  }

  std::vector<std::uint8_t> ask(const std::string& topic, const std::vector<std::uint8_t>& body) {
    auto reply = asker_->request_to(K_CONFIG_NODE, topic, body, std::chrono::milliseconds(2000));
    EXPECT_TRUE(reply.has_value()) << topic;
    return reply.value_or(std::vector<std::uint8_t>{});
  }

  const std::string dir_ = "/tmp/config_service_" + std::to_string(::getpid());
  FakeWire wire_;
  FakeWireHub hub_;
  FakeWireHub peer_;
  JsonConfigCodec codec_;
  ConfigStore<8192> store_;
  std::shared_ptr<bus::LocalClient> asker_;
};

TEST_F(ConfigServiceTest, ListGivesEveryFieldInTableOrder) {
  const ConfigListReply reply = ConfigListReply::parse(ask("list", ConfigListRequest::build()));
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.error.empty());
  ASSERT_EQ(reply.fields.size(), 3u);
  EXPECT_EQ(reply.fields[0].name, "app_name");
  EXPECT_EQ(reply.fields[0].type_name, "string");
  EXPECT_EQ(reply.fields[1].name, "log_min_level");
  EXPECT_EQ(reply.fields[1].type_name, "int");
  EXPECT_EQ(reply.fields[1].current_value, "1");
  EXPECT_EQ(reply.fields[1].default_value, "1");
  EXPECT_TRUE(reply.fields[1].is_default);
  EXPECT_EQ(reply.fields[1].description, "Minimum severity level written to the...");  // the 40-byte wire form
  EXPECT_EQ(reply.fields[2].name, "log_dir");
}

TEST_F(ConfigServiceTest, SetChangesTheFileTheHistoryAndTheNextList) {
  const std::vector<std::uint8_t> body = ask("set", ConfigSetRequest{"log_min_level", "2"}.build());
  const bus::Envelope envelope = bus::decode_envelope(body);
  EXPECT_EQ(envelope.fields.at("status"), "ok");
  EXPECT_EQ(envelope.fields.count("error"), 0u);
  EXPECT_EQ(store_.get<long long>("log_min_level"), 2);
  EXPECT_THAT(read_text(dir_ + "/config.json"), ::testing::ContainsRegex("\"log_min_level\": \\{[^}]*\"value\": 2"));
  EXPECT_THAT(read_text(dir_ + "/config_history.log"), HasSubstr("log_min_level"));

  const ConfigListReply list = ConfigListReply::parse(ask("list", {}));
  ASSERT_EQ(list.fields.size(), 3u);
  EXPECT_EQ(list.fields[1].current_value, "2");
  EXPECT_FALSE(list.fields[1].is_default);
}

TEST_F(ConfigServiceTest, SetFailuresAnswerWithTheReason) {
  struct Case {
    std::vector<std::uint8_t> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {ConfigSetRequest{"no_such", "1"}.build(), "unknown config field: no_such"},
      {ConfigSetRequest{"", "1"}.build(), "unknown config field: "},
      {ConfigSetRequest{"log_min_level", "high"}.build(), ""},  // the integer reader's own message
      {{0x01, 0x02, 0x03}, "Envelope: truncated or malformed"},
  };
  for (const Case& c : cases) {
    const ConfigSetReply reply = ConfigSetReply::parse(ask("set", c.body));
    EXPECT_FALSE(reply.ok);
    if (c.error.empty()) {
      EXPECT_FALSE(reply.error.empty());
    } else {
      EXPECT_EQ(reply.error, c.error);
    }
  }
  EXPECT_EQ(store_.get<long long>("log_min_level"), 1);
}

// A change that cannot be saved is answered as an error with the reason, and
// the field keeps the value that the file holds.
TEST_F(ConfigServiceTest, SetWhoseSaveFailsAnswersWithTheReason) {
  const std::string file = read_text(dir_ + "/config.json");
  const std::string history = read_text(dir_ + "/config_history.log");
  const ConfigListReply before = ConfigListReply::parse(ask("list", {}));
  ASSERT_EQ(before.fields.size(), 3u);
  {
    test_support::FullDisk disk(dir_);
    if (!disk.available()) GTEST_SKIP() << "needs the test launcher's private mount namespace";
    const ConfigSetReply reply = ConfigSetReply::parse(ask("set", ConfigSetRequest{"log_min_level", "3"}.build()));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "could not save " + dir_ + "/config.json: No space left on device");
    const bus::Envelope envelope = bus::decode_envelope(ask("set", ConfigSetRequest{"log_dir", "/x"}.build()));
    EXPECT_EQ(envelope.fields.at("status"), "error");
    EXPECT_THAT(envelope.fields.at("error"), HasSubstr("No space left on device"));
  }
  const ConfigListReply after = ConfigListReply::parse(ask("list", {}));
  ASSERT_EQ(after.fields.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.fields[i].current_value, before.fields[i].current_value);
  EXPECT_NE(after.fields[1].current_value, "3");
  EXPECT_EQ(read_text(dir_ + "/config.json"), file);
  EXPECT_EQ(read_text(dir_ + "/config_history.log"), history);
}

TEST(ConfigEnvelopes, ListReplyParserSkipsRowsWithoutSixColumns) {
  bus::Envelope envelope;
  envelope.fields["status"] = "ok";
  const std::string rows = std::string("a\x1Fstring\x1F") + "v\x1F" + "d\x1F" + "1\x1F" + "desc\n\n" +
                           "five\x1F" + "a\x1F" + "b\x1F" + "c\x1F" + "d\n" +
                           "seven\x1F" + "a\x1F" + "b\x1F" + "c\x1F" + "d\x1F" + "e\x1F" + "f\n" +
                           "b\x1Fint\x1F" + "2\x1F" + "3\x1F" + "0\x1F";
  envelope.payload.assign(rows.begin(), rows.end());
  const ConfigListReply reply = ConfigListReply::parse(bus::encode_envelope(envelope));
  EXPECT_TRUE(reply.ok);
  ASSERT_EQ(reply.fields.size(), 2u);
  EXPECT_EQ(reply.fields[0].name, "a");
  EXPECT_EQ(reply.fields[0].current_value, "v");
  EXPECT_EQ(reply.fields[0].default_value, "d");
  EXPECT_TRUE(reply.fields[0].is_default);
  EXPECT_EQ(reply.fields[0].description, "desc");
  EXPECT_EQ(reply.fields[1].name, "b");
  EXPECT_FALSE(reply.fields[1].is_default);
  EXPECT_EQ(reply.fields[1].description, "");
}

TEST(ConfigEnvelopes, RoundTripsAndStatusRules) {
  ConfigListReply list{false, "broken", {{"n", "int", "d", "1", "2", false}}};
  const ConfigListReply back = ConfigListReply::parse(list.build());
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.error, "broken");
  ASSERT_EQ(back.fields.size(), 1u);
  EXPECT_EQ(back.fields[0].current_value, "1");

  const ConfigSetRequest request = ConfigSetRequest::parse(ConfigSetRequest{"name", "va lue"}.build());
  EXPECT_EQ(request.name, "name");
  EXPECT_EQ(request.value, "va lue");
  EXPECT_TRUE(ConfigSetRequest::parse(bus::encode_envelope({})).name.empty());
  EXPECT_TRUE(ConfigListRequest::build().empty());

  bus::Envelope odd;
  odd.fields["status"] = "OK";
  EXPECT_FALSE(ConfigSetReply::parse(bus::encode_envelope(odd)).ok);
  EXPECT_THROW(ConfigSetReply::parse({}), std::invalid_argument);
}

}  // namespace
}  // namespace velmarch::config
