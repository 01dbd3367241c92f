// The REST routes on a real web server over a real package manager, with
// packages installed from test artifacts: exact replies, effects on the
// packages, the route order, curl as the client, and the start failure path.
#include "RurarEzivudApp/web/rest_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/json_config_codec.h"
#include "framework/json/json_value.h"
#include "logger/time_stamp.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "tests/framework/services/package_test_support.h"
#include "tests/RurarEzivudApp/web/rest_routes_fixture.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/loopback.h"
#include "tests/support/ws_test_client.h"

namespace {

using rest_test::RestRoutesTest;
using rurarezivud::RestRoutes;
using rurarezivud::WebServer;
using test_support::RawReply;
using test_support::run_capture;
using velmarch::json::Value;

TEST_F(RestRoutesTest, RouteTableOrder) {
  EXPECT_EQ(server_->registrations(), (std::vector<std::string>{
                                          "GET /",
                                          "GET /api/packages",
                                          "GET /api/packages/{name}/manifest",
                                          "POST /api/packages/{name}/start",
                                          "POST /api/packages/{name}/stop",
                                          "POST /api/packages/{name}/restart",
                                          "POST /api/packages/{name}/uninstall",
                                          "POST /api/packages/{name}/update",
                                          "GET /api/packages/{name}/update-status",
                                          "POST /api/packages/{name}/launch-args",
                                          "POST /api/console/exec",
                                          "GET /api/console/ws (ws)",
                                          "GET /static/xterm/xterm.mjs",
                                          "GET /static/xterm/addon-fit.mjs",
                                          "GET /static/xterm/xterm.css",
                                          "GET /api/vnc/ws (ws)",
                                          "GET /static/novnc/core/{path...}",
                                          "GET /api/registry/packages",
                                          "GET /api/registry/packages/{name}/channels",
                                          "GET /api/registry/packages/{name}/{channel}",
                                          "GET /api/packages/{name}/sessions",
                                          "GET /api/packages/{name}/crashes",
                                          "GET /api/packages/{name}/crashes/{pid}/{ts}",
                                          "GET /api/packages/{name}/log/info",
                                          "GET /api/packages/{name}/log",
                                          "GET /api/packages/{name}/config",
                                          "POST /api/packages/{name}/config",
                                          "GET /api/packages/{name}/db",
                                          "GET /api/packages/{name}/db/{table}",
                                          "POST /api/packages/{name}/db/{table}/cell",
                                          "POST /api/packages/{name}/db/{table}/delete-row",
                                          "POST /api/packages/{name}/db/{table}/clear",
                                          "GET /api/self",
                                          "GET /api/self/config",
                                          "POST /api/self/config",
                                          "GET /api/self/update-status",
                                          "POST /api/self/check-update",
                                          "POST /api/self/update",
                                          "GET /static/novnc/vendor/{path...}",
                                      }));
}

TEST_F(RestRoutesTest, ListingWithNothingInstalled) {
  RawReply reply = request("GET", "/api/packages");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["Content-Type"], "application/json");
  EXPECT_EQ(reply.body, R"({"body":[],"ok":true})");
}

TEST_F(RestRoutesTest, ListingAndManifestOfInstalledPackages) {
  build_artifacts({"good"}, "alpha", "1.0");
  build_artifacts({"good"}, "beta", "2.5");
  ASSERT_TRUE(install("good", "alpha", "1.0", false).ok);
  ASSERT_TRUE(install("good", "beta", "2.5", true).ok);
  ASSERT_TRUE(service().stop("alpha").ok);
  ASSERT_TRUE(service().set_launch_args("alpha", {"-v", "two words"}).ok);

  RawReply list = request("GET", "/api/packages");
  ASSERT_EQ(list.status, 200);
  const std::string started = std::to_string(
      static_cast<long long>(Value::parse(list.body).at("body").as_array().at(1).at("started_at").as_double(0)));
  EXPECT_NE(started, "0");
  EXPECT_EQ(list.body,
            R"({"body":[)"
            R"({"arch":"x86_64-linux","launch_args":["-v","two words"],"name":"alpha","started_at":0,"status":"stopped","version":"1.0"},)"
            R"({"arch":"x86_64-linux","launch_args":[],"name":"beta","started_at":)" + started +
                R"(,"status":"running","version":"2.5"}],"ok":true})");

  RawReply manifest = request("GET", "/api/packages/beta/manifest");
  EXPECT_EQ(manifest.status, 200);
  const std::string stored = Value::parse(test_support::read_file(install_dir("beta", "2.5") + "/manifest.json")).dump();
  EXPECT_EQ(manifest.body, stored);
  EXPECT_EQ(manifest.body.find("\"ok\""), std::string::npos);
  EXPECT_EQ(Value::parse(manifest.body).at("executable").as_string(""), "bin/run");

  RawReply missing = request("GET", "/api/packages/x/manifest");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"manifest: \"x\" is not installed"})");
}

TEST_F(RestRoutesTest, StartStopRestartUninstall) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  const std::string done = R"({"body":null,"ok":true})";

  EXPECT_EQ(request("POST", "/api/packages/demo/stop").body, done);
  EXPECT_EQ(status_of("demo"), "stopped");
  // The supervisor may have started the package before the stop.
  const size_t earlier = starts("demo").size();
  EXPECT_EQ(request("POST", "/api/packages/demo/start").body, done);
  EXPECT_EQ(status_of("demo"), "running");
  ASSERT_EQ(wait_starts("demo", earlier + 1).size(), earlier + 1);

  EXPECT_EQ(request("POST", "/api/packages/demo/restart").body, done);
  auto starts = wait_starts("demo", earlier + 2);
  ASSERT_EQ(starts.size(), earlier + 2);
  EXPECT_TRUE(test_support::eventually([&] { return !package_test::alive(starts[earlier].pid); }));
  EXPECT_EQ(status_of("demo"), "running");

  EXPECT_EQ(request("POST", "/api/packages/demo/uninstall").body, done);
  EXPECT_EQ(status_of("demo"), "");
  EXPECT_FALSE(package_test::exists(install_dir("demo", "1.0")));
  EXPECT_TRUE(test_support::eventually([&] { return !package_test::alive(starts[earlier + 1].pid); }));
}

// A package whose files were damaged (a power cut left its program 0 bytes)
// answers a start with the cause, and the listing carries it.
TEST_F(RestRoutesTest, AStartOfADamagedPackageAnswersWhy) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  ASSERT_EQ(request("POST", "/api/packages/demo/stop").status, 200);
  // The supervisor may have started the package before the stop.
  const std::size_t earlier = starts("demo").size();
  const std::string program = install_dir("demo", "1.0") + "/bin/run";
  package_test::write_file(program, "");
  const std::string cause = "start: " + program + " is empty - the install is damaged";
  const RawReply started = request("POST", "/api/packages/demo/start");
  EXPECT_EQ(started.status, 400);
  EXPECT_EQ(Value::parse(started.body).at("error").as_string(""), cause);
  const Value listed = Value::parse(request("GET", "/api/packages").body).at("body").as_array().at(0);
  EXPECT_EQ(listed.at("reason").as_string(""), cause);
  EXPECT_EQ(listed.at("status").as_string(""), "stopped");
  EXPECT_EQ(starts("demo").size(), earlier);
}

TEST_F(RestRoutesTest, OperationsOnUnknownPackagesAre400WithTheServiceText) {
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"/api/packages/nope/start", "", R"(start: \"nope\" is not installed)"},
      {"/api/packages/nope/stop", "", R"(stop: \"nope\" is not installed)"},
      {"/api/packages/nope/restart", "", R"(stop: \"nope\" is not installed)"},
      {"/api/packages/nope/uninstall", "", R"(uninstall: \"nope\" is not installed)"},
      {"/api/packages/nope/launch-args", R"({"args":[]})", R"(set_launch_args: \"nope\" is not installed)"},
      {"/api/packages/a%20b%22c/start", "", R"(start: \"a b\"c\" is not installed)"},
  };
  for (const Case& c : cases) {
    RawReply reply = request("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.path;
    EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}") << c.path;
  }
}

TEST_F(RestRoutesTest, WrongMethodOrPathIs404) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/packages"}, {"GET", "/api/packages/demo/start"}, {"GET", "/api/console/exec"},
           {"POST", "/api/packages/demo"}, {"POST", "/api/packages/demo/start/now"}}) {
    RawReply reply = request(method, path);
    EXPECT_EQ(reply.status, 404) << method << " " << path;
    EXPECT_EQ(reply.body, R"({"error":"not found"})") << method << " " << path;
  }
}

TEST_F(RestRoutesTest, LaunchArguments) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  const auto stored_args = [this] {
    return Value(service().list_installed().data.as_array().at(0).at("launch_args")).dump();
  };
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string stored;
  };
  const std::string done = R"({"body":null,"ok":true})";
  const Case cases[] = {
      {R"({"args":["-v",3]})", 200, done, R"(["-v",""])"},
      {R"({"args":["a b","it's",""]})", 200, done, R"(["a b","it's",""])"},
      {"", 400, R"({"error":"expected {\"args\":[...]}: tiny_json: unexpected end of input"})", R"(["a b","it's",""])"},
      {"{\"args\":[", 400, R"({"error":"expected {\"args\":[...]}: tiny_json: unexpected end of input"})", R"(["a b","it's",""])"},
      {"{}", 200, done, "[]"},
      {R"({"args":["x"]})", 200, done, R"(["x"])"},
      {R"({"args":5})", 200, done, "[]"},
      {R"(["x"])", 200, done, "[]"},
  };
  for (const Case& c : cases) {
    RawReply reply = request("POST", "/api/packages/demo/launch-args", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    EXPECT_EQ(stored_args(), c.stored) << c.body;
  }
}

TEST_F(RestRoutesTest, ConsoleExec) {
  RawReply ran = request("POST", "/api/console/exec", R"({"command":"echo hi; echo err >&2; exit 3"})");
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body, R"({"exit_code":3,"output":"hi\nerr\n","timed_out":false})");

  for (const std::string body : {"", "{}", R"({"command":""})", R"({"command":5})", "not json", R"(["echo"])"}) {
    RawReply refused = request("POST", "/api/console/exec", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, R"({"error":"\"command\" is required"})") << body;
  }

  // This table's routes run commands with a 1 s limit.
  RawReply slow = request("POST", "/api/console/exec", R"({"command":"echo started; sleep 30"})");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"exit_code":-1,"output":"started\n","timed_out":true})");
}

// A TCP listener on 127.0.0.1 that greets every connection with `banner`
// and closes it.
class BannerServer {
 public:
  explicit BannerServer(std::string banner) : banner_(std::move(banner)) {
    fd_ = test_support::listen_loopback(4, port_);
    thread_ = std::thread([this] {
      int c;
      while ((c = ::accept(fd_, nullptr, nullptr)) >= 0) {
        ::send(c, banner_.data(), banner_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~BannerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string banner_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The first data the VNC route relays from the server it dialled.
std::string vnc_banner(std::uint16_t web_port) {
  test_support::WsTestClient client(web_port);
  if (!client.upgrade("/api/vnc/ws")) return "no upgrade: " + client.reply_head;
  const auto frame = client.read_frame();
  return frame ? frame->payload : "closed";
}

TEST_F(RestRoutesTest, TheVncRouteReadsItsPortAtEachConnection) {
  BannerServer first("RFB first\n");
  BannerServer second("RFB second\n");
  ASSERT_TRUE(settings_->set_field("vnc_local_port", std::to_string(first.port())).ok);
  EXPECT_EQ(vnc_banner(server_->port()), "RFB first\n");
  ASSERT_TRUE(settings_->set_field("vnc_local_port", std::to_string(second.port())).ok);
  EXPECT_EQ(vnc_banner(server_->port()), "RFB second\n");
  // A number that is no port is refused; the route keeps the one it had.
  const std::string beyond = std::to_string(65536 + first.port());
  EXPECT_EQ(settings_->set_field("vnc_local_port", beyond).error, "vnc_local_port: out of range 1-65535: " + beyond);
  EXPECT_EQ(vnc_banner(server_->port()), "RFB second\n");
}

TEST_F(RestRoutesTest, TheConsoleRouteGivesAShell) {
  test_support::WsTestClient client(server_->port());
  ASSERT_TRUE(client.upgrade("/api/console/ws")) << client.reply_head;
  ASSERT_TRUE(client.send_frame(2, "echo $((6*7))\n"));
  std::string screen;
  while (screen.find("\n42\r\n") == std::string::npos && screen.find("# 42\r\n") == std::string::npos &&
         screen.find("$ 42\r\n") == std::string::npos) {
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame) << screen;
    screen += frame->payload;
  }
}

// A package name decoded from the path may hold bytes that are not UTF-8;
// the error naming it must still be JSON that a strict reader takes.
TEST_F(RestRoutesTest, AnErrorNamingBytesThatAreNotUtf8IsJsonForPython) {
  const std::string shown = run_capture(
      "curl -s -X POST " + url("/api/packages/caf%C3%A9%ff%C3/start") +
      " | " PYTHON3 " -c 'import json, sys; sys.stdout.buffer.write(json.load(sys.stdin)[\"error\"].encode())'");
  EXPECT_EQ(shown, "start: \"caf\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\" is not installed");
}

// The README's commands.
TEST_F(RestRoutesTest, CurlListsStartsAndStopsAPackage) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  ASSERT_TRUE(service().stop("demo").ok);
  EXPECT_EQ(run_capture("curl -s -X POST " + url("/api/packages/demo/start")), R"({"body":null,"ok":true})");
  EXPECT_EQ(status_of("demo"), "running");
  Value list = Value::parse(run_capture("curl -s " + url("/api/packages")));
  EXPECT_EQ(list.at("body").as_array().at(0).at("status").as_string(""), "running");
  EXPECT_EQ(run_capture("curl -s -X POST " + url("/api/packages/demo/stop")), R"({"body":null,"ok":true})");
  EXPECT_EQ(status_of("demo"), "stopped");
  EXPECT_EQ(run_capture("curl -s -X POST -H 'Content-Type: application/json' -d '{\"args\":[\"--port\",\"9000\"]}' " +
                        url("/api/packages/demo/launch-args")),
            R"({"body":null,"ok":true})");
  EXPECT_EQ(run_capture("curl -s -X POST -d '{\"command\":\"echo $((6*7))\"}' " + url("/api/console/exec")),
            R"({"exit_code":0,"output":"42\n","timed_out":false})");
}

TEST_F(RestRoutesTest, CrossSitePagesCannotDriveTheApi) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  ASSERT_TRUE(service().start("demo").ok);
  ASSERT_TRUE(settings_->set_field("registry_url", "https://central.example:8443").ok);
  ASSERT_TRUE(settings_->set_field("advertise_addr", "http://192.168.1.50:7080").ok);

  RawReply refused = request("POST", "/api/packages/demo/stop", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"cross-origin request refused"})");
  RawReply exec = request("POST", "/api/console/exec", R"({"command":"touch /tmp/pwned"})",
                          "Origin: http://evil.example\r\n");
  EXPECT_EQ(exec.status, 403);
  EXPECT_FALSE(package_test::exists("/tmp/pwned"));
  EXPECT_EQ(status_of("demo"), "running") << "a refused request does nothing";

  // A page served by the central server's proxy on registry_url's origin,
  // which reaches the daemon at its advertised address; the setting is read
  // at each request.
  RawReply proxied = test_support::raw_request(
      server_->port(), "POST /api/packages/demo/stop HTTP/1.1\r\nHost: 192.168.1.50:7080\r\n"
                       "Origin: https://central.example:8443\r\n\r\n");
  EXPECT_EQ(proxied.status, 200);
  EXPECT_EQ(status_of("demo"), "stopped");
  EXPECT_EQ(request("GET", "/api/packages", "", "Origin: http://evil.example\r\n").status, 200);

  // Neither socket route upgrades for a foreign page: no shell, no relay.
  for (const std::string path : {"/api/console/ws", "/api/vnc/ws"}) {
    test_support::WsTestClient client(server_->port());
    EXPECT_FALSE(client.upgrade(path, "Origin: http://evil.example\r\n")) << path;
    EXPECT_EQ(client.reply_head.substr(0, 22), "HTTP/1.1 403 Forbidden") << path;
    EXPECT_EQ(client.read_until_closed(), R"({"error":"cross-origin request refused"})") << path;
  }
}

TEST_F(RestRoutesTest, StartFailureIsReportedAndTheDaemonRunsOn) {
  WebServer taken("127.0.0.1", server_->port());
  test_support::CapturingLogger log;
  std::ostringstream err;
  EXPECT_EQ(routes_->start_web_server(taken, log, err).text(), "bind() failed: Address already in use");
  EXPECT_EQ(err.str(), "rurarEzivud: web server failed to start: bind() failed: Address already in use\n");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::ERROR);
  EXPECT_EQ(lines[0].second, "web server failed to start: bind() failed: Address already in use");
  taken.stop();

  WebServer fresh("127.0.0.1", 0);
  std::ostringstream quiet;
  EXPECT_TRUE(routes_->start_web_server(fresh, log, quiet).ok());
  EXPECT_EQ(quiet.str(), "");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1].first, LogLevel::INFO);
  EXPECT_EQ(log.lines()[1].second, "web server listening on 127.0.0.1:" + std::to_string(fresh.port()));
  EXPECT_EQ(test_support::raw_request(fresh.port(), "GET /api/packages HTTP/1.1\r\n\r\n").body,
            R"({"body":[],"ok":true})");
}

}  // namespace

namespace {

// The diagnostics and database routes for a package that no node of the bus
// carries: the exact answers of each, without a wait for any reply.
TEST_F(RestRoutesTest, DiagnosticsAndDatabaseRoutesOfAPackageNotOnTheBus) {
  const std::string not_discovered = R"({"error":"package not discovered on the bus, or it didn't reply"})";
  const std::string no_db = R"({"error":"no db bus node identifying as this package answered"})";
  const struct {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/packages/ghost/sessions", "", 200, R"({"discovered":false,"sessions":[]})"},
      {"GET", "/api/packages/ghost/crashes", "", 200, R"({"crashes":[],"discovered":false})"},
      {"GET", "/api/packages/ghost/crashes/12/1700000000", "", 404, not_discovered},
      {"GET", "/api/packages/ghost/log/info", "", 404, not_discovered},
      {"GET", "/api/packages/ghost/log?from=10&to=20", "", 404, not_discovered},
      {"GET", "/api/packages/ghost/config", "", 404, not_discovered},
      {"POST", "/api/packages/ghost/config", R"({"name":"log_min_level","value":"2"})", 404, not_discovered},
      {"POST", "/api/packages/ghost/config", R"({"value":"2"})", 400, R"({"error":"\"name\" is required"})"},
      {"POST", "/api/packages/ghost/config", "not json", 400, R"({"error":"\"name\" is required"})"},
      {"GET", "/api/packages/ghost/db", "", 404, no_db},
      {"GET", "/api/packages/ghost/db/items?from=2", "", 404, no_db},
      {"POST", "/api/packages/ghost/db/items/cell", "", 400,
       R"({"error":"expected {\"row_index\":N,\"column_index\":N,\"value\":\"...\"}: tiny_json: unexpected end of input"})"},
      {"POST", "/api/packages/ghost/db/items/cell", "{}", 404, no_db},
      {"POST", "/api/packages/ghost/db/items/delete-row", "{\"row_index\":", 400,
       R"({"error":"expected {\"row_index\":N}: tiny_json: unexpected end of input"})"},
      {"POST", "/api/packages/ghost/db/items/delete-row", R"({"row_index":3})", 404, no_db},
      {"POST", "/api/packages/ghost/db/items/clear", "", 404, no_db},
  };
  for (const auto& c : cases) {
    const RawReply reply = request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace
