// The daemon application object inside this test process (each test case
// runs in a process of its own): the end of run_impl on a user signal, the
// components it builds, the platform text.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "framework/config/app_config.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/platform_arch.h"
#include "RurarEzivudApp/rurarezivud_app.h"

namespace {

using namespace std::chrono_literals;

// The daemon object, made at the first call, with the clock read just
// before and just after it was made.
struct MadeDaemon {
  std::chrono::steady_clock::time_point not_before;
  RurarEzivudApp& app;
  std::chrono::steady_clock::time_point not_after;
};

const MadeDaemon& made_daemon() {
  static velmarch::AppConfig<rurarezivud::config::K_ALL_FIELDS> config;
  static char name[] = "rurarezivud";
  static char* argv[] = {name, nullptr};
  static AppContext context(config.store, 1, argv);
  // A braced list is evaluated in order.
  static const MadeDaemon made{std::chrono::steady_clock::now(), RurarEzivudApp::instance(context),
                               std::chrono::steady_clock::now()};
  return made;
}

RurarEzivudApp& the_daemon() { return made_daemon().app; }

TEST(DaemonApp, AUserSignalOfAnyNumberEndsRunImplWithZero) {
  RurarEzivudApp& app = the_daemon();
  char name[] = "rurarezivud";
  char* argv[] = {name, nullptr};
  std::atomic<bool> returned{false};
  // run sets the running flag itself, so the handler is called until it ends.
  std::thread signaller([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!returned.load() && std::chrono::steady_clock::now() < deadline) {
      app.user_signal_handler(SIGUSR2);
      std::this_thread::sleep_for(20ms);
    }
  });
  const int result = app.run(1, argv);
  returned.store(true);
  signaller.join();
  EXPECT_EQ(result, 0);
}

TEST(DaemonApp, BuildsTheDownloadsDirectoryAndTheStoreUnderAppDir) {
  RurarEzivudApp& app = the_daemon();
  EXPECT_EQ(app.downloads_dir(), "/usr/local/daemon/rurarezivud/downloads");
  EXPECT_TRUE(velmarch::run_shell("test -d /usr/local/daemon/rurarezivud/downloads").ok());
  EXPECT_EQ(app.packages().store_root(), "/usr/local/daemon/rurarezivud/store");
  EXPECT_GE(app.start_time(), made_daemon().not_before);
  EXPECT_LE(app.start_time(), made_daemon().not_after);
}

// advertise_addr and tunnel_addr are empty by default: neither heartbeats
// nor the tunnel run.
TEST(DaemonApp, WithItsDefaultSettingsNoHeartbeatAndNoTunnelRuns) {
  RurarEzivudApp& app = the_daemon();
  EXPECT_FALSE(app.heartbeat().running());
  EXPECT_EQ(app.heartbeat().interval(), 30s);
  EXPECT_FALSE(app.tunnel().running());
}

TEST(DaemonApp, PlatformTextIsTheMachinesProcessorAndSystem) {
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  std::string expected = std::string(machine.machine) + "-" + machine.sysname;
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(rurarezivud::detect_platform_arch(), expected);
}

// Each path reaches mkdir as one path, never as options: a leading "-" once
// made mkdir read it as flags and create nothing.
TEST(DaemonApp, MkdirRecursiveTakesEachPathAsOnePath) {
  const std::string base = "/tmp/mkdir_recursive_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(base.c_str()), 0);
  for (const std::string& path : {base + "/it's here/and deeper", std::string("-p"), std::string("--version/x"),
                                 std::string("-m 777 a b/c")}) {
    RurarEzivudApp::mkdir_recursive(path);
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
  }
}

}  // namespace
