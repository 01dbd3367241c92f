// The daemon as a running process: its pkgmgr topics called from this
// process over the real multicast bus, its start-up order seen from outside
// (downloads directory, package supervision, the web server's failure path),
// its stop, and its REST API reached with curl and Python's http.client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "framework/bus/wire/network_map.h"
#include "framework/config/app_config.h"
#include "fs_tools/fs_tools.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "tests/RurarEzivudApp/daemon_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_process.h"
#include "tests/support/tunnel_fixture.h"
#include "tests/support/xvnc_server.h"

namespace daemon_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmarch::run_shell;
using velmarch::shell_word;
using velmarch::json::Value;
using test_support::read_file;
using test_support::write_file;

bool dir_exists(const std::string& path) { return run_shell("test -d " + shell_word(path)).ok(); }

std::vector<std::string> launch_args(const Value& entry) {
  std::vector<std::string> out;
  const Value args = entry.at("launch_args");
  for (const Value& arg : args.as_array()) out.push_back(arg.as_string("?"));
  return out;
}

using DaemonProcess = DaemonFixture;

constexpr std::uint32_t K_DAEMON_NODE = 200;  // shared_bus_address

TEST_F(DaemonProcess, ServesEveryPkgmgrTopicToAnotherBusProcess) {
  start_daemon();
  std::optional<Reply> reply = call("pkgmgr.list_installed");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields, (Fields{{"status", "ok"}}));
  EXPECT_EQ(reply->payload, "[]");

  reply = install_over_bus("good", "web", "1.0");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields, (Fields{{"status", "ok"}}));
  EXPECT_EQ(reply->payload, "");
  const pid_t first = wait_starts("web", 1).at(0).pid;
  EXPECT_EQ(starts("web").at(0).cwd, install_dir("web", "1.0"));
  Value entry = listed("web");
  EXPECT_EQ(entry.at("status").as_string(""), "running");
  EXPECT_EQ(entry.at("version").as_string(""), "1.0");
  EXPECT_EQ(entry.at("arch").as_string(""), "x86_64-linux");
  EXPECT_GT(entry.at("started_at").as_double(0), 0);

  reply = call("pkgmgr.manifest", {{"name", "web"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), "ok");
  EXPECT_EQ(reply->payload, Value::parse(read_file(install_dir("web", "1.0") + "/manifest.json")).dump());
  EXPECT_EQ(Value::parse(reply->payload).at("executable").as_string(""), "bin/run");

  reply = call("pkgmgr.set_launch_args", {{"name", "web"}}, R"(["--port","9000 x"])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), "ok");
  ASSERT_TRUE(call("pkgmgr.restart", {{"name", "web"}}));
  const package_test::Start second = wait_starts("web", 2).at(1);
  EXPECT_NE(second.pid, first);
  EXPECT_FALSE(package_test::alive(first));
  EXPECT_TRUE(test_support::eventually([&] { return args_of("web", second.pid).size() == 2; }, app_test::K_PATIENCE));
  EXPECT_EQ(args_of("web", second.pid), (std::vector<std::string>{"--port", "9000 x"}));

  // A payload that is not JSON is dropped without a reply and changes nothing.
  EXPECT_FALSE(call("pkgmgr.set_launch_args", {{"name", "web"}}, "[\"--port\"", 1500ms));
  EXPECT_EQ(launch_args(listed("web")), (std::vector<std::string>{"--port", "9000 x"}));
  reply = call("pkgmgr.set_launch_args", {{"name", "web"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), "ok");
  EXPECT_EQ(launch_args(listed("web")), std::vector<std::string>{});

  reply = call("pkgmgr.stop", {{"name", "web"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), "ok");
  EXPECT_FALSE(package_test::alive(second.pid));
  EXPECT_EQ(listed_status("web"), "stopped");
  EXPECT_EQ(listed("web").at("started_at").as_double(-1), 0);

  reply = call("pkgmgr.start", {{"name", "web"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), "ok");
  const pid_t third = wait_starts("web", 3).at(2).pid;
  EXPECT_TRUE(package_test::alive(third));
  EXPECT_EQ(listed_status("web"), "running");

  reply = call("pkgmgr.uninstall", {{"name", "web"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields, (Fields{{"status", "ok"}}));
  EXPECT_FALSE(package_test::alive(third));
  EXPECT_FALSE(dir_exists(install_dir("web", "1.0")));
  EXPECT_TRUE(read_file(registry_path()) == "[]");
  const std::optional<Reply> listed = call("pkgmgr.list_installed");
  ASSERT_TRUE(listed) << "no reply";
  EXPECT_EQ(listed->payload, "[]");
}

TEST_F(DaemonProcess, ItsNetworkMapShowsThePkgmgrModuleWithItsEightTopics) {
  start_daemon();
  // The first topic answers while the later ones are still being announced.
  std::map<std::string, std::string> topics;
  app_test::eventually([&] { return (topics = module_topics(probe_, K_DAEMON_NODE, "pkgmgr")).size() >= 8; },
                       app_test::K_PATIENCE);
  const std::map<std::string, std::string> expected = {
      {"pkgmgr.list_installed", "Lists every installed package - name/version/arch/status"},
      {"pkgmgr.manifest", "Returns the installed manifest for one package by name"},
      {"pkgmgr.start", "Starts an installed package's process if it isn't already running"},
      {"pkgmgr.stop",
       "Stops an installed package's process and marks it administratively stopped - it will NOT be "
       "auto-respawned until start()/restart() is called again"},
      {"pkgmgr.restart", "Stops then starts an installed package"},
      {"pkgmgr.uninstall", "Stops (if running) and removes an installed package's files + registry entry"},
      {"pkgmgr.install",
       "Installs a package from an already-downloaded, self-describing local artifact tarball (embeds its own "
       "manifest.json - see manifest-schema.md) - fetching from a registry server is the caller's own concern, "
       "not this topic's"},
      {"pkgmgr.set_launch_args",
       "Replaces a package's extra argv entries (after its own executable path) - takes effect on the next "
       "start/restart"},
  };
  EXPECT_EQ(topics, expected);
}

TEST_F(DaemonProcess, FailedOperationsReplyTheirErrorTextWithAnEmptyPayload) {
  start_daemon();
  struct Case {
    std::string topic;
    Fields fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pkgmgr.manifest", {{"name", "ghost"}}, "manifest: \"ghost\" is not installed"},
      {"pkgmgr.start", {{"name", "ghost"}}, "start: \"ghost\" is not installed"},
      {"pkgmgr.stop", {{"name", "ghost"}}, "stop: \"ghost\" is not installed"},
      {"pkgmgr.restart", {{"name", "ghost"}}, "stop: \"ghost\" is not installed"},
      {"pkgmgr.uninstall", {{"name", "ghost"}}, "uninstall: \"ghost\" is not installed"},
      {"pkgmgr.set_launch_args", {{"name", "ghost"}}, "set_launch_args: \"ghost\" is not installed"},
      {"pkgmgr.start", {}, "start: \"\" is not installed"},
      {"pkgmgr.install", {{"version", "1.0"}}, "install: name/version required"},
      {"pkgmgr.install",
       {{"name", "web"}, {"version", "1.0"}, {"artifact_path", "/nowhere/web.tar.gz"}},
       "install: tar extraction failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.error);
    const std::optional<Reply> reply = call(c.topic, c.fields);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->fields, (Fields{{"status", "error"}, {"error", c.error}}));
    EXPECT_EQ(reply->payload, "");
  }
  // A body that is no envelope gets no reply at all; the module goes on.
  EXPECT_FALSE(call_raw("pkgmgr.start", {1, 2, 3}, 1500ms));
  EXPECT_TRUE(call("pkgmgr.list_installed"));
}

TEST_F(DaemonProcess, InstallStartsThePackageUnlessStartAfterInstallIsZero) {
  start_daemon();
  // Only "0" means no: these start within the install itself.
  for (const std::optional<std::string>& field : {std::optional<std::string>(), std::optional<std::string>("false")}) {
    const std::string name = field ? "api" : "web";
    ASSERT_EQ(reply_status(install_over_bus("good", name, "1.0", field)), "ok");
    EXPECT_EQ(listed_status(name), "running") << name;
  }
  // Not started by the install (whether a supervisor pass came in between
  // cannot be told from here), but by the supervisor soon after.
  ASSERT_EQ(reply_status(install_over_bus("good", "later", "1.0", "0")), "ok");
  EXPECT_EQ(wait_starts("later", 1, app_test::K_PATIENCE).size(), 1u);
  EXPECT_EQ(listed_status("later"), "running");
}

TEST_F(DaemonProcess, AManifestStoredAsNullRepliesOkWithAnEmptyPayload) {
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(root_)).ok());
  write_file(registry_path(), R"([{"administratively_stopped":true,"name":"old","version":"1"}])");
  start_daemon();
  const std::optional<Reply> reply = call("pkgmgr.manifest", {{"name", "old"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields, (Fields{{"status", "ok"}}));
  EXPECT_EQ(reply->payload, "");
  EXPECT_EQ(listed_status("old"), "stopped");
}

TEST_F(DaemonProcess, AStopSignalEndsTheDaemonAndLeavesItsPackagesRunning) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  const std::string registry = registry_bytes();

  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  EXPECT_THAT(read_file(K_RECORDS_DIR + "/sessions.log"), HasSubstr("reason=signal"));
  EXPECT_TRUE(package_test::alive(package));
  EXPECT_EQ(registry_bytes(), registry);
}

// A test ends the package processes its daemon left, also one that had not
// yet recorded its start when the daemon ended: the store knows it.
TEST_F(DaemonProcess, TheEndOfATestEndsThePackageProcessesTheStoreRecords) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  ASSERT_TRUE(package_test::alive(package));
  write_file(record_ + "/web.starts", "");
  end_package_processes();
  EXPECT_FALSE(package_test::alive(package));
}

// `make run` on a terminal: Ctrl-C and a hangup signal the daemon's whole
// process group. They end the daemon; the packages, in sessions of their
// own, run on, those it started or restarted as those it took over.
TEST_F(DaemonProcess, CtrlCOrAHangupAtItsTerminalEndsTheDaemonAndNotItsPackages) {
  start_daemon({}, true, app_test::ProcessGroup::kOwn);
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("good", "api", "1.0")), "ok");
  // The first starts have noted themselves: a late note would pass for a restart's.
  ASSERT_EQ(wait_starts("web", 1).size(), 1u);
  ASSERT_EQ(wait_starts("api", 1).size(), 1u);
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGHUP");
    if (sig == SIGHUP) {
      start_daemon({}, true, app_test::ProcessGroup::kOwn);
      ASSERT_EQ(listed_status("web"), "running");  // taken over
    }
    const std::size_t before = starts("api").size();
    ASSERT_EQ(reply_status(call("pkgmgr.restart", {{"name", "api"}})), "ok");
    ASSERT_EQ(wait_starts("api", before + 1).size(), before + 1);
    const pid_t web = starts("web").back().pid;
    const pid_t api = starts("api").back().pid;

    daemon_->signal_group(sig);
    EXPECT_EQ(daemon_->wait_exit(), 128 + sig);
    EXPECT_TRUE(package_test::alive(web));
    EXPECT_TRUE(package_test::alive(api));
  }
  EXPECT_EQ(starts("web").size(), 1u);
}

// `make run` as a person runs it, its recipe's tools/run-daemon under make:
// a SIGTERM to make's own pid (the process a person sees, or a service
// manager's stop) and Ctrl-C at its terminal (SIGINT to the whole group)
// each end the daemon, and make with it, without a word from make.
TEST_F(DaemonProcess, MakeRunEndsWithTheDaemonOnASigtermToMakeAndOnCtrlC) {
  const std::optional<std::string> make = velmarch::find_program("make");
  ASSERT_TRUE(make) << "make is not installed";
  const char* source = std::getenv("VM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string makefile = dir_ + "/Makefile";
  write_file(makefile, "run:\n\t@" + std::string(source) + "/tools/run-daemon " + daemon_path() + "\n");
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM to make" : "SIGINT to the group");
    const std::size_t runs_before = session_starts();
    const std::size_t stops_before = app_test::count_of(read_file(K_RECORDS_DIR + "/sessions.log"), "event=stop");
    test_support::TestProcess run(*make, {"-s", "-f", makefile, "run"},
                                  {.env = {{"NO_COLOR", "1"}},
                                   .group = test_support::ProcessGroup::kOwn,
                                   .error = test_support::ErrorStream::kCaptured});
    ASSERT_TRUE(probe_.open());
    ASSERT_TRUE(probe_.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {}))
        << run.err();
    ASSERT_TRUE(app_test::eventually([&] { return session_starts() > runs_before; })) << run.err();
    const std::vector<pid_t> daemons = daemon_processes();
    ASSERT_EQ(daemons.size(), 1u);

    if (sig == SIGTERM) {
      run.signal(SIGTERM);
    } else {
      run.signal_group(SIGINT);
    }
    EXPECT_TRUE(run.wait_exit()) << "make still runs";
    EXPECT_TRUE(app_test::eventually([&] { return test_support::process_gone(daemons[0]); })) << "the daemon still runs";
    EXPECT_EQ(app_test::count_of(read_file(K_RECORDS_DIR + "/sessions.log"), "event=stop"), stops_before + 1);
    EXPECT_EQ(run.err().find("make:"), std::string::npos) << run.err();
  }
}

// Each way a daemon ends and starts again: the new one takes over the
// package processes it finds (a package that exits at once, started again
// at each cooldown, shows that the new daemon's supervisor has made its
// passes), and still watches them. Two packages whose processes do not show
// their program (a "#!/bin/sh -e" script, one that executes another
// program) are restarted right before each end and taken over all the same.
TEST_F(DaemonProcess, PackagesAreTakenOverAcrossAKillAStopAndAReExecution) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("exits", "ticker", "1.0")), "ok");
  const std::vector<std::pair<std::string, std::string>> restarted = {{"shellflag", "flag"}, {"execs", "exec"}};
  for (const auto& [kind, name] : restarted) ASSERT_EQ(reply_status(install_over_bus(kind, name, "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  const double started_at = listed("web").at("started_at").as_double(0);

  struct Way {
    const char* name;
    std::function<void()> restart;
  };
  const std::vector<Way> ways = {
      {"kill -9 and start",
       [&] {
         daemon_->signal(SIGKILL);
         ASSERT_EQ(daemon_->wait_exit(), 128 + SIGKILL);
         start_daemon();
       }},
      {"SIGTERM and start",
       [&] {
         ASSERT_EQ(stop_daemon(), 128 + SIGTERM);
         start_daemon();
       }},
      {"reboot topic",
       [&] {
         const std::size_t runs = session_starts();
         const std::optional<Reply> reply = call("reboot", {{"reason", "tests"}});
         ASSERT_TRUE(reply);
         ASSERT_EQ(reply->status(), "ok");
         ASSERT_TRUE(app_test::eventually([&] { return session_starts() > runs; })) << daemon_->err();
         ASSERT_TRUE(probe_.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {}));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::map<std::string, pid_t> latest;
    for (const auto& [kind, name] : restarted) {
      const std::size_t before = starts(name).size();
      ASSERT_EQ(reply_status(call("pkgmgr.restart", {{"name", name}})), "ok");
      ASSERT_EQ(wait_starts(name, before + 1).size(), before + 1);
      latest[name] = starts(name).back().pid;
    }
    way.restart();
    const std::size_t ticks = starts("ticker").size();
    ASSERT_GE(wait_starts("ticker", ticks + 2, app_test::K_PATIENCE).size(), ticks + 2);
    EXPECT_EQ(starts("web").size(), 1u);
    EXPECT_TRUE(package_test::alive(package));
    const Value entry = listed("web");
    EXPECT_EQ(entry.at("status").as_string(""), "running");
    EXPECT_EQ(entry.at("started_at").as_double(0), started_at);
    for (const auto& [name, pid] : latest) {
      EXPECT_EQ(starts(name).back().pid, pid) << name << "; the daemon's log:\n" << read_file(K_LOG_PATH);
      EXPECT_EQ(live(name), 1u) << name;
      EXPECT_EQ(listed_status(name), "running") << name;
    }
  }
  EXPECT_EQ(registry_bytes().find("pid"), std::string::npos);

  // No child of this daemon since the kill, and still watched.
  ::kill(package, SIGKILL);
  const std::vector<package_test::Start> after = wait_starts("web", 2, app_test::K_PATIENCE);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(live("web"), 1u);
  EXPECT_TRUE(app_test::file_gets(K_LOG_PATH, "has ended; its exit status is unknown"));
}

// A daemon killed while a restart waits out the grace period of a package
// that ignores SIGTERM leaves no stop mark: the next one takes the old
// process over and the package stays running.
TEST_F(DaemonProcess, ARestartCutShortByAKillLeavesThePackageRunning) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("exits", "ticker", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("ignoreterm", "slow", "1.0")), "ok");
  const pid_t old = wait_starts("slow", 1).at(0).pid;
  const std::string noted = record_ + "/slow.term." + std::to_string(old);
  std::thread restart([&] { call("pkgmgr.restart", {{"name", "slow"}}, "", 5s); });
  const bool cut = test_support::eventually([&] { return package_test::exists(noted); }, app_test::K_PATIENCE);
  daemon_->signal(SIGKILL);
  restart.join();
  ASSERT_TRUE(cut);
  ASSERT_EQ(daemon_->wait_exit(), 128 + SIGKILL);
  ASSERT_EQ(starts("slow").size(), 1u);
  ASSERT_TRUE(package_test::alive(old)) << "the restart was not cut short";
  EXPECT_EQ(registry_bytes().find("\"administratively_stopped\":true"), std::string::npos);

  start_daemon();
  const std::size_t ticks = starts("ticker").size();
  ASSERT_GE(wait_starts("ticker", ticks + 2, app_test::K_PATIENCE).size(), ticks + 2);
  EXPECT_EQ(listed_status("slow"), "running");
  EXPECT_EQ(starts("slow").size(), 1u);
  EXPECT_TRUE(package_test::alive(old));
}

// The daemon killed inside each step of a change: while install.sh runs for
// a package new to the store, while an update waits for the old version's
// process to take its SIGTERM, and while uninstall.sh runs; and with the
// temporary files of a settings save and a registry save cut short beside
// its files. No lifecycle script, nor a program it waits for, outlives the
// kill, and each next daemon finds the store holding what its listing names
// and nothing else.
TEST_F(DaemonProcess, AKillInsideAnyChangeLeavesTheStoreAsTheListingSays) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("ignoreterm", "slow", "1.0")), "ok");
  ASSERT_EQ(reply_status(install_over_bus("holduninstall", "gone", "1.0")), "ok");
  const pid_t old_slow = wait_starts("slow", 1).at(0).pid;
  artifact("holdinstall", "fresh", "1.0");
  artifact("ignoreterm", "slow", "2.0");

  struct Case {
    const char* what;
    std::string topic;
    Fields fields;
    std::string instant;  // the file whose appearance is the moment of the kill
    std::string script;   // the file naming the lifecycle script's pid; empty: none runs
    std::vector<std::string> store;
  };
  const std::string slow_term = record_ + "/slow.term." + std::to_string(old_slow);
  const Case cases[] = {
      {"first install",
       "pkgmgr.install",
       {{"name", "fresh"}, {"version", "1.0"}, {"arch", "x86_64-linux"},
        {"artifact_path", artifact_path("holdinstall", "fresh", "1.0")}},
       record_ + "/fresh.install.sh.wait",
       record_ + "/fresh.install.sh.pid",
       {"gone", "gone/1.0", "slow", "slow/1.0", "web", "web/1.0"}},
      {"version switch",
       "pkgmgr.install",
       {{"name", "slow"}, {"version", "2.0"}, {"arch", "x86_64-linux"},
        {"artifact_path", artifact_path("ignoreterm", "slow", "2.0")}},
       slow_term,
       "",
       {"gone", "gone/1.0", "slow", "slow/2.0", "web", "web/1.0"}},
      {"uninstall",
       "pkgmgr.uninstall",
       {{"name", "gone"}},
       record_ + "/gone.uninstall.sh.wait",
       record_ + "/gone.uninstall.sh.pid",
       {"slow", "slow/2.0", "web", "web/1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread change([&] { call(c.topic, c.fields, "", 5s); });
    const bool reached = test_support::eventually([&] { return package_test::exists(c.instant); }, app_test::K_PATIENCE);
    daemon_->signal(SIGKILL);
    change.join();
    ASSERT_TRUE(reached) << "the change did not reach its step";
    if (!c.script.empty()) {
      // The script, and the program it waits for in turn.
      const std::string child = c.script.substr(0, c.script.size() - std::string(".pid").size()) + ".child";
      for (const std::string& noted : {c.script, child}) {
        const pid_t pid = static_cast<pid_t>(std::atol(read_file(noted).c_str()));
        ASSERT_GT(pid, 0) << noted;
        const bool ended = test_support::eventually([&] { return !package_test::alive(pid); }, app_test::K_PATIENCE);
        // It would hold the daemon's output open, and so the wait for its end.
        if (!ended) ::kill(pid, SIGKILL);
        EXPECT_TRUE(ended) << noted << " runs on";
      }
    }
    ASSERT_EQ(daemon_->wait_exit(), 128 + SIGKILL);
    const std::string settings = K_RECORDS_DIR + "/config.json";
    write_file(settings + ".tmp.Zq81xB", "{\"web_port\":");
    write_file(registry_path() + ".tmp", "[");

    start_daemon();
    EXPECT_EQ(store_contents(), c.store);
    EXPECT_EQ(store_contents(), registered_contents());
    EXPECT_FALSE(package_test::exists(settings + ".tmp.Zq81xB"));
    EXPECT_FALSE(package_test::exists(registry_path() + ".tmp"));
    EXPECT_EQ(listed_status("web"), "running");
  }
  EXPECT_FALSE(package_test::alive(old_slow));
  EXPECT_EQ(listed("slow").at("version").as_string(""), "2.0");
  EXPECT_TRUE(listed("fresh").is_null());
  EXPECT_TRUE(listed("gone").is_null());
}

// A store on a full file system: a change whose registry file cannot be
// written answers the reason, tar's reason goes to the log at ERROR, and
// the next daemon finds what the answers said.
TEST_F(DaemonProcess, OnAFullStoreChangesAnswerTheReasonAndTarsErrorIsLogged) {
  package_test::MountPoint disk = package_test::MountPoint::tmpfs(root_, "2m");
  if (!disk.mounted()) GTEST_SKIP() << "no mount permission";
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  const double started_at = listed("web").at("started_at").as_double(0);
  artifact("good", "web", "2.0");
  package_test::fill_file_system(root_);

  std::optional<Reply> reply = call("pkgmgr.set_launch_args", {{"name", "web"}}, R"(["--lost"])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields, (Fields{{"status", "error"},
                                   {"error", "set_launch_args: couldn't save registry.json: No space left on device"}}));
  reply = call("pkgmgr.stop", {{"name", "web"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->field("error"), "stop: couldn't save registry.json: No space left on device");
  EXPECT_TRUE(package_test::alive(package));
  reply = install_over_bus("good", "web", "2.0");
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->field("error"), StartsWith("install: tar extraction failed: tar: "));
  EXPECT_THAT(reply->field("error"), EndsWith(": No space left on device"));
  EXPECT_TRUE(app_test::file_gets(K_LOG_PATH, "[ERROR]"));
  const std::string log = read_file(K_LOG_PATH);
  const std::size_t error = log.find("install: extracting " + artifact_path("good", "web", "2.0"));
  ASSERT_NE(error, std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device", error), std::string::npos);
  EXPECT_EQ(listed("web").at("version").as_string(""), "1.0");

  ASSERT_TRUE(run_shell("rm -f " + shell_word(root_ + "/filler") + "*").ok());
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  start_daemon();
  const Value entry = listed("web");
  EXPECT_EQ(launch_args(entry), std::vector<std::string>{});
  EXPECT_EQ(entry.at("status").as_string(""), "running");
  EXPECT_EQ(entry.at("version").as_string(""), "1.0");
  EXPECT_EQ(entry.at("started_at").as_double(0), started_at);  // taken over, not started again
}

// Whether the process ignores `sig`, from the SigIgn mask of its status.
bool ignores(pid_t pid, int sig) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (sig - 1)) & 1U;
}

TEST_F(DaemonProcess, TheDaemonIgnoresSigpipeAndItsPackagesDoNot) {
  start_daemon();
  EXPECT_TRUE(ignores(daemon_->pid(), SIGPIPE));
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  ASSERT_TRUE(package_test::alive(package));
  EXPECT_FALSE(ignores(package, SIGPIPE));
}

// A listening socket on 0.0.0.0:port; -1 when it cannot be had.
int hold_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DaemonProcess, AWebPortInUseIsReportedAndTheDaemonRunsOnWithoutIt) {
  const int held = hold_port(7080);
  ASSERT_GE(held, 0);
  start_daemon();
  EXPECT_TRUE(daemon_->err_gets("rurarEzivud: web server failed to start: bind() failed: "));
  EXPECT_TRUE(app_test::file_gets(K_LOG_PATH, "web server failed to start: bind() failed: "));
  EXPECT_TRUE(call("pkgmgr.list_installed"));
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  EXPECT_EQ(app_test::count_of(read_file(K_LOG_PATH), "[ERROR]"), 1u) << read_file(K_LOG_PATH);
  EXPECT_EQ(app_test::count_of(daemon_->err(), "rurarEzivud: web server failed to start: "), 1u);
  ::close(held);
}

TEST_F(DaemonProcess, AHelpRunStillBuildsTheComponentsBeforeItPrints) {
  start_daemon({"--help"}, false);
  EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err();
  EXPECT_THAT(daemon_->out(), HasSubstr("Usage: rurarezivud"));
  EXPECT_TRUE(dir_exists(K_DAEMON_APP_DIR + "/downloads"));
  EXPECT_TRUE(dir_exists(K_DAEMON_APP_DIR + "/store/store"));
}

// The body of a curl request to the daemon's REST API, with the status code
// appended after a line feed.
std::string curl(const std::string& method, const std::string& path) {
  return run_shell("curl -s -m 20 -w '\\n%{http_code}' -X " + method + " " +
                       shell_word("http://127.0.0.1:7080" + path),
                   true)
      .output;
}

TEST_F(DaemonProcess, TheRestApiListsStartsAndStopsPackagesForCurlAndPython) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0", "0")), "ok");
  ASSERT_EQ(reply_status(call("pkgmgr.stop", {{"name", "web"}})), "ok");

  EXPECT_EQ(curl("GET", "/api/packages"),
            R"({"body":[{"arch":"x86_64-linux","launch_args":[],"name":"web","started_at":0,"status":"stopped",)"
            R"("version":"1.0"}],"ok":true})"
            "\n200");
  EXPECT_EQ(curl("POST", "/api/packages/web/start"), "{\"body\":null,\"ok\":true}\n200");
  const pid_t pid = wait_starts("web", 1).at(0).pid;
  EXPECT_EQ(listed_status("web"), "running");
  EXPECT_EQ(curl("POST", "/api/packages/web/stop"), "{\"body\":null,\"ok\":true}\n200");
  EXPECT_FALSE(package_test::alive(pid));
  EXPECT_EQ(curl("POST", "/api/packages/ghost/start"), "{\"error\":\"start: \\\"ghost\\\" is not installed\"}\n400");

  const std::string python =
      "import http.client, json\n"
      "c = http.client.HTTPConnection('127.0.0.1', 7080, timeout=20)\n"
      "c.request('GET', '/api/packages/web/manifest')\n"
      "r = c.getresponse()\n"
      "print(r.status, r.getheader('Content-Type'), json.loads(r.read())['executable'])\n";
  EXPECT_EQ(run_shell(std::string(PYTHON3) + " -c " + shell_word(python), true).output, "200 application/json bin/run\n");
}

// Installs made over the bus and damaged while no daemon runs: the next
// daemon lists each with its cause and starts none of them, tells each once
// in its log, and answers every start over REST (400) and the bus with the
// cause, while it starts the intact package beside them.
TEST_F(DaemonProcess, ADamagedInstallIsFoundAtStartUpAndEveryStartAnswersItsCause) {
  const std::vector<package_test::InstallDamage> damages = package_test::install_damages(outside_);
  start_daemon();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < damages.size(); ++i) names.push_back("damaged" + std::to_string(i));
  for (const std::string& name : names) ASSERT_EQ(reply_status(install_over_bus("good", name, "1.0")), "ok") << name;
  ASSERT_EQ(reply_status(install_over_bus("good", "zz-intact", "1.0")), "ok");
  for (const std::string& name : names) wait_starts(name, 1);
  wait_starts("zz-intact", 1);
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  end_package_processes();
  for (std::size_t i = 0; i < damages.size(); ++i) damages[i].damage(install_dir(names[i], "1.0"));

  start_daemon();
  EXPECT_EQ(wait_starts("zz-intact", 2).size(), 2u);
  EXPECT_TRUE(listed("zz-intact").at("reason").is_null());
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].what);
    const std::string cause = package_test::cause_in(damages[i], install_dir(names[i], "1.0"));
    ASSERT_TRUE(app_test::eventually([&] { return listed(names[i]).at("reason").as_string("") == cause; }))
        << velmarch::json::Value(listed(names[i])).dump();
    EXPECT_EQ(listed_status(names[i]), "down");
    std::string body = "{\"error\":";
    Value::write_string(cause, body);
    EXPECT_EQ(curl("POST", "/api/packages/" + names[i] + "/start"), body + "}\n400");
    const std::optional<Reply> reply = call("pkgmgr.start", {{"name", names[i]}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), "error");
    EXPECT_EQ(reply->field("error"), cause);
    EXPECT_EQ(starts(names[i]).size(), 1u);
    EXPECT_EQ(app_test::count_of(read_file(K_LOG_PATH), "package '" + names[i] + "' cannot start: " + cause + "\n"), 1u)
        << read_file(K_LOG_PATH);
  }
}

// A stop signal while the start-up digest run is still reading (a stand-in
// that never ends and ignores SIGTERM) ends the daemon and the run.
TEST_F(DaemonProcess, AStopSignalEndsTheDaemonDuringADigestRunThatNeverEnds) {
  start_daemon();
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  wait_starts("web", 1);
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  end_package_processes();
  const package_test::DigestToolStandIn tool(dir_ + "/artifacts", record_,
                                             package_test::DigestToolStandIn::Mode::kHangs);
  start_daemon();
  ASSERT_TRUE(app_test::eventually([&] { return tool.last_pid() > 0; }));
  const pid_t run = tool.last_pid();
  EXPECT_EQ(listed_status("web"), "down");
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  EXPECT_FALSE(package_test::alive(run));
  if (package_test::alive(run)) ::kill(run, SIGKILL);
  EXPECT_EQ(starts("web").size(), 1u);
}

// Through the running daemon: a Python WebSocket client gets a shell on the
// terminal route and a VNC session with Xvnc, whose port the daemon reads
// from its settings.
TEST_F(DaemonProcess, APythonClientGetsAShellAndAVncSessionThroughTheDaemon) {
  test_support::XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  ASSERT_TRUE(fs_tools::make_dir_once(K_DAEMON_APP_DIR, 0755));
  {
    velmarch::AppConfig<rurarezivud::config::K_ALL_FIELDS> config;
    ASSERT_TRUE(config.store.set_field("vnc_local_port", std::to_string(xvnc.port())).ok);
  }
  start_daemon();
  const std::string port = "7080";
  EXPECT_EQ(run_shell(std::string(PYTHON3) + " " + CONSOLE_PEER + " echo " + port, true).output,
            "echo hi read back\n"
            "fragmented keystrokes read back\n"
            "ping answered\n"
            "TERM xterm-256color\n"
            "closed\n");
  EXPECT_EQ(run_shell(std::string(PYTHON3) + " " + VNC_PEER + " session " + port, true).output,
            "version RFB 003.008\n"
            "security types [1]\n"
            "security result 0\n"
            "screen 320x240 bpp 32\n"
            "update type 0 pixel bytes 307200 distinct bytes True\n");
  EXPECT_TRUE(daemon_->running());
}

// The running daemon seen from the tunnel server, as the central server's
// users reach a device behind NAT: its REST API, a shell and Xvnc.
TEST_F(DaemonProcess, ItsRestApiATerminalAndVncAreReachableThroughTheTunnel) {
  test_support::XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  tunnel_test::TunnelServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_TRUE(fs_tools::make_dir_once(K_DAEMON_APP_DIR, 0755));
  {
    velmarch::AppConfig<rurarezivud::config::K_ALL_FIELDS> config;
    ASSERT_TRUE(config.store.set_field("vnc_local_port", std::to_string(xvnc.port())).ok);
    ASSERT_TRUE(config.store.set_field("tunnel_addr", server.address()).ok);
    ASSERT_TRUE(config.store.set_field("client_name", "bench-rig 3").ok);
  }
  start_daemon();
  const Value::Array registrations = server.registrations(1);
  ASSERT_EQ(registrations.size(), 1u) << server.log();
  EXPECT_EQ(registrations.at(0).at("name").as_string(""), "bench-rig 3");
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0", "0")), "ok");
  ASSERT_EQ(reply_status(call("pkgmgr.stop", {{"name", "web"}})), "ok");

  const std::string request = "GET /api/packages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string direct = tunnel_test::http_exchange(7080, request);
  EXPECT_NE(direct.find("\"name\":\"web\""), std::string::npos) << direct;
  EXPECT_EQ(tunnel_test::http_exchange(server.port("http"), request), direct);

  const int terminal = tunnel_test::connect_loopback(server.port("console"));
  ASSERT_TRUE(tunnel_test::send_all(terminal, "echo hi; echo =$((1+1))\n"));
  EXPECT_THAT(tunnel_test::read_until_text(terminal, "=2\r\n"), HasSubstr("hi\r\n=2\r\n"));
  ::close(terminal);

  // The RFB handshake with Xvnc up to its screen size.
  const int vnc = tunnel_test::connect_loopback(server.port("vnc"));
  EXPECT_EQ(tunnel_test::read_exact(vnc, 12), "RFB 003.008\n");
  ASSERT_TRUE(tunnel_test::send_all(vnc, "RFB 003.008\n"));
  EXPECT_EQ(tunnel_test::read_exact(vnc, 2), std::string("\x01\x01", 2)) << "security: None";
  ASSERT_TRUE(tunnel_test::send_all(vnc, std::string("\x01", 1)));
  EXPECT_EQ(tunnel_test::read_exact(vnc, 4), std::string(4, '\0')) << "security result ok";
  ASSERT_TRUE(tunnel_test::send_all(vnc, std::string("\x01", 1)));  // ClientInit
  EXPECT_EQ(tunnel_test::read_exact(vnc, 4), std::string("\x01\x40\x00\xf0", 4)) << "320 x 240";
  ::close(vnc);
  EXPECT_TRUE(daemon_->running());
}

// A web_port beyond 65535 in config.json is healed to the default with a
// warning: the dashboard stays where it is, not on the number cut to 16 bits.
TEST_F(DaemonProcess, ItLogsWhereItsWebServerListens) {
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(K_RECORDS_DIR)).ok());
  write_file(K_RECORDS_DIR + "/config.json", R"({"web_port": {"value": 99999}})");
  start_daemon();
  EXPECT_TRUE(app_test::file_gets(K_LOG_PATH, "  - web_port: out of range 1-65535: 99999, using default"));
  EXPECT_TRUE(app_test::file_gets(K_LOG_PATH, "web server listening on 0.0.0.0:7080"));
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  EXPECT_EQ(app_test::count_of(read_file(K_LOG_PATH), "web server listening on"), 1u) << read_file(K_LOG_PATH);
}

std::string console_exec_request(const std::string& command) {
  const std::string body = Value(Value::Object{{"command", command}}).dump();
  return "POST /api/console/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A client that asks for a reply of several MiB and never reads it, and a
// command that runs for ten minutes: SIGTERM ends the daemon all the same,
// and the command's processes with it.
TEST_F(DaemonProcess, AStopSignalEndsTheDaemonWhateverItsWebClientsDo) {
  start_daemon();
  const std::string pids = "/tmp/command.pids";
  test_support::RawConnection waiting(7080);
  ASSERT_TRUE(waiting.send_all(console_exec_request("sleep 600 & echo $$ $! > " + pids + "; wait")));
  std::vector<pid_t> command;
  ASSERT_TRUE(app_test::eventually([&] {
    std::ifstream in(pids);
    command.clear();
    for (pid_t pid; in >> pid;) command.push_back(pid);
    return command.size() == 2;
  }));

  // 1 MiB of NUL bytes, each written as \u0000 in the reply.
  test_support::RawConnection reader(7080, {.receive_buffer = 4096});
  ASSERT_TRUE(reader.send_all(console_exec_request("head -c 1048576 /dev/zero")));
  pollfd p{reader.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(app_test::K_PATIENCE.count())), 1) << "the reply has begun";

  const std::optional<int> exit_code = stop_daemon();
  EXPECT_EQ(exit_code, 128 + SIGTERM) << "the daemon must end however its clients behave";
  for (pid_t pid : command) {
    EXPECT_TRUE(app_test::eventually([&] { return test_support::process_gone(pid); })) << "command process " << pid;
  }
  if (!exit_code) reader.close();
  ::kill(-command.at(0), SIGKILL);
}

}  // namespace
}  // namespace daemon_test
