// The daemon's diagnostics and database routes end to end against the same
// bus requests made directly to the managed application, side by side in one
// run:
//   - GET /api/packages/NAME/config against one "list" request to the
//     application's config node, its reply decoded (goal: at most 1.5x),
//     with its floor: a request that needs no route or bus (GET /api/none)
//     plus the direct call;
//   - a 200-row GET /api/packages/NAME/db/TABLE against "db.table.read" of
//     the same rows sent to the provider (goal: at most 3x);
//   - a cell save, POST /api/packages/NAME/db/TABLE/cell, against the same
//     "db.edit_cell" sent to the provider (goal: at most 3x).
// The daemon has found the package's database before the rounds start, as
// it has for every request after a package's first.
// The application is the database-serving fixture application, packed into
// a package artifact, installed and started by the daemon. The daemon and
// this program share the bus, so the program runs in a private network
// namespace:
//   tools/testns -- build/bench/diagnostics/bench_diagnostics
// Each figure is the median of its requests; daemon and direct requests
// alternate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus/round_trip.h"
#include "bench/support/bench_support.h"
#include "framework/system/shell_command.h"
#include "framework/bus/node/hub.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/envelope.h"
#include "framework/config/config_envelopes.h"
#include "framework/services/clients/app_control_client.h"
#include "framework/services/clients/db_client.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::string K_PACKAGE = "fixture_db";
const std::string K_TABLE = "bench";
const std::string K_DB_PATH = "/usr/local/daemon/fixture_db/fixture_db/fixture.sqlite";
constexpr int K_TABLE_ROWS = 250;
constexpr int K_READ_ROWS = 200;
constexpr int K_CONFIG_REQUESTS = 300;
constexpr int K_DB_REQUESTS = 300;
constexpr double K_CONFIG_GOAL_RATIO = 1.5;
constexpr double K_DB_GOAL_RATIO = 3.0;

std::uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
std::uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
using BenchHub = velmarch::bus::Hub<g_rx, g_tx>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_diagnostics: %s\n", what.c_str());
  std::exit(1);
}

// One request on a fresh connection to the daemon; the status, and the body
// in `reply_body`.
int http_request(const std::string& method, const std::string& path, const std::string& body = "",
                 std::string* reply_body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.size() < 12) return 0;
  if (reply_body != nullptr) {
    const std::size_t head = reply.find("\r\n\r\n");
    *reply_body = head == std::string::npos ? std::string() : reply.substr(head + 4);
  }
  return std::atoi(reply.c_str() + 9);
}

int http_get(const std::string& path, std::string* reply_body = nullptr) {
  return http_request("GET", path, "", reply_body);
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

pid_t start_daemon(const std::string& path, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      ::dup2(::fileno(out), STDOUT_FILENO);
      ::dup2(::fileno(out), STDERR_FILENO);
    }
    ::setenv("NO_COLOR", "1", 1);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void print_ratio(const char* what, double daemon_us, double direct_us, double goal) {
  std::printf("  %-58s %9.1f us  %9.1f us  %6.2fx  %.1fx%s\n", what, daemon_us, direct_us, daemon_us / direct_us, goal,
              daemon_us / direct_us <= goal ? "" : "  (above the goal)");
}

}  // namespace

int main() {
  const std::string bin = VM_BINARY_DIR;
  const std::string src = VM_SOURCE_DIR;
  char work_template[] = "/tmp/bench_diagnostics.XXXXXX";
  const char* work = ::mkdtemp(work_template);
  if (work == nullptr) fail("mkdtemp failed");
  const std::string records = std::string(work) + "/records";
  velmarch::run_shell("mkdir -p " + velmarch::shell_word(records));
  ::setenv("PKG_RECORD_DIR", records.c_str(), 1);
  ::setenv("APP_BINARY", (bin + "/tests/fixtures/fixture_db").c_str(), 1);
  const std::string artifact = std::string(work) + "/fixture_db-1.0.tar.gz";
  if (!velmarch::run_shell("sh " + velmarch::shell_word(src + "/tests/framework/services/make_artifact.sh") + " " +
                           velmarch::shell_word(artifact) + " app fixture_db 1.0")
           .ok()) {
    fail("cannot build the artifact");
  }
  seed_database();

  proto::interface::MulticastUdpInterface multicast;
  if (!multicast.open_multicast("239.255.19.35", 47765, "0.0.0.0")) fail("cannot open the bus (run through tools/testns)");
  BenchHub hub(905, proto::bus::make_identity("bench", "bench", 1, "", ""));
  hub.set_interfaces(multicast, multicast);
  const std::string daemon_log = std::string(work) + "/daemon.log";
  const pid_t daemon = start_daemon(bin + "/RurarEzivudApp/rurarezivud", daemon_log);

  {
    auto probe = hub.connect(906, proto::bus::make_identity("bench.client", "bench", 1, "", ""));
    if (!bench_support::wait_for([&] { return probe->request_to(velmarch::bus::K_LOCAL_CLIENT_BROADCAST, "pkgmgr.list_installed", {}, 200ms).has_value(); }, 60s, 50ms)) {
      fail("the daemon is not on the bus; see " + daemon_log);
    }
    const velmarch::bus::Envelope install{{{"name", K_PACKAGE},
                                           {"version", "1.0"},
                                           {"arch", "x86_64-linux"},
                                           {"artifact_path", artifact}},
                                          {}};
    const auto installed = probe->request_to(velmarch::bus::K_LOCAL_CLIENT_BROADCAST, "pkgmgr.install",
                                             velmarch::bus::encode_envelope(install), 30s);
    if (!installed || velmarch::bus::decode_envelope(*installed).fields["status"] != "ok") fail("install failed");
    velmarch::detail::release_last_reference(std::move(probe));
  }
  const std::string config_path = "/api/packages/" + K_PACKAGE + "/config";
  const std::string db_path = "/api/packages/" + K_PACKAGE + "/db/" + K_TABLE + "?from=1&to=" + std::to_string(K_READ_ROWS);
  std::string body;
  if (!bench_support::wait_for([&] { return http_get(config_path) == 200 && http_get(db_path, &body) == 200; }, 90s, 50ms)) {
    fail("the daemon does not reach the package; see " + daemon_log);
  }

  // The direct side: the daemon's own clients, on this program's node.
  rurarezivud::DiagnosticsClient diagnostics(hub, 905, "bench");
  if (!bench_support::wait_for([&] { return diagnostics.hub_owns_address(K_PACKAGE, 400); }, 60s, 50ms)) fail("no network map");
  std::optional<std::uint32_t> config_node;
  diagnostics.with_package(K_PACKAGE, Clock::now() + 5s, [&](velmarch::AppControlClient& c) {
    config_node = c.config_target();
    return std::optional<int>(0);
  });
  auto control = velmarch::AppControlClient::create(hub, 907, {"bench.control", *config_node, *config_node});
  auto db = velmarch::DbClient::create(hub, 908, {"bench.db", velmarch::bus::K_LOCAL_CLIENT_BROADCAST});
  db->discover();
  std::this_thread::sleep_for(rurarezivud::DbBrowserClient::K_SETTLE_TIME);
  db->set_target(diagnostics.hub_location(K_PACKAGE)->domain);
  const auto infos = db->query_all_db_info(velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT, [&](std::uint32_t responder) {
    return diagnostics.hub_owns_address(K_PACKAGE, responder);
  });
  if (infos.empty()) fail("direct db.info failed");
  const std::string db_name = infos.front().name;
  db->set_target(infos.front().provider_address);

  const auto direct_config = [&] {
    if (!control->config_list(2s)) fail("direct config list failed");
  };
  const auto daemon_config = [&] {
    std::string reply;
    const int status = http_get(config_path, &reply);
    if (status != 200) fail("GET config failed: " + std::to_string(status) + " " + reply);
  };
  const auto daemon_read = [&] {
    std::string reply;
    const int status = http_get(db_path, &reply);
    if (status != 200) fail("GET db failed: " + std::to_string(status) + " " + reply);
  };
  const auto direct_read = [&] {
    const auto rows = db->read_table_rows(db_name, K_TABLE, 1, K_READ_ROWS, velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT);
    if (!rows || rows->rows.size() != static_cast<std::size_t>(K_READ_ROWS)) fail("db.table.read failed");
  };
  // Both sides write the same cell, each its own value, so that every save
  // changes the row.
  int saves = 0;
  const auto daemon_save = [&] {
    std::string reply;
    const std::string body =
        "{\"row_index\":1,\"column_index\":1,\"value\":\"daemon " + std::to_string(++saves) + "\"}";
    const int status = http_request("POST", "/api/packages/" + K_PACKAGE + "/db/" + K_TABLE + "/cell", body, &reply);
    if (status != 200) fail("POST cell failed: " + std::to_string(status) + " " + reply);
  };
  const auto direct_save = [&] {
    const auto written =
        db->edit_cell(db_name, K_TABLE, 1, 1, "direct " + std::to_string(++saves), velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT);
    if (!written || !written->ok) fail("db.edit_cell failed");
  };

  const auto config = bench_support::alternating_medians(daemon_config, direct_config, 30, K_CONFIG_REQUESTS);
  const auto read = bench_support::alternating_medians(daemon_read, direct_read, 10, K_DB_REQUESTS);
  const auto save = bench_support::alternating_medians(daemon_save, direct_save, 10, K_DB_REQUESTS);
  const bench_bus::Percentiles http_only = bench_bus::measure(
      [] {
        if (http_get("/api/none") != 404) fail("GET /api/none failed");
      },
      30, K_CONFIG_REQUESTS);

  std::printf("diagnostics routes through the daemon against the same bus requests made directly (p50)\n");
  std::printf("  %-58s %12s  %12s  %7s  %s\n", "", "daemon", "direct", "ratio", "goal");
  print_ratio("GET config  vs  config \"list\"", config.first, config.second, K_CONFIG_GOAL_RATIO);
  print_ratio("GET db/bench 200 rows  vs  db.table.read", read.first, read.second, K_DB_GOAL_RATIO);
  print_ratio("POST db/bench/cell  vs  db.edit_cell", save.first, save.second, K_DB_GOAL_RATIO);
  std::printf("  %-58s %9.1f us\n", "GET /api/none (the HTTP request alone: no route, no bus)", http_only.p50_us);
  // A route that makes one bus call cannot be quicker than the HTTP
  // exchange and the call one after the other.
  std::printf("  %-58s %9.1f us  %9.1f us  %6.2fx\n", "floor of GET config: GET /api/none + config \"list\"",
              http_only.p50_us + config.second, config.second, (http_only.p50_us + config.second) / config.second);

  velmarch::detail::release_last_reference(std::move(control));
  velmarch::detail::release_last_reference(std::move(db));
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  std::ifstream starts(records + "/fixture_db.starts");
  pid_t app = 0;
  if (starts >> app && app > 0) ::kill(app, SIGTERM);
  hub.stop();
  multicast.close();
  velmarch::run_shell("rm -rf " + velmarch::shell_word(work));
  return 0;
}
