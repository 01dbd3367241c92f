// The daemon executable with its registry_url naming the registry stand-in:
// the bootstrap list installed at start (its lines in app.log), the
// "registry" module's pkgmgr.fetch_install called from this process over
// the real bus, an update and the registry listings through curl, and a stop
// while an update hangs on a silent registry.
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/rurarezivud_app.h"
#include "tests/RurarEzivudApp/daemon_test_support.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/support/test_process.h"

namespace daemon_test {
namespace {

using registry_test::artifact_path_of;
using registry_test::K_ARCH;
using test_support::FixtureRoute;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmarch::run_shell;
using velmarch::shell_word;
using velmarch::json::Value;

constexpr std::uint32_t K_DAEMON_NODE = 200;  // shared_bus_address

class DaemonRegistry : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    ::unsetenv(rurarezivud::RegistryClient::K_STALL_SECONDS_ENV);
  }
  void TearDown() override {
    DaemonFixture::TearDown();
    ::unsetenv(rurarezivud::RegistryClient::K_STALL_SECONDS_ENV);
    ::unsetenv(RurarEzivudApp::K_BOOTSTRAP_WAIT_ENV);
  }

  // The daemon's config.json before its start: registry_url names the
  // stand-in, and the bootstrap list when one is given, with `more` settings.
  void configure(const std::string& bootstrap_list = "", const std::map<std::string, Value>& more = {}) {
    Value::Object fields{{"registry_url", Value(Value::Object{{"value", registry_.url()}})}};
    for (const auto& [name, value] : more) fields[name] = Value(Value::Object{{"value", value}});
    if (!bootstrap_list.empty()) {
      const std::string path = dir_ + "/bootstrap.json";
      write_file(path, bootstrap_list);
      fields["bootstrap_package_list_path"] = Value(Value::Object{{"value", path}});
    }
    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(K_RECORDS_DIR)).ok());
    write_file(K_RECORDS_DIR + "/config.json", Value(fields).dump());
  }

  void serve_artifact(const std::string& kind, const std::string& name, const std::string& version,
                      const std::string& channel = "main", FixtureRoute route = {}) {
    route.body_file = artifact(kind, name, version);
    registry_.set(artifact_path_of(name, version, channel), route);
  }

  std::string artifact_url(const std::string& name, const std::string& version) const {
    return registry_.url() + artifact_path_of(name, version);
  }

  // "LEVEL message" of every line of app.log whose message begins with `prefix`.
  static std::vector<std::string> log_lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : app_test::split_lines(read_file(K_LOG_PATH))) {
      // "[label] [LEVEL] [time] message"
      const std::size_t level = line.find("] [");
      const std::size_t level_end = line.find("] [", level + 3);
      const std::size_t message = line.find("] ", level_end + 3);
      if (level == std::string::npos || level_end == std::string::npos || message == std::string::npos) continue;
      const std::string text = line.substr(message + 2);
      if (text.rfind(prefix, 0) == 0) out.push_back(line.substr(level + 3, level_end - level - 3) + " " + text);
    }
    return out;
  }

  // A curl request to the daemon's REST API: the body, a line feed, the status.
  static std::string curl(const std::string& arguments) {
    return run_shell("curl -s -m 20 -w '\\n%{http_code}' " + arguments, true).output;
  }

  // The update status of "web" once its update has ended, done or not.
  static std::string ended_update_status() {
    std::string status;
    EXPECT_TRUE(app_test::eventually([&] {
      status = curl("http://127.0.0.1:7080/api/packages/web/update-status");
      return status.find("\"phase\":\"done\"") != std::string::npos || status.find("\"phase\":\"error\"") != std::string::npos;
    }));
    return status;
  }

  test_support::RegistryFixture registry_;
};

TEST_F(DaemonRegistry, TheBootstrapListIsInstalledAtStartBeforeTheApiServes) {
  serve_artifact("good", "web", "1.0", "beta");
  configure(R"([{"name":"web","version":"1.0","arch":"x86_64-linux","channel":"beta"},)"
            R"({"name":"ghost","version":"1.0","arch":"x86_64-linux"},)"
            R"({"name":"odd","version":2,"arch":"x86_64-linux"}])");
  start_daemon();
  ASSERT_TRUE(app_test::file_gets(K_LOG_PATH, "bootstrap package list: skipping"));
  EXPECT_EQ(log_lines("bootstrap"),
            (std::vector<std::string>{
                "INFO bootstrap: installing web 1.0 (x86_64-linux)",
                "INFO bootstrap: installing ghost 1.0 (x86_64-linux)",
                "ERROR bootstrap: failed to install ghost: fetch_install: download failed: " + artifact_url("ghost", "1.0") +
                    ": the registry answered 404: not found",
                "WARNING bootstrap package list: skipping entry missing name/version/arch",
            }));
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0", "beta"),
                                                "GET " + artifact_path_of("ghost", "1.0")));
  // Installed and started before the web server listened.
  EXPECT_EQ(listed_status("web"), "running");
  EXPECT_EQ(wait_starts("web", 1).size(), 1u);
  const std::string listing = curl("http://127.0.0.1:7080/api/packages");
  EXPECT_EQ(Value::parse(listing.substr(0, listing.rfind('\n'))).at("body").as_array().at(0).at("name").as_string(""),
            "web");
  // Nothing stays in the downloads once the list is applied.
  EXPECT_EQ(velmarch::run_shell("ls -A " + velmarch::shell_word(K_DAEMON_APP_DIR + "/downloads"), true).output, "");

  // A second start finds it installed and asks nothing.
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  registry_.clear_log();
  start_daemon();
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("ghost", "1.0")));
}

// Step by step: the bootstrap runs in the constructor after the package
// manager exists, and the registry module and the web server come after it.
TEST_F(DaemonRegistry, TheRegistryModuleAndTheWebServerStartAfterTheBootstrap) {
  ::setenv(rurarezivud::RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  // Longer than the test: the web server waits for the list to end.
  ::setenv(RurarEzivudApp::K_BOOTSTRAP_WAIT_ENV, "3600", 1);
  registry_.set(artifact_path_of("ghost", "1.0"), {.body = "x", .mode = "stall", .length = 1000});
  configure(R"([{"name":"ghost","version":"1.0","arch":"x86_64-linux"}])");
  start_daemon({}, false);
  ASSERT_TRUE(app_test::eventually([&] { return registry_.log().size() == 1; }));
  ASSERT_TRUE(probe_.open());
  EXPECT_TRUE(probe_.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {}))
      << "the package manager serves while the bootstrap runs";
  EXPECT_FALSE(call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}}, "", 1500ms));
  EXPECT_EQ(curl("http://127.0.0.1:7080/api/packages"), "\n000") << "the web server listens already";

  registry_.stop();  // the download fails, the bootstrap ends
  EXPECT_TRUE(app_test::eventually([&] {
    return curl("http://127.0.0.1:7080/api/packages") == "{\"body\":[],\"ok\":true}\n200";
  }));
  const std::vector<std::string> lines = log_lines("bootstrap");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO bootstrap: installing ghost 1.0 (x86_64-linux)");
  // With curl's reason for the reply that ended with the registry.
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR bootstrap: failed to install ghost: fetch_install: download failed: " +
                                              artifact_url("ghost", "1.0") + ": "));
  const std::optional<Reply> reply = call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}});
  ASSERT_TRUE(reply) << "the registry module serves after the bootstrap";
  EXPECT_EQ(reply->status(), "error");
}

TEST_F(DaemonRegistry, AnyBusMemberInstallsAPackageByName) {
  configure();
  serve_artifact("good", "web", "1.0");
  serve_artifact("good", "api", "1.0");
  start_daemon();

  // An empty channel is "main"; without start_after_install the package is started.
  std::optional<Reply> reply =
      call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}, {"channel", ""}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields, (Fields{{"status", "ok"}}));
  EXPECT_EQ(reply->payload, "");
  EXPECT_EQ(listed_status("web"), "running");
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0")));

  // "0" installs without starting it (the supervisor starts it later).
  reply = call("pkgmgr.fetch_install",
               {{"name", "api"}, {"version", "1.0"}, {"arch", K_ARCH}, {"start_after_install", "0"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), "ok");
  EXPECT_EQ(listed("api").at("version").as_string(""), "1.0");

  registry_.clear_log();
  reply = call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1/0"}, {"arch", K_ARCH}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields,
            (Fields{{"status", "error"}, {"error", "fetch_install: name, version and arch must not contain \"/\""}}));
  reply = call("pkgmgr.fetch_install", {{"name", "ghost"}, {"version", "1.0"}, {"arch", K_ARCH}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields,
            (Fields{{"status", "error"}, {"error", "fetch_install: download failed: " + artifact_url("ghost", "1.0") +
                                                          ": the registry answered 404: not found"}}));
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("ghost", "1.0")));

  // A body that is no envelope gets no reply; the module goes on.
  EXPECT_FALSE(call_raw("pkgmgr.fetch_install", {1, 2, 3}, 1500ms));
  EXPECT_EQ(reply_status(call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}})), "ok");
}

// Fetch-installs of the bus run on the update workers: a registry that
// holds two of them keeps neither the other package's fetch-install nor the
// module waiting, a second one of a held package waits its turn, each is
// answered when it ends, and the parts are held to the REST route's limits.
TEST_F(DaemonRegistry, BusFetchInstallsRunBesideEachOtherAndAreEachAnsweredWhenTheyEnd) {
  configure();
  const FixtureRoute held{.mode = "held"};
  serve_artifact("good", "slow", "1.0", "main", held);
  serve_artifact("good", "slow", "2.0");
  serve_artifact("good", "lazy", "1.0", "main", held);
  serve_artifact("good", "fast", "1.0");
  start_daemon();
  const auto fetch = [this](const std::string& name, const std::string& version) {
    return std::async(std::launch::async, [this, name, version] {
      return reply_status(call("pkgmgr.fetch_install", {{"name", name}, {"version", version}, {"arch", K_ARCH}}, "", 120s));
    });
  };
  auto slow1 = fetch("slow", "1.0");
  auto lazy = fetch("lazy", "1.0");
  // Both held downloads run at once.
  ASSERT_TRUE(app_test::eventually([&] { return registry_.log().size() == 2; })) << daemon_->err();
  auto slow2 = fetch("slow", "2.0");
  EXPECT_EQ(fetch("fast", "1.0").get(), "ok");
  EXPECT_EQ(listed_status("fast"), "running");
  // The second of the held package has not begun: it waits for the first.
  EXPECT_THAT(registry_.requests(), ::testing::Not(::testing::Contains("GET " + artifact_path_of("slow", "2.0"))));
  const std::optional<Reply> oversized =
      call("pkgmgr.fetch_install", {{"name", std::string(4096, 'n')}, {"version", "1.0"}, {"arch", K_ARCH}});
  EXPECT_EQ(oversized ? oversized->field("error") : "no reply",
            "fetch_install: name, channel, version and arch must be at most 255 bytes");

  registry_.release({artifact_path_of("slow", "1.0"), artifact_path_of("lazy", "1.0")});
  EXPECT_EQ(slow1.get(), "ok");
  EXPECT_EQ(lazy.get(), "ok");
  EXPECT_EQ(slow2.get(), "ok");
  EXPECT_EQ(listed("slow").at("version").as_string(""), "2.0");
  EXPECT_EQ(listed_status("lazy"), "running");
  EXPECT_EQ(registry_.requests().size(), 4u) << "the oversized name reached the registry";
}

// A daemon killed while its curl downloads an artifact that trickles in:
// the curl ends with it, and the next daemon has emptied the downloads
// directory by the time it answers.
TEST_F(DaemonRegistry, AKilledDaemonsDownloadEndsWithIt) {
  serve_artifact("good", "web", "1.0", "main", FixtureRoute{.mode = "slow", .chunk = 1, .interval = 0.5});
  configure();
  start_daemon();
  const std::string downloads = K_DAEMON_APP_DIR + "/downloads";
  std::thread fetch([&] { call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}}, "", 5s); });
  const std::string url = artifact_path_of("web", "1.0");
  const bool downloading = app_test::eventually([&] {
    return registry_test::command_running(url) &&
           !run_shell("ls -A " + shell_word(downloads) + " | grep '[.]tmp$'", true).output.empty();
  });
  daemon_->signal(SIGKILL);
  fetch.join();
  ASSERT_TRUE(downloading) << "no download began";
  const bool ended = app_test::eventually([&] { return !registry_test::command_running(url); });
  // It would hold the daemon's standard error open, and so the wait for its end.
  for (const pid_t curl : registry_test::commands_running(url)) ::kill(curl, SIGKILL);
  EXPECT_TRUE(ended) << "the curl runs on";
  ASSERT_EQ(daemon_->wait_exit(), 128 + SIGKILL);

  start_daemon();
  EXPECT_EQ(run_shell("ls -A " + shell_word(downloads), true).output, "");
  EXPECT_TRUE(listed("web").is_null());
}

TEST_F(DaemonRegistry, ItsNetworkMapShowsTheRegistryModuleWithItsTopic) {
  configure();
  start_daemon();
  std::map<std::string, std::string> topics;
  app_test::eventually([&] { return !(topics = module_topics(probe_, K_DAEMON_NODE, "registry")).empty(); });
  EXPECT_EQ(topics, (std::map<std::string, std::string>{
                        {"pkgmgr.fetch_install",
                         "Downloads a package's manifest+artifact from the configured dovraserver registry, then "
                         "installs it - the one thing PackageManagerService's own topics deliberately don't do (they "
                         "only ever touch already-local files)"}}));
}

TEST_F(DaemonRegistry, CurlUpdatesAPackageAndListsTheRegistry) {
  configure();
  serve_artifact("good", "web", "1.0");
  serve_artifact("good", "web", "2.0");
  registry_.set("/api/packages", {.body = R"([{"name":"web"}])"});
  start_daemon();
  ASSERT_EQ(reply_status(call("pkgmgr.fetch_install", {{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}})), "ok");

  EXPECT_EQ(curl("-X POST -d '{\"version\":\"2.0\",\"arch\":\"x86_64-linux\"}' "
                 "http://127.0.0.1:7080/api/packages/web/update"),
            "{\"ok\":true}\n200");
  EXPECT_EQ(ended_update_status(), "{\"error\":\"\",\"phase\":\"done\",\"target_version\":\"2.0\"}\n200");
  EXPECT_EQ(listed("web").at("version").as_string(""), "2.0");
  EXPECT_EQ(listed_status("web"), "running");

  EXPECT_EQ(curl("http://127.0.0.1:7080/api/registry/packages"), "[{\"name\":\"web\"}]\n200");
  registry_.stop();
  const std::string down = curl("http://127.0.0.1:7080/api/registry/packages");
  EXPECT_THAT(down, ::testing::StartsWith("{\"error\":\"couldn't reach the registry: Failed to connect to 127.0.0.1"));
  EXPECT_THAT(down, ::testing::EndsWith("\n502"));
}

// A registry that answers the artifact with a redirect has answered: the
// update tells where it points and logs it, and nothing of the redirect's
// page is installed.
TEST_F(DaemonRegistry, AnUpdateFromARedirectingRegistryIsToldAndLogged) {
  configure();
  registry_.set(artifact_path_of("web", "2.0"), {.status = 302, .body = "<html>Moved</html>",
                                                 .headers = {{"Location", "https://127.0.0.1/artifact"}}});
  start_daemon();
  EXPECT_EQ(curl("-X POST -d '{\"version\":\"2.0\",\"arch\":\"x86_64-linux\"}' "
                 "http://127.0.0.1:7080/api/packages/web/update"),
            "{\"ok\":true}\n200");
  const std::string told =
      "download failed: " + artifact_url("web", "2.0") + ": the registry answered 302: moved to https://127.0.0.1/artifact";
  EXPECT_EQ(ended_update_status(), "{\"error\":\"" + told + "\",\"phase\":\"error\",\"target_version\":\"2.0\"}\n200");
  ASSERT_TRUE(app_test::file_gets(K_LOG_PATH, told));
  EXPECT_EQ(log_lines("download failed"), std::vector<std::string>{"WARNING " + told});
  EXPECT_TRUE(listed("web").is_null());
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "2.0")));
}

// The shell blocks of the README's "Making a package" section, in order.
std::vector<std::string> making_a_package_blocks() {
  const char* source = std::getenv("VM_SOURCE_DIR");
  const std::string readme = read_file(std::string(source != nullptr ? source : ".") + "/README.md");
  const std::size_t start = readme.find("\n## Making a package\n");
  const std::size_t end = readme.find("\n## ", start + 1);
  const std::string section = start == std::string::npos ? "" : readme.substr(start, end - start);
  std::vector<std::string> blocks;
  for (std::size_t at = section.find("```sh\n"); at != std::string::npos; at = section.find("```sh\n", at)) {
    const std::size_t body = at + 6;
    const std::size_t close = section.find("```", body);
    if (close == std::string::npos) break;
    blocks.push_back(section.substr(body, close - body));
    at = close + 3;
  }
  return blocks;
}

// A newcomer's first package, as the README's "Making a package" section
// has it: made from a program by its first block, served by the tests'
// registry stand-in on a folder of artifacts, and installed from there by
// the second block's commands, run one by one in the same folder.
TEST_F(DaemonRegistry, TheReadmesFirstPackageIsServedFromAFolderAndInstalled) {
  const std::vector<std::string> blocks = making_a_package_blocks();
  ASSERT_EQ(blocks.size(), 2u);
  const std::string work = dir_ + "/newcomer";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(work) + " && ln -s " +
                        shell_word(std::string(std::getenv("VM_SOURCE_DIR")) + "/tests") + " " +
                        shell_word(work + "/tests"))
                  .ok());
  // Its output would hold the daemon's, which the fixture reads to its end.
  write_file(work + "/web-server", "#!/bin/sh\nexec sleep 600 </dev/null >/dev/null 2>&1\n");
  ASSERT_TRUE(run_shell("chmod +x " + shell_word(work + "/web-server")).ok());
  const velmarch::ShellResult made = run_shell("cd " + shell_word(work) + " && set -e\n" + blocks[0], true);
  ASSERT_TRUE(made.ok()) << made.output;
  start_daemon();

  std::unique_ptr<test_support::TestProcess> registry;
  std::vector<std::string> replies;
  for (const std::string& line : app_test::split_lines(blocks[1])) {
    if (line.empty() || line[0] == '#') continue;
    if (line.find("registry_fixture.py") == std::string::npos) {
      replies.push_back(run_shell("cd " + shell_word(work) + " && " + line, true).output);
      continue;
    }
    ASSERT_EQ(line.substr(line.size() - 2), " &") << line;
    registry = std::make_unique<test_support::TestProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "cd " + shell_word(work) + " && exec " + line.substr(0, line.size() - 2)},
        test_support::ProcessOptions{.error = test_support::ErrorStream::kWithOutput});
    ASSERT_TRUE(registry->out_gets("port 8800")) << registry->out();
  }
  ASSERT_TRUE(registry) << blocks[1];
  EXPECT_EQ(replies, (std::vector<std::string>{"", "{\"ok\":true}", "{\"ok\":true}"})) << registry->out();
  EXPECT_EQ(ended_update_status(), "{\"error\":\"\",\"phase\":\"done\",\"target_version\":\"1.2.0\"}\n200");
  EXPECT_EQ(listed("web").at("version").as_string(""), "1.2.0");
  EXPECT_EQ(listed_status("web"), "running");
  // What the Registry view reads.
  EXPECT_EQ(curl("http://127.0.0.1:7080/api/registry/packages"), "{\"packages\": [\"web\"]}\n200");
  EXPECT_EQ(curl("http://127.0.0.1:7080/api/registry/packages/web/main"),
            "{\"versions\": [{\"version\": \"1.2.0\", \"arch\": \"x86_64-linux\", \"description\": "
            "\"The web front end\"}]}\n200");
  EXPECT_EQ(curl("http://127.0.0.1:7080/api/registry/packages/api/main"),
            "{\"error\":\"the registry answered 404: no such package\"}\n404");
}

TEST_F(DaemonRegistry, AStopEndsTheDaemonWhileAnUpdateWaitsOnASilentRegistry) {
  ::setenv(rurarezivud::RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  configure();
  registry_.set(artifact_path_of("web", "2.0"), {.body = "x", .mode = "stall", .length = 1000});
  start_daemon();
  EXPECT_EQ(curl("-X POST -d '{\"version\":\"2.0\",\"arch\":\"x86_64-linux\"}' "
                 "http://127.0.0.1:7080/api/packages/web/update"),
            "{\"ok\":true}\n200");
  ASSERT_TRUE(app_test::eventually([&] { return registry_.log().size() == 1; }));
  EXPECT_EQ(curl("http://127.0.0.1:7080/api/packages/web/update-status"),
            "{\"error\":\"\",\"phase\":\"downloading\",\"target_version\":\"2.0\"}\n200");
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 128 + SIGTERM) << "the daemon did not end";
}

// A stop while an update's install.sh runs for ever, and ignores SIGTERM
// with the program it waits for: the daemon ends, the script and that
// program with it, and the next daemon finds the update not installed and
// nothing of it in the store.
TEST_F(DaemonRegistry, AStopEndsTheDaemonWhileAnInstallScriptNeverEnds) {
  configure();
  for (const std::string kind : {"holdinstall", "stubborninstall"}) {
    SCOPED_TRACE(kind);
    serve_artifact(kind, "web", "2.0");
    start_daemon();
    EXPECT_EQ(curl("-X POST -d '{\"version\":\"2.0\",\"arch\":\"x86_64-linux\"}' "
                   "http://127.0.0.1:7080/api/packages/web/update"),
              "{\"ok\":true}\n200");
    const std::string noted = record_ + "/web.install.sh";
    ASSERT_TRUE(app_test::eventually([&] { return package_test::exists(noted + ".wait"); }));
    EXPECT_EQ(stop_daemon(), 128 + SIGTERM) << "the daemon did not end";
    for (const char* suffix : {".pid", ".child"}) {
      const pid_t pid = static_cast<pid_t>(std::atol(read_file(noted + suffix).c_str()));
      ASSERT_GT(pid, 0) << suffix;
      const bool ended = app_test::eventually([&] { return !package_test::alive(pid); });
      if (!ended) ::kill(pid, SIGKILL);
      EXPECT_TRUE(ended) << suffix << " runs on";
    }
    start_daemon();
    EXPECT_TRUE(listed("web").is_null());
    EXPECT_EQ(store_contents(), std::vector<std::string>{});
    EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
    run_shell("rm -f " + shell_word(noted) + ".*");
  }
}

// A registry that keeps a bootstrap download waiting, or trickles it at two
// bytes a second, does not keep the web server from answering: after the
// wait (a second here, half a minute by default) the list goes on beside
// it, and still installs what the registry hands over later.
TEST_F(DaemonRegistry, ASlowRegistryAtStartDoesNotKeepTheWebServerFromAnswering) {
  // Only the wait can let the start go on: curl would wait an hour.
  ::setenv(rurarezivud::RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  ::setenv(RurarEzivudApp::K_BOOTSTRAP_WAIT_ENV, "1", 1);
  struct Case {
    const char* what;
    FixtureRoute route;
    bool handed_over;  // the fixture releases the artifact once the web server answers
  };
  const Case cases[] = {
      {"held", {.mode = "held"}, true},
      {"trickling", {.mode = "slow", .chunk = 2, .interval = 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.reset();
    ::unlink(K_LOG_PATH.c_str());
    serve_artifact("good", "web", "1.0", "main", c.route);
    configure(R"([{"name":"web","version":"1.0","arch":"x86_64-linux"}])");
    start_daemon({}, false);
    std::string answer;
    ASSERT_TRUE(app_test::eventually([&] {
      answer = curl("http://127.0.0.1:7080/api/packages");
      return answer == "{\"body\":[],\"ok\":true}\n200";
    })) << answer << daemon_->err();
    // The download was still going on when the web server answered.
    const std::vector<test_support::LoggedRequest> log = registry_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_LT(log[0].finished, 0) << "the download ended before the web server answered";
    EXPECT_EQ(log_lines("bootstrap"),
              (std::vector<std::string>{"INFO bootstrap: installing web 1.0 (x86_64-linux)",
                                        "INFO bootstrap: still installing after 1 s - the web server starts now and "
                                        "the rest of the list goes on meanwhile"}));
    if (c.handed_over) {
      registry_.release({artifact_path_of("web", "1.0")});
      EXPECT_TRUE(app_test::eventually([&] { return listed_status("web") == "running"; }));
    }
    // A stop now ends the list where it stands.
    EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
    EXPECT_FALSE(registry_test::command_running(artifact_path_of("web", "1.0")));
    if (!c.handed_over) {
      EXPECT_EQ(log_lines("bootstrap: stopping"),
                std::vector<std::string>{"INFO bootstrap: stopping - the rest of the list is skipped"});
    }
    end_package_processes();
    ASSERT_TRUE(run_shell("rm -rf " + shell_word(K_DAEMON_APP_DIR + "/store")).ok());
  }
  ::unsetenv(RurarEzivudApp::K_BOOTSTRAP_WAIT_ENV);
}

// A stop during the bootstrap list ends its download and skips the rest,
// however long the registry would keep it waiting.
TEST_F(DaemonRegistry, AStopDuringTheBootstrapListEndsItAtOnce) {
  ::setenv(rurarezivud::RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  // The stop comes while the start still waits for the list.
  ::setenv(RurarEzivudApp::K_BOOTSTRAP_WAIT_ENV, "3600", 1);
  std::string list = "[";
  for (const std::string name : {"one", "two", "three"}) {
    registry_.set(artifact_path_of(name, "1.0"), {.body = "x", .mode = "hang"});
    list += std::string(list.size() > 1 ? "," : "") + R"({"name":")" + name +
            R"(","version":"1.0","arch":"x86_64-linux"})";
  }
  configure(list + "]");
  start_daemon({}, false);
  ASSERT_TRUE(app_test::eventually([&] { return registry_.log().size() == 1; }));
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 128 + SIGTERM) << "the daemon did not end";
  EXPECT_FALSE(registry_test::command_running(artifact_path_of("one", "1.0")));
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("one", "1.0")));
  EXPECT_EQ(log_lines("bootstrap"), (std::vector<std::string>{"INFO bootstrap: installing one 1.0 (x86_64-linux)",
                                                              "INFO bootstrap: stopping - the rest of the list is skipped"}));
}

// With an advertise address the running daemon announces itself under its
// client name at once and then every interval, and a stop does not wait out
// the interval.
TEST_F(DaemonRegistry, ItSendsHeartbeatsUnderItsClientName) {
  registry_.set("/api/clients/heartbeat", {.body = "{}"});
  configure("", {{"advertise_addr", Value("http://192.0.2.7:7080")},
                 {"client_name", Value("shop \"north\" 2")},
                 {"heartbeat_interval_seconds", Value(1)}});
  start_daemon();
  std::vector<test_support::LoggedRequest> beats;
  ASSERT_TRUE(app_test::eventually([&] {
    beats.clear();
    for (test_support::LoggedRequest& r : registry_.log()) {
      if (r.path == "/api/clients/heartbeat") beats.push_back(std::move(r));
    }
    return beats.size() >= 2;
  }));
  for (const test_support::LoggedRequest& beat : beats) {
    EXPECT_EQ(beat.method, "POST");
    EXPECT_EQ(beat.header("Content-Type"), "application/json");
    EXPECT_EQ(beat.body, R"({"name":"shop \"north\" 2","address":"http://192.0.2.7:7080"})");
  }
  EXPECT_GE(beats[1].received - beats[0].received, 0.95);
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
}

}  // namespace
}  // namespace daemon_test
