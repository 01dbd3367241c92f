// The diagnostics client and the database browser on a bus node of the test
// process, against the fixture application with its SQLite database running
// as a child process, and against further nodes of this process that play
// other packages: one without modules, one whose provider answers with bytes
// that are no envelope and would accept any write.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "framework/bus/wire/envelope.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "tests/RurarEzivudApp/diagnostics/db_test_support.h"
#include "tests/support/app_process_support.h"
#include "tests/support/test_bus_node.h"

namespace {

using namespace std::chrono_literals;
using app_test::K_PATIENCE;
using rurarezivud::DbBrowserClient;
using rurarezivud::DiagnosticsClient;
using velmarch::AppControlClient;
using velmarch::json::Value;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// fixture_db: shared_bus_address 400.
constexpr std::uint32_t K_FIXTURE_HUB = 400;
constexpr std::uint32_t K_FIXTURE_CONTROL = 411;
constexpr std::uint32_t K_FIXTURE_LOGGER = 1400;
constexpr std::uint32_t K_FIXTURE_CONFIG = 2400;

constexpr std::uint32_t K_TESTER_BASE = 960;  // the clients at +3000 and +4000
constexpr std::uint32_t K_BARE_HUB = 980;
constexpr std::uint32_t K_OTHER_HUB = 985;
constexpr std::uint32_t K_OTHER_PROVIDER = 986;

class DiagnosticsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.open());
    ASSERT_TRUE(db_test::seed_fixture_db());
    app_ = std::make_unique<app_test::FixtureProcess>("fixture_db", std::vector<std::string>{});
    diagnostics_ = std::make_unique<DiagnosticsClient>(node_.bus(), K_TESTER_BASE, "tester");
    browser_ = std::make_unique<DbBrowserClient>(node_.bus(), K_TESTER_BASE, "tester", *diagnostics_);
    ASSERT_TRUE(app_test::eventually([&] { return diagnostics_->is_discovered("fixture_db"); }, K_PATIENCE))
        << app_->err();
  }
  void TearDown() override {
    browser_.reset();
    diagnostics_.reset();
    app_.reset();
  }

  // The node's modules, once the map lists them, as with_package binds them.
  std::optional<std::array<std::uint32_t, 3>> targets_of(const std::string& package) {
    return diagnostics_->with_package(package, Clock::now() + 5s, [](AppControlClient& c) {
      return std::optional<std::array<std::uint32_t, 3>>({c.control_target(), c.config_target(), c.logger_target()});
    });
  }

  test_support::TestBusNode<0> node_{"tester", K_TESTER_BASE};
  std::unique_ptr<app_test::FixtureProcess> app_;
  std::unique_ptr<DiagnosticsClient> diagnostics_;
  std::unique_ptr<DbBrowserClient> browser_;
};

TEST_F(DiagnosticsClientTest, BindsThePackagesControlConfigAndLoggerNodes) {
  ASSERT_TRUE(app_test::eventually([&] {
    return targets_of("fixture_db") == std::array<std::uint32_t, 3>{K_FIXTURE_CONTROL, K_FIXTURE_CONFIG, K_FIXTURE_LOGGER};
  })) << "the map does not list fixture_db's modules";
  const auto sessions = diagnostics_->with_package("fixture_db", Clock::now() + 5s, [](AppControlClient& c) {
    return c.session_history(0, 2s);
  });
  ASSERT_TRUE(sessions);
  ASSERT_FALSE(sessions->empty());
  EXPECT_EQ(sessions->back().pid, app_->pid());
  const auto location = diagnostics_->hub_location("fixture_db");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->hub_address, K_FIXTURE_HUB);
  EXPECT_EQ(location->domain, 0u);
  EXPECT_TRUE(diagnostics_->hub_owns_address("fixture_db", K_FIXTURE_HUB));
  EXPECT_TRUE(diagnostics_->hub_owns_address("fixture_db", K_FIXTURE_CONTROL));
  EXPECT_FALSE(diagnostics_->hub_owns_address("fixture_db", K_TESTER_BASE + DiagnosticsClient::K_ADDRESS_OFFSET));
}

TEST_F(DiagnosticsClientTest, NamesThatNoHubCarriesAreNotFound) {
  for (const std::string name : {"fixture_dbx", "Fixture_db", "fixture", ""}) {
    bool called = false;
    const auto result = diagnostics_->with_package(name, Clock::now() + 5s, [&](AppControlClient&) {
      called = true;
      return std::optional<int>(1);
    });
    EXPECT_FALSE(result) << name;
    EXPECT_FALSE(called) << name;
    EXPECT_FALSE(diagnostics_->is_discovered(name)) << name;
    EXPECT_FALSE(diagnostics_->hub_location(name)) << name;
    EXPECT_FALSE(diagnostics_->hub_owns_address(name, K_FIXTURE_HUB)) << name;
  }
}

TEST_F(DiagnosticsClientTest, AHubWithoutModulesIsAskedAtItsOwnAddressAndTheCallEndsUnanswered) {
  test_support::TestBusNode<1> bare("bare", K_BARE_HUB);
  ASSERT_TRUE(bare.open());
  ASSERT_TRUE(app_test::eventually([&] { return diagnostics_->is_discovered("bare"); }, K_PATIENCE));
  EXPECT_EQ(targets_of("bare"), (std::array<std::uint32_t, 3>{K_BARE_HUB, K_BARE_HUB, K_BARE_HUB}));
  const auto started = Clock::now();
  const auto sessions = diagnostics_->with_package("bare", Clock::now() + 5s, [](AppControlClient& c) {
    return c.session_history(0, 300ms);
  });
  EXPECT_FALSE(sessions);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_FALSE(browser_->resolve("bare"));
}

TEST_F(DiagnosticsClientTest, ACallerWaitsForAnotherCallOnlyUntilItsDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    diagnostics_->with_package("fixture_db", Clock::now() + 5s, [&](AppControlClient&) {
      entered.set_value();
      released.wait();
      return std::optional<int>(1);
    });
  });
  entered.get_future().wait();
  bool called = false;
  const auto result = diagnostics_->with_package("fixture_db", Clock::now() + 100ms, [&](AppControlClient&) {
    called = true;
    return std::optional<int>(2);
  });
  EXPECT_FALSE(result);
  EXPECT_FALSE(called);
  // Lookups do not wait for the call in progress.
  EXPECT_TRUE(diagnostics_->is_discovered("fixture_db"));
  EXPECT_TRUE(diagnostics_->hub_location("fixture_db"));
  release.set_value();
  holder.join();
  EXPECT_EQ(diagnostics_->with_package("fixture_db", Clock::now() + 5s, [](AppControlClient&) { return std::optional<int>(3); }),
            3);
}

TEST_F(DiagnosticsClientTest, AnExceptionOfTheCallLeavesTheLockFree) {
  EXPECT_THROW(diagnostics_->with_package("fixture_db", Clock::now() + 5s,
                                          [](AppControlClient&) -> std::optional<int> { throw std::invalid_argument("x"); }),
               std::invalid_argument);
  EXPECT_EQ(diagnostics_->with_package("fixture_db", Clock::now() + 5s, [](AppControlClient&) { return std::optional<int>(4); }),
            4);
}

TEST_F(DiagnosticsClientTest, BrowsesTheFixturesDatabase) {
  std::optional<velmarch::database::DbInfoReply> info;
  ASSERT_TRUE(app_test::eventually([&] { return (info = browser_->list_tables("fixture_db")).has_value(); }));
  EXPECT_EQ(info->name, "fixture");
  EXPECT_EQ(info->path, db_test::fixture_db_path());
  EXPECT_TRUE(info->loaded);
  EXPECT_TRUE(diagnostics_->hub_owns_address("fixture_db", info->provider_address));
  ASSERT_EQ(info->tables.size(), 2u);
  EXPECT_EQ(info->tables[0].name, "items");
  EXPECT_EQ(info->tables[0].row_count, 3u);
  EXPECT_EQ(info->tables[0].column_names, (std::vector<std::string>{"id", "name", "note"}));
  EXPECT_EQ(info->tables[1].name, "we\"ird");

  const auto rows = browser_->read_rows("fixture_db", "items", 2, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->total_rows, 3u);
  EXPECT_EQ(rows->from_row, 2u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "note"}));
  EXPECT_EQ(rows->rows, (std::vector<std::string>{"2|beta|", "3|gamma|third"}));

  const auto edited = browser_->edit_cell("fixture_db", "items", 2, 2, "it's \"quoted\"");
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->ok);
  EXPECT_EQ(db_test::query("SELECT note FROM items WHERE id = 2").dump(), R"([{"note":"it's \"quoted\""}])");

  const auto deleted = browser_->delete_row("fixture_db", "items", 1);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->ok);
  EXPECT_EQ(db_test::query("SELECT id FROM items ORDER BY rowid").dump(), R"([{"id":2},{"id":3}])");

  const auto refused = browser_->delete_row("fixture_db", "items", 0);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "no such row: 0");

  const auto cleared = browser_->clear_table("fixture_db", "we\"ird");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->ok);
  EXPECT_EQ(db_test::query("SELECT count(*) AS n FROM \"we\"\"ird\"").dump(), R"([{"n":0}])");
  EXPECT_EQ(db_test::query("SELECT count(*) AS n FROM items").dump(), R"([{"n":2}])");

  EXPECT_FALSE(browser_->read_rows("fixture_db", "missing", 1, 0));
}

TEST_F(DiagnosticsClientTest, AnotherPackagesProviderNeitherBreaksNorReceivesThisPackagesOperations) {
  test_support::TestBusNode<2> other("other", K_OTHER_HUB);
  ASSERT_TRUE(other.open());
  std::atomic<int> writes_seen{0};
  const auto provider = other.module("db", K_OTHER_PROVIDER);
  provider->serve("db.info", [](const Bytes&) { return Bytes{0x01, 0x02, 0x03}; }, "broken");
  for (const char* topic : {"db.table.read", "db.cell.edit", "db.row.delete", "db.table.clear"}) {
    provider->serve(topic, [&writes_seen](const Bytes&) {
      ++writes_seen;
      return velmarch::bus::encode_envelope(velmarch::bus::Envelope{{{"status", "ok"}}, {}});
    }, "accepts anything");
  }
  ASSERT_TRUE(app_test::eventually([&] { return diagnostics_->hub_owns_address("other", K_OTHER_PROVIDER); }, K_PATIENCE));

  // The map an answering node gives may lag behind a node that just joined,
  // so each operation is retried until the map lists what it needs.
  EXPECT_TRUE(app_test::eventually([&] {
    try {
      browser_->resolve("other");
      return false;
    } catch (const std::invalid_argument& e) {
      return std::string(e.what()) == "Envelope: truncated or malformed";
    }
  }));
  std::optional<velmarch::database::DbWriteReply> edited;
  ASSERT_TRUE(app_test::eventually([&] { return (edited = browser_->edit_cell("fixture_db", "items", 1, 1, "one")).has_value(); }));
  EXPECT_TRUE(edited->ok);
  EXPECT_EQ(db_test::query("SELECT name FROM items WHERE id = 1").dump(), R"([{"name":"one"}])");
  std::optional<velmarch::database::DbWriteReply> cleared;
  ASSERT_TRUE(app_test::eventually([&] { return (cleared = browser_->clear_table("fixture_db", "items")).has_value(); }));
  EXPECT_TRUE(cleared->ok);
  EXPECT_EQ(writes_seen.load(), 0);
  EXPECT_EQ(db_test::query("SELECT count(*) AS n FROM items").dump(), R"([{"n":0}])");
}

// A package node of this process whose one database provider counts the
// requests of each topic. It holds the database `name`: a read for another
// name is refused and a write for another name draws "not addressed to this
// db", as a real provider answers. Each row it reads names its address.
class CountingProvider {
 public:
  CountingProvider(test_support::TestBusNodeBase& node, std::uint32_t address, const std::string& name)
      : address_(address), name_(name), module_(node.module("db", address)) {
    module_->serve("db.info", [this](const Bytes&) {
      ++infos_;
      return envelope({{"status", "ok"}, {"name", database()}}, "t|2|a,b");
    }, "counting");
    module_->serve("db.table.read", [this](const Bytes& request) {
      ++reads_;
      if (!addressed_here(request)) return envelope({{"status", "error"}, {"error", "no such database"}}, "");
      return envelope({{"status", "ok"}, {"total_rows", "1"}, {"columns", "a"}}, std::to_string(address_));
    }, "counting");
    module_->serve("db.cell.edit", [this](const Bytes& request) {
      ++writes_;
      if (!addressed_here(request)) return envelope({{"status", "error"}, {"error", "not addressed to this db"}}, "");
      return envelope({{"status", "ok"}}, "");
    }, "counting");
  }

  void hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
  }
  // Takes the provider off the bus.
  void leave() { module_.reset(); }

  int infos() const { return infos_.load(); }
  int reads() const { return reads_.load(); }
  int writes() const { return writes_.load(); }

 private:
  static Bytes envelope(std::unordered_map<std::string, std::string> fields, const std::string& payload) {
    return velmarch::bus::encode_envelope(velmarch::bus::Envelope{std::move(fields), Bytes(payload.begin(), payload.end())});
  }
  std::string database() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }
  bool addressed_here(const Bytes& request) const {
    return velmarch::bus::decode_envelope(request).fields["db_name"] == database();
  }

  const std::uint32_t address_;
  mutable std::mutex mutex_;  // guards name_
  std::string name_;
  std::atomic<int> infos_{0};
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  test_support::OwnedClient<velmarch::bus::LocalClient> module_;
};

constexpr std::uint32_t K_COUNTED_HUB = 970;
constexpr std::uint32_t K_COUNTED_PROVIDER = 971;
constexpr std::uint32_t K_COUNTED_SUCCESSOR = 972;

// The provider's row: the address that answered a read; nothing for none.
std::optional<std::string> row_of(const std::optional<velmarch::database::DbTableReadReply>& reply) {
  if (!reply || reply->rows.size() != 1) return std::nullopt;
  return reply->rows.front();
}

TEST_F(DiagnosticsClientTest, APackagesProviderFoundOnceServesTheOperationsThatFollowWithoutANewLookUp) {
  test_support::TestBusNode<1> node("counted", K_COUNTED_HUB);
  ASSERT_TRUE(node.open());
  CountingProvider provider(node, K_COUNTED_PROVIDER, "main");
  ASSERT_TRUE(app_test::eventually([&] { return diagnostics_->hub_owns_address("counted", K_COUNTED_PROVIDER); }, K_PATIENCE));
  ASSERT_TRUE(app_test::eventually([&] { return row_of(browser_->read_rows("counted", "t", 1, 0)).has_value(); }));
  const int infos = provider.infos();
  EXPECT_GE(infos, 1);

  EXPECT_EQ(row_of(browser_->read_rows("counted", "t", 1, 0)), std::to_string(K_COUNTED_PROVIDER));
  const auto edited = browser_->edit_cell("counted", "t", 1, 0, "x");
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->ok);
  EXPECT_EQ(row_of(browser_->read_rows("counted", "t", 1, 0)), std::to_string(K_COUNTED_PROVIDER));
  EXPECT_EQ(provider.infos(), infos) << "an operation after the first looked the provider up again";
  EXPECT_GE(provider.writes(), 1);

  // The table list is asked of the known provider alone, so it is current.
  const auto tables = browser_->list_tables("counted");
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->provider_address, K_COUNTED_PROVIDER);
  EXPECT_EQ(provider.infos(), infos + 1);

  // Another package's operations do not use this package's provider.
  const int reads = provider.reads();
  EXPECT_FALSE(browser_->read_rows("fixture_db", "t", 1, 0));
  EXPECT_EQ(provider.reads(), reads);
}

// After the known provider fails an operation, the one after looks the
// package's provider up again and reaches the one that now serves it.
TEST_F(DiagnosticsClientTest, AProviderThatGoesAwayOrHoldsAnotherDatabaseIsLookedUpAgain) {
  test_support::TestBusNode<1> node("counted", K_COUNTED_HUB);
  ASSERT_TRUE(node.open());
  CountingProvider first(node, K_COUNTED_PROVIDER, "main");
  ASSERT_TRUE(app_test::eventually([&] { return diagnostics_->hub_owns_address("counted", K_COUNTED_PROVIDER); }, K_PATIENCE));
  ASSERT_TRUE(app_test::eventually([&] { return browser_->edit_cell("counted", "t", 1, 0, "x").has_value(); }));

  // The same provider now holds another database: the write for the old one
  // is refused, and the next one goes to the database it holds now.
  first.hold("renamed");
  const int infos = first.infos();
  const int writes = first.writes();
  EXPECT_FALSE(browser_->edit_cell("counted", "t", 1, 0, "x"));
  EXPECT_EQ(first.writes(), writes + 1);
  // The look-up's window may pass before a starved provider answers; the
  // write is the same each time, so it is asked again until it is answered.
  std::optional<velmarch::database::DbWriteReply> edited;
  ASSERT_TRUE(app_test::eventually([&] { return (edited = browser_->edit_cell("counted", "t", 1, 0, "x")).has_value(); }));
  EXPECT_TRUE(edited->ok);
  EXPECT_GT(first.infos(), infos);

  // The provider leaves and another module of the package's node serves its
  // database.
  first.leave();
  CountingProvider successor(node, K_COUNTED_SUCCESSOR, "renamed");
  ASSERT_TRUE(app_test::eventually([&] { return diagnostics_->hub_owns_address("counted", K_COUNTED_SUCCESSOR); }, K_PATIENCE));
  EXPECT_TRUE(app_test::eventually([&] {
    return row_of(browser_->read_rows("counted", "t", 1, 0)) == std::to_string(K_COUNTED_SUCCESSOR);
  })) << "the operations after the provider left do not reach its successor";
  EXPECT_GE(successor.infos(), 1);
  const int successor_infos = successor.infos();
  EXPECT_EQ(row_of(browser_->read_rows("counted", "t", 1, 0)), std::to_string(K_COUNTED_SUCCESSOR));
  EXPECT_EQ(successor.infos(), successor_infos);
}

}  // namespace

namespace {

// A node alone on the bus, as the daemon is on a device where nothing else
// runs: no other node answers the network-map request, and the node's own
// map is enough to find it, its own modules as its targets.
TEST(DiagnosticsClientAlone, FindsItsOwnNodeAndItsModules) {
  test_support::TestBusNode<3> node("alone", 990);
  ASSERT_TRUE(node.open());
  auto logger = node.module("logger", 1990);
  DiagnosticsClient diagnostics(node.bus(), 990, "alone");
  ASSERT_TRUE(app_test::eventually([&] { return diagnostics.is_discovered("alone"); }, K_PATIENCE));
  const std::optional<rurarezivud::HubLocation> location = diagnostics.hub_location("alone");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->hub_address, 990u);
  EXPECT_TRUE(diagnostics.hub_owns_address("alone", 1990));
  EXPECT_FALSE(diagnostics.hub_owns_address("alone", 1991));
  const auto targets = diagnostics.with_package("alone", Clock::now() + 5s, [](AppControlClient& c) {
    return std::optional<std::array<std::uint32_t, 3>>({c.control_target(), c.config_target(), c.logger_target()});
  });
  EXPECT_EQ(targets, (std::array<std::uint32_t, 3>{990, 990, 1990}));
  EXPECT_FALSE(diagnostics.is_discovered("other"));
}

}  // namespace
