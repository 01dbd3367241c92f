// The database browser against the same database requests made directly to
// the package's provider, side by side in one run:
//   - a 200-row read_rows() against "db.table.read" of the same 200 rows;
//   - an edit_cell() against "db.cell.edit" of the same cell.
// The browser's first operation finds the provider (discovery, settle time,
// "db.info" to the domain); the figures are of the operations after it,
// which go to the provider found. The provider is the database-serving
// fixture application, started by this program; both sides run on this
// program's bus node, so the program runs in a private network namespace:
//   tools/testns -- build/bench/diagnostics/bench_db_browser
// Each figure is the median of its requests; browser and direct requests
// alternate.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/bench_support.h"
#include "framework/system/shell_command.h"
#include "framework/bus/node/hub.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/services/clients/db_client.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string K_PACKAGE = "fixture_db";
const std::string K_TABLE = "bench";
const std::string K_DB_PATH = "/usr/local/daemon/fixture_db/fixture_db/fixture.sqlite";
constexpr std::uint32_t K_FIXTURE_HUB = 400;  // fixture_db's shared_bus_address
constexpr int K_TABLE_ROWS = 250;
constexpr int K_READ_ROWS = 200;
constexpr int K_WARM_UP = 20;
constexpr int K_ROUNDS = 300;
constexpr double K_GOAL_RATIO = 3.0;

std::uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
std::uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
using BenchHub = velmarch::bus::Hub<g_rx, g_tx>;

pid_t g_fixture = 0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_db_browser: %s\n", what.c_str());
  if (g_fixture > 0) {
    ::kill(g_fixture, SIGKILL);
    ::waitpid(g_fixture, nullptr, 0);
  }
  std::exit(1);
}

void seed_database() {
  velmarch::run_shell("mkdir -p " + velmarch::shell_word(K_DB_PATH.substr(0, K_DB_PATH.rfind('/'))));
  sqlite3* db = nullptr;
  if (sqlite3_open(K_DB_PATH.c_str(), &db) != SQLITE_OK) fail("cannot open " + K_DB_PATH);
  const std::string sql = "DROP TABLE IF EXISTS " + K_TABLE + "; CREATE TABLE " + K_TABLE +
                          " (n INTEGER, label TEXT, note TEXT);"
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                          std::to_string(K_TABLE_ROWS) + ") INSERT INTO " + K_TABLE +
                          " SELECT x, 'row number ' || x, 'a note of some forty characters, row ' || x FROM c;";
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) fail(error ? error : "seed failed");
  sqlite3_close(db);
}

pid_t start_fixture(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Alternating: each round times one request of each side; the medians.
std::pair<double, double> side_by_side(const std::function<void()>& browser_side,
                                       const std::function<void()>& direct_side) {
  return bench_support::alternating_medians(browser_side, direct_side, K_WARM_UP, K_ROUNDS);
}

void print_ratio(const char* what, std::pair<double, double> figures) {
  const double ratio = figures.first / figures.second;
  std::printf("  %-52s %9.1f us  %9.1f us  %6.2fx%s\n", what, figures.first, figures.second, ratio,
              ratio <= K_GOAL_RATIO ? "" : "  (above the goal)");
}

}  // namespace

int main() {
  seed_database();
  proto::interface::MulticastUdpInterface multicast;
  if (!multicast.open_multicast("239.255.19.35", 47765, "0.0.0.0")) fail("cannot open the bus (run through tools/testns)");
  BenchHub hub(905, proto::bus::make_identity("bench", "bench", 1, "", ""));
  hub.set_interfaces(multicast, multicast);
  g_fixture = start_fixture(std::string(VM_BINARY_DIR) + "/tests/fixtures/fixture_db");
  if (g_fixture <= 0) fail("cannot start fixture_db");

  auto diagnostics = std::make_unique<rurarezivud::DiagnosticsClient>(hub, 905, "bench");
  auto browser = std::make_unique<rurarezivud::DbBrowserClient>(hub, 905, "bench", *diagnostics);
  std::optional<velmarch::database::DbInfoReply> database;
  if (!bench_support::wait_for([&] { return (database = browser->list_tables(K_PACKAGE)).has_value(); }, 60s, 50ms)) {
    fail("the browser does not find the package's database");
  }
  if (!diagnostics->hub_owns_address(K_PACKAGE, database->provider_address) ||
      diagnostics->hub_location(K_PACKAGE)->hub_address != K_FIXTURE_HUB) {
    fail("the database found is not fixture_db's");
  }

  // The direct side: a client of its own on this node, made as the
  // browser's is and aimed at the provider the browser found.
  auto direct = velmarch::DbClient::create(hub, 908, {"bench.db", velmarch::bus::K_LOCAL_CLIENT_BROADCAST});
  direct->set_target(database->provider_address);
  const auto timeout = velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT;
  const auto check_rows = [](const std::optional<velmarch::database::DbTableReadReply>& rows, const char* side) {
    if (!rows || rows->rows.size() != static_cast<std::size_t>(K_READ_ROWS)) fail(std::string(side) + " read failed");
  };
  const auto check_write = [](const std::optional<velmarch::database::DbWriteReply>& reply, const char* side) {
    if (!reply || !reply->ok) fail(std::string(side) + " cell save failed");
  };
  int saves = 0;
  const auto next_value = [&saves] { return "saved " + std::to_string(++saves); };

  const auto read = side_by_side(
      [&] { check_rows(browser->read_rows(K_PACKAGE, K_TABLE, 1, K_READ_ROWS), "browser"); },
      [&] { check_rows(direct->read_table_rows(database->name, K_TABLE, 1, K_READ_ROWS, timeout), "direct"); });
  const auto save = side_by_side(
      [&] { check_write(browser->edit_cell(K_PACKAGE, K_TABLE, 7, 2, next_value()), "browser"); },
      [&] { check_write(direct->edit_cell(database->name, K_TABLE, 7, 2, next_value(), timeout), "direct"); });

  std::printf("database browser against the same request sent directly to the provider (p50)\n");
  std::printf("  %-52s %12s  %12s  %7s\n", "", "browser", "direct", "ratio");
  print_ratio("read_rows 200 rows  vs  db.table.read 200 rows", read);
  print_ratio("edit_cell one cell  vs  db.cell.edit of that cell", save);
  std::printf("goal: ratio <= %.1f\n", K_GOAL_RATIO);

  velmarch::detail::release_last_reference(std::move(direct));
  browser.reset();
  diagnostics.reset();
  ::kill(g_fixture, SIGKILL);
  ::waitpid(g_fixture, nullptr, 0);
  hub.stop();
  multicast.close();
  return 0;
}
