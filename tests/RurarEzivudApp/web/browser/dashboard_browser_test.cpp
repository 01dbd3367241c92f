// The dashboard in Debian's headless Chromium against the running daemon of
// the test's namespace: one daemon and one browser run per test, the checks
// in browser_harness.mjs suites.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/app_config.h"
#include "framework/json/json_value.h"
#include "framework/system/shell_command.h"
#include "fs_tools/fs_tools.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/platform_arch.h"
#include "tests/RurarEzivudApp/daemon_test_support.h"
#include "tests/RurarEzivudApp/diagnostics/db_test_support.h"
#include "tests/RurarEzivudApp/web/browser/browser_suite.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/xvnc_server.h"

namespace {

using daemon_test::daemon_path;
using daemon_test::K_DAEMON_APP_DIR;

// One REST call with curl; the reply body.
std::string curl(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string command = "curl -s -m 30 -X " + method;
  if (!body.empty()) command += " --data-binary " + velmarch::shell_word(body);
  return velmarch::run_shell(command + " " + velmarch::shell_word("http://127.0.0.1:7080" + path), true).output;
}

// A package name that is markup; the page must show it as text.
const std::string K_EVIL_NAME = "<img src=x onerror=alert(1)>";

class DashboardBrowser : public daemon_test::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    shots_ = dir_ + "/screenshots";
    ASSERT_TRUE(fs_tools::make_dir_once(shots_, 0755));
  }

  // The screenshots, also those of failed checks, are kept in the build tree.
  void TearDown() override {
    browser_test::publish_artifacts(shots_);
    DaemonFixture::TearDown();
  }

  browser_test::SuiteRun run_suite(const std::string& suite, const std::vector<std::string>& checks,
                                   std::chrono::milliseconds limit = std::chrono::minutes(4)) const {
    return browser_test::run_suite(suite, checks, shots_, limit);
  }

  // Sets one of the daemon's settings before it starts.
  static void set_setting(const std::string& name, const std::string& value) {
    ASSERT_TRUE(fs_tools::make_dir_once(K_DAEMON_APP_DIR, 0755));
    velmarch::AppConfig<rurarezivud::config::K_ALL_FIELDS> config;
    ASSERT_TRUE(config.store.set_field(name, value).ok);
  }

  static void expect_all_ok(const browser_test::SuiteRun& run, const std::vector<std::string>& checks) {
    for (const std::string& check : checks) EXPECT_EQ(run.result(check), "ok") << check << "\n" << run.output;
    EXPECT_EQ(run.exit_status, 0) << run.output;
  }

  // The status of `name` in GET /api/packages; empty when not listed.
  static std::string listed_status_over_rest(const std::string& name) {
    try {
      const velmarch::json::Value list = velmarch::json::Value::parse(curl("GET", "/api/packages")).at("body");
      for (const velmarch::json::Value& item : list.as_array()) {
        if (item.at("name").as_string("") == name) return item.at("status").as_string("");
      }
    } catch (const std::exception&) {
      // Not answered yet.
    }
    return "";
  }

  std::string shots_;  // where the suite's screenshots are written
};

// The daemon alone on the bus, as on a device where nothing else runs: no
// bus node of this process, and one package, a program that does not speak
// the bus, installed from a registry stand-in that lists nothing (404 with
// its error text).
TEST_F(DashboardBrowser, ADaemonAloneOnTheBusAndAProgramThatDoesNotSpeakIt) {
  test_support::RegistryFixture registry;
  const std::string arch = rurarezivud::detect_platform_arch();
  const test_support::FixtureRoute not_listed{.status = 404, .body = R"({"error": "no such package"})"};
  for (const std::string path : {"/api/packages", "/api/packages/plain/channels", "/api/packages/rurarezivud/main"}) {
    registry.set(path, not_listed);
  }
  registry.serve_artifact_file("plain", "main", "1.0", arch, artifact("good", "plain", "1.0"));
  set_setting("registry_url", registry.url());
  start_daemon({}, false);
  ASSERT_TRUE(app_test::eventually([&] { return curl("GET", "/api/self").find("\"version\"") != std::string::npos; }))
      << daemon_->err();
  ASSERT_EQ(curl("POST", "/api/packages/plain/update", R"({"version":"1.0","arch":")" + arch + R"("})"), R"({"ok":true})");
  ASSERT_TRUE(app_test::eventually([&] { return listed_status_over_rest("plain") == "running"; }))
      << curl("GET", "/api/packages/plain/update-status");

  const std::vector<std::string> checks = {"own-log",
                                           "nothing-to-update",
                                           "registry-answer-told",
                                           "plain-program",
                                           "controls-on-a-phone",
                                           "settings-save",
                                           "settings-typing-kept",
                                           "vnc-hint-port",
                                           "long-failures-wrap",
                                           "first-screen-leads-to-the-registry-setting",
                                           "registry-wait-told",
                                           "words-stay-whole",
                                           "touch-targets",
                                           "views-read-well",
                                           "uninstall-from-page"};
  const browser_test::SuiteRun run = run_suite("alone_checks.mjs", checks);
  expect_all_ok(run, checks);
  EXPECT_EQ(listed_status_over_rest("plain"), "");
  EXPECT_TRUE(daemon_->running());
}

TEST_F(DashboardBrowser, PackagesConsoleAndVncViews) {
  test_support::XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  set_setting("vnc_local_port", std::to_string(xvnc.port()));
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("good", K_EVIL_NAME, "1.0")), "ok");
  wait_starts("web", 1);

  const std::string shot = shots_ + "/dashboard-packages.png";
  const std::vector<std::string> checks = {"loads",   "start-stop", "vnc",          "vnc-disconnect",         "console",
                                           "console-keys-on-a-phone", "screenshot", "name-as-text", "proxy-prefix"};
  const browser_test::SuiteRun run = run_suite("packages_checks.mjs", checks);
  expect_all_ok(run, checks);

  // The clicks reached the package manager: the package was stopped and
  // started again.
  EXPECT_EQ(wait_starts("web", 2).size(), 2u);
  EXPECT_EQ(listed_status("web"), "running");
  EXPECT_EQ(test_support::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << shot;
  EXPECT_TRUE(daemon_->running());
}

// A registry stand-in offering "fresh" 1.0, sound, "broken" 0.1.0, whose
// artifact does not match its checksum, and "tells" 1.0, whose install
// script writes two lines and exits 3; the daemon uses it.
TEST_F(DashboardBrowser, RegistryInstallsTellHowTheyEnd) {
  test_support::RegistryFixture registry;
  const std::string arch = rurarezivud::detect_platform_arch();
  registry.set("/api/packages", test_support::FixtureRoute{
                                    .body = R"({"packages":[{"name":"broken"},{"name":"fresh"},{"name":"tells"}]})"});
  for (const auto& [name, version, kind] : {std::tuple{"broken", "0.1.0", "badsum"}, std::tuple{"fresh", "1.0", "good"},
                                            std::tuple{"tells", "1.0", "installtells"}}) {
    registry.set(std::string("/api/packages/") + name + "/channels", test_support::FixtureRoute{.body = R"({"channels":["main"]})"});
    registry.serve_versions(name, "main", {{version, arch}});
    registry.serve_artifact_file(name, "main", version, arch, artifact(kind, name, version));
  }
  set_setting("registry_url", registry.url());
  start_daemon();
  // A package already listed, whose Uninstall a stray click could reach.
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");

  const std::vector<std::string> checks = {"failed-install-told",       "script-failure-told", "install-then-list",
                                           "installed-marked",          "other-version-is-a-switch",
                                           "registry-keys",             "registry-reads-well"};
  const browser_test::SuiteRun run = run_suite("registry_checks.mjs", checks);
  expect_all_ok(run, checks);
  EXPECT_EQ(listed_status("fresh"), "running");
  EXPECT_EQ(starts("fresh").size(), 1u);
  // Each failure is in the daemon's own log once, with its reason.
  const std::string log = test_support::read_file(daemon_test::K_LOG_PATH);
  EXPECT_EQ(app_test::count_of(log, "update of broken to 0.1.0 failed: install: checksum mismatch - refusing to install "
                                    "a corrupt/tampered artifact\n"),
            1u)
      << log;
  EXPECT_EQ(app_test::count_of(log, "update of tells to 1.0 failed: install: install.sh exited non-zero - rolled back, "
                                    "nothing installed (exit status 3); its last output: | checking disk | disk check "
                                    "failed\n"),
            1u)
      << log;
}

// The daemon runs from a copy of its own; the registry offers a newer build
// of it (the same program with bytes appended) as 2.0.0.
TEST_F(DashboardBrowser, SelfUpdateFromThePageEndsOnThePageOfTheRestartedDaemon) {
  const std::string copy = dir_ + "/installed/rurarezivud";
  const std::string new_build = dir_ + "/new-build/rurarezivud";
  ASSERT_TRUE(velmarch::run_shell("mkdir -p " + velmarch::shell_word(dir_ + "/installed") + " " +
                                  velmarch::shell_word(dir_ + "/new-build") + " && cp " +
                                  velmarch::shell_word(daemon_path()) + " " + velmarch::shell_word(copy) + " && cp " +
                                  velmarch::shell_word(daemon_path()) + " " + velmarch::shell_word(new_build) +
                                  " && printf 'newer build' >> " + velmarch::shell_word(new_build))
                  .ok());
  test_support::RegistryFixture registry;
  const std::string arch = rurarezivud::detect_platform_arch();
  const std::string artifact = dir_ + "/self-update.tar.gz";
  ASSERT_TRUE(test_support::make_self_update_artifact(artifact, "good", new_build));
  registry.serve_versions("rurarezivud", "main", {{"1.0.0", arch}, {"2.0.0", arch}});
  registry.serve_artifact_file("rurarezivud", "main", "2.0.0", arch, artifact);
  set_setting("registry_url", registry.url());
  test_support::write_file(copy + ".update-failed", "self-update 0.0.0 -> 1.0.0 failed: as the test wrote it");
  daemon_ = std::make_unique<app_test::FixtureProcess>(app_test::ProgramPath{copy}, std::vector<std::string>{},
                                                       std::map<std::string, std::string>{{"NO_COLOR", "1"}});
  ASSERT_TRUE(probe_.open());
  ASSERT_TRUE(probe_.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {}))
      << daemon_->err();
  ASSERT_TRUE(app_test::eventually([&] { return session_starts() == 1; })) << daemon_->err();

  const std::vector<std::string> checks = {"self-log", "self-update-failure", "self-update", "restart-patience"};
  // The update check waits up to six minutes for the restarted daemon's page.
  const browser_test::SuiteRun run = run_suite("self_checks.mjs", checks, std::chrono::minutes(10));
  expect_all_ok(run, checks);
  EXPECT_TRUE(app_test::eventually([&] { return session_starts() == 2; })) << session_starts();
  EXPECT_EQ(test_support::read_file(copy), test_support::read_file(new_build));
  EXPECT_FALSE(package_test::exists(copy + ".update-failed"));
  EXPECT_TRUE(daemon_->running());
}

// The package page's state and buttons, the list without a daemon, the
// settings, a program that is not on the bus, sessions by keyboard, and
// every view at two widths.
TEST_F(DashboardBrowser, StatesKeysAndWidthsOfEveryView) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("good", K_EVIL_NAME, "1.0")), "ok");
  wait_starts("web", 1);

  // The switch's check stops the browser's clock: it runs last.
  const std::vector<std::string> checks = {"package-state",           "unreachable",
                                           "settings-say-when",       "log-not-on-bus-once",
                                           "sessions-order-and-keys", "summary-keeps-its-place",
                                           "views-read-well",         "many-packages",
                                           "update-seen-everywhere",  "switch-end-told-with-its-version",
                                           "status-follows-switch"};
  // The list of 200 packages is polled for a minute or two.
  const browser_test::SuiteRun run = run_suite("packages_checks.mjs", checks, std::chrono::minutes(8));
  expect_all_ok(run, checks);
  // Stopped and started again from its own page.
  EXPECT_EQ(wait_starts("web", 2).size(), 2u);
  EXPECT_EQ(listed_status("web"), "running");
}

// The fixture application with its database as a managed package, its log
// holding 260 older DEBUG lines before its own, and launch arguments that
// make it log the markup text at INFO and a line at ERROR.
TEST_F(DashboardBrowser, LogsSessionsAndDatabaseOfAManagedApplication) {
  const std::string package = "fixture_db";
  ::setenv("APP_BINARY", app_test::fixture_path(package).c_str(), 1);
  ASSERT_TRUE(db_test::seed_fixture_db());
  // "piped": values holding "|" and a line feed; "many": 250 rows.
  ASSERT_TRUE(db_test::execute(
      "CREATE TABLE piped (id INTEGER, a TEXT, b TEXT);"
      "INSERT INTO piped VALUES (1, 'x|y', 'z'), (2, 'line' || char(10) || 'feed', 'w'), (3, 'p', 'q');"
      "CREATE TABLE many (id INTEGER, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO many SELECT i, 'v' || i FROM n;"));
  const std::string log_dir = "/usr/local/daemon/" + package;
  ASSERT_TRUE(fs_tools::make_dir_once(log_dir, 0755));
  {
    std::ofstream seed(log_dir + "/app.log");
    for (int i = 1; i <= 260; ++i) seed << "[" << package << "] [DEBUG] [2026-01-01 00:00:00.000] seed line " << i << " end\n";
  }
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("app", package, "1.0")), "ok");
  wait_starts(package, 1);
  const std::string args = R"({"args":["--log",")" + K_EVIL_NAME + R"(","--log-error","route test boom"]})";
  ASSERT_EQ(curl("POST", "/api/packages/" + package + "/launch-args", args), R"({"body":null,"ok":true})");
  ASSERT_EQ(curl("POST", "/api/packages/" + package + "/restart"), R"({"body":null,"ok":true})");
  ASSERT_TRUE(app_test::eventually([&] {
    const std::string info = curl("GET", "/api/packages/" + package + "/log/info");
    const std::size_t at = info.find("\"line_count\":");
    const int count = at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 13);
    return count > 0 && curl("GET", "/api/packages/" + package + "/log?from=" + std::to_string(std::max(1, count - 39)) +
                                        "&to=" + std::to_string(count))
                                .find("route test boom") != std::string::npos;
  })) << "the package did not log its arguments";

  const std::vector<std::string> checks = {"logs", "sessions", "db", "db-misaligned-refused", "db-pages", "views-read-well"};
  const browser_test::SuiteRun run = run_suite("package_views_checks.mjs", checks);
  expect_all_ok(run, checks);
}

}  // namespace
