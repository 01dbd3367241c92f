// The daemon's own routes on a real web server: its status, its settings
// read in table order and changed into config.json (a new registry_url
// reaching the next registry request), and the check and update of its
// build against the registry stand-in with real artifacts, the restart asked
// for only once the reply is out.
#include "RurarEzivudApp/web/self_routes.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "framework/json/json_value.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/web/json_helpers.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/RurarEzivudApp/web/rest_routes_fixture.h"

namespace {

using registry_test::eventually;
using rest_test::SettingsStore;
using test_support::FixtureBuild;
using test_support::RawReply;
using test_support::read_file;
using test_support::write_file;
using velmarch::json::Value;

class SelfRoutesTest : public rest_test::RestRoutesTest {
 protected:
  void SetUp() override {
    RestRoutesTest::SetUp();
    ASSERT_TRUE(velmarch::run_shell("mkdir -p " + velmarch::shell_word(dir_ + "/bin")).ok());
    executable_ = dir_ + "/bin/rurarezivud";
    write_file(executable_, "old build\n");
    new_build_ = dir_ + "/new-build";
    write_file(new_build_, K_NEW_BUILD);
  }

  // Serves a good artifact of the new build as `version` for this platform.
  void serve_build(const std::string& version, test_support::FixtureRoute route = {}) {
    const std::string out = dir_ + "/self-" + version + ".tar.gz";
    ASSERT_TRUE(test_support::make_self_update_artifact(out, "good", new_build_));
    fixture_.serve_artifact_file("rurarezivud", "main", version, arch_, out, route);
  }

  std::string artifact_url(const std::string& version) const {
    return fixture_.url() + test_support::RegistryFixture::artifact_path("rurarezivud", "main", version, arch_);
  }

  std::string change(const std::string& name, const std::string& value) {
    const RawReply reply = request("POST", "/api/self/config",
                                   Value(Value::Object{{"name", name}, {"value", value}}).dump());
    return std::to_string(reply.status) + " " + reply.body;
  }

  // A build that answers --version as this program does.
  static constexpr const char* K_NEW_BUILD = "#!/bin/sh\necho rurarezivud 1.5.0\n";

  const std::string arch_ = rurarezivud::detect_platform_arch();
  test_support::RegistryFixture fixture_;
  std::string executable_;
  std::string new_build_;
};

TEST_F(SelfRoutesTest, StatusNamesThisBuildAndTheCurrentSettings) {
  const std::size_t dash = arch_.rfind('-');
  ASSERT_NE(dash, std::string::npos);
  const auto expected = [&](const std::string& name, const std::string& url, long long uptime) {
    return Value(Value::Object{{"arch", arch_},
                               {"config_name", name},
                               {"cpu", arch_.substr(0, dash)},
                               {"os", arch_.substr(dash + 1)},
                               {"registry_url", url},
                               {"uptime_seconds", static_cast<double>(uptime)},
                               {"version", "0.0.0"}})
        .dump();
  };
  // The uptime is taken between the clock readings before the request and
  // after its reply, in whole seconds since the routes were made.
  const auto seconds_since_start = [&](std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(t - start_time_).count());
  };
  long long not_before = 0;
  long long not_after = 0;
  const auto status = [&] {
    not_before = seconds_since_start(std::chrono::steady_clock::now());
    RawReply got = request("GET", "/api/self");
    not_after = seconds_since_start(std::chrono::steady_clock::now());
    return got;
  };
  const auto uptime_of = [](const RawReply& r) {
    return static_cast<long long>(Value::parse(r.body).at("uptime_seconds").as_double(-1));
  };
  RawReply reply = status();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["Content-Type"], "application/json");
  const long long uptime = uptime_of(reply);
  EXPECT_GE(uptime, not_before);
  EXPECT_LE(uptime, not_after);
  EXPECT_EQ(reply.body, expected("rurarezivud", VM_REGISTRY_URL, uptime));

  // Settings are read at each request; the uptime counts whole seconds.
  ASSERT_EQ(change("client_name", "site-7"), "200 {\"ok\":true}");
  ASSERT_EQ(change("registry_url", "http://127.0.0.1:1/reg"), "200 {\"ok\":true}");
  long long later = uptime;
  EXPECT_TRUE(eventually([&] {
    reply = status();
    later = uptime_of(reply);
    // Any later count: one stall over a second may skip a value.
    return later > uptime;
  }));
  EXPECT_GE(later, not_before);
  EXPECT_LE(later, not_after);
  EXPECT_EQ(reply.body, expected("site-7", "http://127.0.0.1:1/reg", later));
}

// The record a watchdog left of a build that did not come up.
TEST_F(SelfRoutesTest, UpdateStatusTellsTheLastFailedUpdate) {
  RawReply reply = request("GET", "/api/self/update-status");
  EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, R"(200 {"failure":""})");
  const std::string failure = "self-update 0.0.0 -> 2.0.0 failed: the new build ended before its web server "
                              "listened; the previous build is back";
  write_file(executable_ + ".update-failed", failure);
  reply = request("GET", "/api/self/update-status");
  EXPECT_EQ(std::to_string(reply.status) + " " + reply.body,
            "200 " + Value(Value::Object{{"failure", failure}}).dump());
}

TEST_F(SelfRoutesTest, SettingsAreListedInTableOrder) {
  ASSERT_TRUE(settings_->set_field("web_port", "8088").ok);
  const RawReply reply = request("GET", "/api/self/config");
  ASSERT_EQ(reply.status, 200);
  const Value fields = Value::parse(reply.body).at("fields");
  std::vector<std::string> names;
  for (const Value& field : fields.as_array()) names.push_back(field.at("name").as_string(""));
  EXPECT_EQ(names, (std::vector<std::string>{"app_name", "app_description", "app_dir", "bus_multicast_group",
                                             "bus_multicast_port", "shared_bus_address", "log_dir", "log_min_level",
                                             "registry_url", "bootstrap_package_list_path", "web_addr", "web_port",
                                             "self_update_package_name", "advertise_addr", "client_name",
                                             "heartbeat_interval_seconds", "tunnel_addr", "vnc_local_port"}));
  const Value web_port = fields.as_array().at(11);
  EXPECT_EQ(web_port.at("current_value").as_string(""), "8088");
  EXPECT_EQ(web_port.at("default_value").as_string(""), "7080");
  EXPECT_EQ(web_port.at("type_name").as_string(""), "int");
  EXPECT_FALSE(web_port.at("is_default").as_bool(true));
  // Each field in the form of a managed application's settings route.
  std::vector<velmarch::config::ConfigFieldInfo> described;
  settings_->snapshot().for_each(
      [&](const velmarch::config::ConfigField& f) { described.push_back(velmarch::config::describe_config_field(f)); });
  EXPECT_EQ(reply.body, Value(Value::Object{{"fields", rurarezivud::json_helpers::config_fields(described)}}).dump());
  EXPECT_EQ(fields.as_array().at(0).at("is_default").as_bool(false), true);
}

TEST_F(SelfRoutesTest, AChangeIsStoredInConfigJsonOrRefusedWithTheReason) {
  SettingsStore scratch(rurarezivud::config::K_ALL_FIELDS, codec_, "");
  const std::string not_an_int = scratch.set_field("web_port", "abc").error;
  const std::string empty_int = scratch.set_field("web_port", "").error;
  ASSERT_FALSE(not_an_int.empty());
  ASSERT_FALSE(empty_int.empty());
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"", R"(400 {"error":"\"name\" is required"})"},
      {R"({"value":"x"})", R"(400 {"error":"\"name\" is required"})"},
      {R"({"name":7,"value":"x"})", R"(400 {"error":"\"name\" is required"})"},
      {R"({"name":"nope","value":"x"})", R"(400 {"error":"unknown config field: nope"})"},
      {R"({"name":"web_port","value":"abc"})", "400 {\"error\":\"" + not_an_int + "\"}"},
      {R"({"name":"web_port","value":8081})", "400 {\"error\":\"" + empty_int + "\"}"},
      {R"({"name":"web_port","value":"65536"})", R"(400 {"error":"web_port: out of range 1-65535: 65536"})"},
      {R"({"name":"web_port","value":"99999"})", R"(400 {"error":"web_port: out of range 1-65535: 99999"})"},
      {R"({"name":"web_port","value":"-1"})", R"(400 {"error":"web_port: out of range 1-65535: -1"})"},
      {R"({"name":"vnc_local_port","value":"0"})", R"(400 {"error":"vnc_local_port: out of range 1-65535: 0"})"},
      {R"({"name":"tunnel_addr","value":"t.example:65536"})",
       R"(400 {"error":"tunnel_addr: out of range 1-65535: t.example:65536"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const RawReply reply = request("POST", "/api/self/config", c.body);
    EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, c.reply);
  }
  EXPECT_EQ(settings_->as_int(rurarezivud::config::K_WEB_PORT), 7080);
  EXPECT_EQ(settings_->as_int(rurarezivud::config::K_VNC_LOCAL_PORT), 5900);
  EXPECT_EQ(settings_->as_str(rurarezivud::config::K_TUNNEL_ADDR), "");
  EXPECT_EQ(read_file(settings_path()).find("65536"), std::string::npos);

  EXPECT_EQ(change("web_port", "8081"), "200 {\"ok\":true}");
  EXPECT_EQ(change("advertise_addr", ""), "200 {\"ok\":true}");
  EXPECT_EQ(settings_->as_int(rurarezivud::config::K_WEB_PORT), 8081);
  // A new store on the same file reads the change back.
  SettingsStore reread(rurarezivud::config::K_ALL_FIELDS, codec_, settings_path());
  EXPECT_EQ(reread.as_int(rurarezivud::config::K_WEB_PORT), 8081);
  EXPECT_NE(read_file(settings_path()).find("8081"), std::string::npos);
}

TEST_F(SelfRoutesTest, ANewRegistryUrlTakesEffectOnTheNextRegistryRequest) {
  test_support::RegistryFixture second;
  registry_->set_base_url(fixture_.url());
  fixture_.set("/api/packages", {.body = "[\"first\"]"});
  second.set("/api/packages", {.body = "[\"second\"]"});
  second.serve_versions("rurarezivud", "main", {{"4.0.0", arch_}});
  EXPECT_EQ(request("GET", "/api/registry/packages").body, "[\"first\"]");

  ASSERT_EQ(change("registry_url", second.url()), "200 {\"ok\":true}");
  EXPECT_EQ(registry_->base_url(), second.url());
  EXPECT_EQ(request("GET", "/api/registry/packages").body, "[\"second\"]");
  EXPECT_EQ(Value::parse(request("POST", "/api/self/check-update").body).at("latest_version").as_string(""),
            "4.0.0");
  EXPECT_EQ(fixture_.requests(), std::vector<std::string>{"GET /api/packages"});
  EXPECT_EQ(second.requests(), (std::vector<std::string>{"GET /api/packages", "GET /api/packages/rurarezivud/main"}));
  SettingsStore reread(rurarezivud::config::K_ALL_FIELDS, codec_, settings_path());
  EXPECT_EQ(reread.as_str(rurarezivud::config::K_REGISTRY_URL), second.url());
}

TEST_F(SelfRoutesTest, CheckUpdateAlwaysAnswers200) {
  // The registry client points at a closed port.
  RawReply reply = request("POST", "/api/self/check-update");
  EXPECT_EQ(reply.status, 200);
  const Value down = Value::parse(reply.body);
  EXPECT_EQ(down.at("available").as_bool(true), false);
  EXPECT_EQ(down.at("latest_version").as_string("-"), "");
  EXPECT_EQ(down.at("current_version").as_string(""), "0.0.0");
  EXPECT_THAT(down.at("error").as_string(""),
              ::testing::StartsWith("couldn't reach registry at http://127.0.0.1:9, so there was no check for updates: "
                                    "Failed to connect to 127.0.0.1 port 9"));

  registry_->set_base_url(fixture_.url());
  fixture_.serve_versions("rurarezivud", "main", {{"1.0.0", arch_}, {"1.2.0", arch_}, {"9.9.9", arch_ + "x"}});
  reply = request("POST", "/api/self/check-update");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"arch":")" + arch_ +
                            R"(","available":true,"current_version":"0.0.0","latest_version":"1.2.0"})");
}

TEST_F(SelfRoutesTest, UpdateInstallsTheGivenOrNewestBuildAndAsksForTheRestartAfterTheReply) {
  registry_->set_base_url(fixture_.url());
  struct Case {
    const char* name;
    std::vector<FixtureBuild> builds;
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"nothing for this platform", {{"1.0.0", arch_ + "x"}}, "",
       "400 {\"error\":\"no build for arch \\\"" + arch_ + "\\\" found in registry\"}"},
      {"nothing newer", {{"0.0.0", arch_}, {"0.0.0-dev.3", arch_}}, "{}", R"(400 {"error":"no update available"})"},
      {"a build the registry lacks", {}, R"({"version":"7.0.0"})",
       "500 {\"error\":\"download failed: " + artifact_url("7.0.0") + ": the registry answered 404: not found\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.serve_versions("rurarezivud", "main", c.builds);
    const RawReply reply = request("POST", "/api/self/update", c.body);
    EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, c.reply);
    EXPECT_EQ(read_file(executable_), "old build\n");
  }
  EXPECT_TRUE(reboots().empty());

  // The newest build when no version is given; the restart waits for the reply.
  fixture_.serve_versions("rurarezivud", "main", {{"1.5.0", arch_}, {"1.4.0", arch_}});
  serve_build("1.5.0");
  hold_reboots(true);
  RawReply reply = request("POST", "/api/self/update");
  EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, R"(200 {"ok":true})");
  EXPECT_EQ(read_file(executable_), K_NEW_BUILD);
  ASSERT_TRUE(eventually([&] { return reboots().size() == 1; }));
  EXPECT_EQ(reboots(), std::vector<std::string>{"self-update 0.0.0 -> 1.5.0"});
  // The reply came while the restart request was held, not after it gave up.
  EXPECT_FALSE(reboot_waited_out());
  hold_reboots(false);

  // A given version is installed as it is, older or not.
  write_file(executable_, "old build\n");
  serve_build("0.0.1");
  fixture_.clear_log();
  reply = request("POST", "/api/self/update", R"({"version":"0.0.1"})");
  EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, R"(200 {"ok":true})");
  EXPECT_EQ(fixture_.requests(),
            std::vector<std::string>{"GET " +
                                     test_support::RegistryFixture::artifact_path("rurarezivud", "main", "0.0.1", arch_)});
  ASSERT_TRUE(eventually([&] { return reboots().size() == 2; }));
  EXPECT_EQ(reboots().back(), "self-update 0.0.0 -> 0.0.1");
  EXPECT_EQ(read_file(executable_), K_NEW_BUILD);
}

TEST_F(SelfRoutesTest, ASecondUpdateWhileOneRunsIs500) {
  registry_->set_base_url(fixture_.url());
  serve_build("2.0.0", {.mode = "stall", .length = 100000});
  RawReply first;
  std::thread running([&] { first = request("POST", "/api/self/update", R"({"version":"2.0.0"})"); });
  ASSERT_TRUE(eventually([&] { return fixture_.log().size() == 1; }));
  const RawReply second = request("POST", "/api/self/update", R"({"version":"2.0.0"})");
  EXPECT_EQ(std::to_string(second.status) + " " + second.body, R"(500 {"error":"self-update already in progress"})");
  fixture_.stop();
  running.join();
  // The reply the registry had begun ended with it.
  EXPECT_THAT(std::to_string(first.status) + " " + first.body,
              ::testing::StartsWith("500 {\"error\":\"download failed: " + artifact_url("2.0.0") +
                                    ": the registry's reply "));
  EXPECT_EQ(read_file(executable_), "old build\n");
  EXPECT_TRUE(reboots().empty());
}

}  // namespace
