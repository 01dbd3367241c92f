// The dashboard in Debian's headless Chromium against the running daemon of
// the test's namespace: one daemon and one browser run per test, the checks
// in browser_harness.mjs suites.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/app_config.h"
#include "fs_tools/fs_tools.h"
#include "RurarEzivudApp/config_fields.h"
#include "tests/RurarEzivudApp/daemon_test_support.h"
#include "tests/RurarEzivudApp/web/browser/browser_suite.h"

namespace {

using daemon_test::kAppDir;

// A package name that is markup; the page must show it as text.
const std::string kEvilName = "<img src=x onerror=alert(1)>";

class DashboardBrowser : public daemon_test::DaemonFixture {
 protected:
  // Points the daemon's VNC route at `port` before it starts.
  static void set_vnc_port(std::uint16_t port) {
    ASSERT_TRUE(fs_tools::make_dir_once(kAppDir, 0755));
    velmarch::AppConfig<rurarezivud::config::K_ALL_FIELDS> config;
    ASSERT_TRUE(config.store.set_field("vnc_local_port", std::to_string(port)).ok);
  }

  static void expect_all_ok(const browser_test::SuiteRun& run, const std::vector<std::string>& checks) {
    for (const std::string& check : checks) EXPECT_EQ(run.result(check), "ok") << check << "\n" << run.output;
    EXPECT_EQ(run.exit_status, 0) << run.output;
  }
};

TEST_F(DashboardBrowser, PackagesConsoleAndVncViews) {
  console_test::XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  set_vnc_port(xvnc.port());
  start_daemon();
  ASSERT_EQ(install_over_bus("good", "web", "1.0")->status(), "ok");
  ASSERT_EQ(install_over_bus("good", kEvilName, "1.0")->status(), "ok");
  wait_starts("web", 1);

  const std::string shot = browser_test::artifact_dir() + "/dashboard-packages.png";
  ::unlink(shot.c_str());
  const std::vector<std::string> checks = {"loads", "start-stop", "name-as-text", "screenshot",
                                           "console", "vnc", "proxy-prefix"};
  const browser_test::SuiteRun run = browser_test::run_suite("packages_checks.mjs", checks);
  expect_all_ok(run, checks);

  // The clicks reached the package manager: the package was stopped and
  // started again.
  EXPECT_EQ(wait_starts("web", 2).size(), 2u);
  EXPECT_EQ(listed_status("web"), "running");
  EXPECT_EQ(test_support::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << shot;
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
