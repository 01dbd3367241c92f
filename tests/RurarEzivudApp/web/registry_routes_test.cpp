// The update, update-status and registry routes on a real web server, with
// a real package manager, the registry stand-in and curl: exact replies,
// updates followed to their end, listings passed through byte for byte, and
// the 502 of a registry that cannot be reached, and a listing's curl ended
// when its client goes away.
#include "RurarEzivudApp/web/registry_routes.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/json/json_value.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/RurarEzivudApp/web/rest_routes_fixture.h"

namespace {

using registry_test::artifact_path_of;
using registry_test::eventually;
using registry_test::K_ARCH;
using test_support::FixtureRoute;
using test_support::RawReply;
using test_support::run_capture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmarch::json::Value;

class RegistryRoutesTest : public rest_test::RestRoutesTest {
 protected:
  void SetUp() override {
    RestRoutesTest::SetUp();
    registry_->set_base_url(fixture_.url());
  }

  std::string serve_artifact(const std::string& kind, const std::string& name, const std::string& version) {
    FixtureRoute route;
    route.body_file = artifact(kind, name, version);
    fixture_.set(artifact_path_of(name, version), route);
    return route.body_file;
  }

  // The update-status body once the update of `name` to `version` has ended.
  std::string ended(const std::string& name, const std::string& version) {
    std::string body;
    eventually([&] {
      body = request("GET", "/api/packages/" + name + "/update-status").body;
      const Value status = Value::parse(body);
      const std::string phase = status.at("phase").as_string("");
      return status.at("target_version").as_string("") == version && (phase == "done" || phase == "error");
    });
    return body;
  }

  test_support::RegistryFixture fixture_;
};

TEST_F(RegistryRoutesTest, UpdateNeedsAVersionAndAnArchAsTexts) {
  const std::vector<std::string> bodies = {
      "", "{}", R"({"version":"2.0"})", R"({"arch":"x86_64-linux"})", R"({"version":2,"arch":"x86_64-linux"})",
      R"({"version":"2.0","arch":""})", "not json", R"(["2.0","x86_64-linux"])"};
  for (const std::string& body : bodies) {
    RawReply reply = request("POST", "/api/packages/web/update", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"\"version\" and \"arch\" are required"})") << body;
  }
  RawReply status = request("GET", "/api/packages/web/update-status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"phase":""})");
  EXPECT_THAT(fixture_.requests(), IsEmpty());
}

TEST_F(RegistryRoutesTest, PartsLongerThan255BytesAreRefusedAndNothingIsStored) {
  const std::string at_limit(255, 'v');
  const std::string over(256, 'v');
  const std::string refused = R"({"error":"name, channel, version and arch must be at most 255 bytes"})";
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {over, R"({"version":"2.0","arch":"x86_64-linux"})"},
      {"web", R"({"version":")" + over + R"(","arch":"x86_64-linux"})"},
      {"web", R"({"version":"2.0","arch":")" + over + R"("})"},
      {"web", R"({"version":"2.0","arch":"x86_64-linux","channel":")" + over + R"("})"},
  };
  for (const Case& c : cases) {
    RawReply reply = request("POST", "/api/packages/" + c.name + "/update", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, refused) << c.body;
    EXPECT_EQ(request("GET", "/api/packages/" + c.name + "/update-status").body, R"({"phase":""})");
  }
  EXPECT_THAT(fixture_.requests(), IsEmpty());
  RawReply accepted =
      request("POST", "/api/packages/" + at_limit + "/update", R"({"version":"2.0","arch":"x86_64-linux"})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_NE(request("GET", "/api/packages/" + at_limit + "/update-status").body, R"({"phase":""})");
}

// A name that registry.json could not give back byte for byte is refused
// before anything is fetched or stored.
TEST_F(RegistryRoutesTest, ANameThatIsNotValidUtf8IsRefused) {
  const std::string refused = R"({"error":"install: name, version and arch must be valid UTF-8"})";
  for (const std::string name : {"%FF%FE", "web%C3", "%ED%A0%80"}) {
    RawReply reply = request("POST", "/api/packages/" + name + "/update", R"({"version":"2.0","arch":"x86_64-linux"})");
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(reply.body, refused) << name;
    EXPECT_EQ(request("GET", "/api/packages/" + name + "/update-status").body, R"({"phase":""})") << name;
  }
  EXPECT_THAT(fixture_.requests(), IsEmpty());
  EXPECT_EQ(request("GET", "/api/packages").body, R"({"body":[],"ok":true})");
}

TEST_F(RegistryRoutesTest, AnUpdateIsAnsweredAtOnceAndFollowedToDone) {
  ASSERT_TRUE(install("good", "web", "1.0").ok);
  serve_artifact("good", "web", "2.0");
  RawReply started = request("POST", "/api/packages/web/update", R"({"version":"2.0","arch":"x86_64-linux"})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.headers["Content-Type"], "application/json");
  EXPECT_EQ(started.body, R"({"ok":true})");
  EXPECT_EQ(ended("web", "2.0"), R"({"error":"","phase":"done","target_version":"2.0"})");
  EXPECT_EQ(status_of("web"), "running");
  EXPECT_EQ(Value::parse(request("GET", "/api/packages").body).at("body").as_array().at(0).at("version").as_string(""),
            "2.0");
  EXPECT_THAT(fixture_.requests(), ElementsAre("GET " + artifact_path_of("web", "2.0")));
}

TEST_F(RegistryRoutesTest, UpdateFailuresShowInTheStatus) {
  serve_artifact("noexec", "web", "3.0");
  struct Case {
    std::string body;
    std::string version;
    std::string status;
  };
  const std::vector<Case> cases = {
      // Not installed and not in the registry: accepted, then the download fails.
      {R"({"version":"2.0","arch":"x86_64-linux"})", "2.0",
       R"({"error":"download failed: )" + fixture_.url() + artifact_path_of("web", "2.0") +
           R"(: the registry answered 404: not found","phase":"error","target_version":"2.0"})"},
      {R"({"version":"3.0","arch":"x86_64-linux","channel":"main"})", "3.0",
       R"({"error":"start: manifest has no \"executable\" field","phase":"error","target_version":"3.0"})"},
      {R"({"version":"3/0","arch":"x86_64-linux"})", "3/0",
       R"({"error":"name, version and arch must not contain \"/\"","phase":"error","target_version":"3/0"})"},
  };
  for (const Case& c : cases) {
    RawReply started = request("POST", "/api/packages/web/update", c.body);
    EXPECT_EQ(started.body, R"({"ok":true})") << c.body;
    EXPECT_EQ(ended("web", c.version), c.status) << c.body;
  }
  // The version whose start failed stays installed.
  EXPECT_EQ(Value::parse(request("GET", "/api/packages").body).at("body").as_array().at(0).at("version").as_string(""),
            "3.0");
}

TEST_F(RegistryRoutesTest, ListingsPassTheRegistrysBodiesThroughUnchanged) {
  static const char K_BYTES[] = "\x00\xff not json {\"\n";
  const std::string binary(K_BYTES, sizeof(K_BYTES) - 1);
  fixture_.set("/api/packages", {.body = binary});
  fixture_.set("/api/packages/web/channels", {.body = ""});
  fixture_.set("/api/packages/web/beta", {.body = R"({"versions":[{"version":"1.0","arch":"x86_64-linux"}]})"});

  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/registry/packages", binary},
      {"/api/registry/packages/web/channels", ""},
      {"/api/registry/packages/web/beta", R"({"versions":[{"version":"1.0","arch":"x86_64-linux"}]})"},
  };
  for (const Case& c : cases) {
    RawReply reply = request("GET", c.path);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.headers["Content-Type"], "application/json") << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
  EXPECT_THAT(fixture_.requests(), ElementsAre("GET /api/packages", "GET /api/packages/web/channels",
                                               "GET /api/packages/web/beta"));
  EXPECT_EQ(run_capture("curl -s " + url("/api/registry/packages/web/beta")),
            R"({"versions":[{"version":"1.0","arch":"x86_64-linux"}]})");
}

// A registry that answered an error is told with its status and text: its
// 404 passed on as 404, any other as 502; one that cannot be reached is 502.
TEST_F(RegistryRoutesTest, ARegistryErrorIsToldAndAnUnreachableRegistryIs502) {
  fixture_.set("/api/packages/web/main", {.status = 500, .body = "broken"});
  fixture_.set("/api/packages/nosuch/main", {.status = 404, .body = R"({"error": "no such package"})"});
  const std::string bad_gateway = R"({"error":"couldn't reach the registry: Failed to connect to 127.0.0.1 port )" +
                                  std::to_string(fixture_.port());
  RawReply failed = request("GET", "/api/registry/packages/web/main");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":"the registry answered 500: broken"})");
  RawReply missing = request("GET", "/api/registry/packages/nosuch/main");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"the registry answered 404: no such package"})");
  EXPECT_EQ(request("GET", "/api/registry/packages/web/channels").status, 404) << "404 from the registry";

  fixture_.stop();
  for (const std::string path :
       {"/api/registry/packages", "/api/registry/packages/web/channels", "/api/registry/packages/web/main"}) {
    RawReply reply = request("GET", path);
    EXPECT_EQ(reply.status, 502) << path;
    EXPECT_THAT(reply.body, ::testing::StartsWith(bad_gateway)) << path;
  }
}

// A redirect is the registry's answer: never passed on as a listing.
TEST_F(RegistryRoutesTest, ARegistryBehindARedirectIsToldWhereItPoints) {
  const std::string page = "<html><body>Moved Permanently</body></html>";
  fixture_.set("/api/packages", {.status = 301, .body = page, .headers = {{"Location", "https://127.0.0.1/api/packages"}}});
  fixture_.set("/api/packages/web/channels", {.status = 302, .body = page, .headers = {{"Location", "/api/packages/web/channels/"}}});
  fixture_.set("/api/packages/web/main", {.status = 307, .headers = {{"Location", "https://127.0.0.1/api/packages/web/main"}}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/registry/packages", R"({"error":"the registry answered 301: moved to https://127.0.0.1/api/packages"})"},
      {"/api/registry/packages/web/channels",
       R"({"error":"the registry answered 302: moved to )" + fixture_.url() + R"(/api/packages/web/channels/"})"},
      {"/api/registry/packages/web/main",
       R"({"error":"the registry answered 307: moved to https://127.0.0.1/api/packages/web/main"})"},
  };
  for (const auto& [path, told] : cases) {
    RawReply reply = request("GET", path);
    EXPECT_EQ(reply.status, 502) << path;
    EXPECT_EQ(reply.body, told) << path;
  }
  // Asked once each; nothing followed.
  EXPECT_THAT(fixture_.requests(), ElementsAre("GET /api/packages", "GET /api/packages/web/channels",
                                               "GET /api/packages/web/main"));
}

// The server decodes the captures, so the registry client must encode them
// again: each name is one segment of one request.
TEST_F(RegistryRoutesTest, CapturedTextsReachTheRegistryAsOneSegmentEach) {
  struct Case {
    std::string sent;
    std::string reaches;
  };
  const std::vector<Case> cases = {
      {"/api/registry/packages/%7Ba,b%7D/channels", "/api/packages/%7Ba,b%7D/channels"},
      {"/api/registry/packages/%5B1-3%5D/channels", "/api/packages/%5B1-3%5D/channels"},
      {"/api/registry/packages/web/%23x%3Fy%20z", "/api/packages/web/%23x%3Fy%20z"},
      {"/api/registry/packages/it's/main", "/api/packages/it's/main"},
  };
  for (const Case& c : cases) {
    fixture_.clear_log();
    fixture_.set(c.reaches, {.body = "ok"});
    RawReply reply = request("GET", c.sent);
    EXPECT_EQ(reply.body, "ok") << c.sent;
    EXPECT_THAT(fixture_.requests(), ElementsAre("GET " + c.reaches)) << c.sent;
  }
}

// A client that gives up on a listing takes its curl and its connection slot
// with it: on a server with one slot per address, the next request of that
// address is served instead of waiting behind the abandoned one.
TEST_F(RegistryRoutesTest, AListingWhoseClientHasGoneEndsItsCurlAndFreesItsSlot) {
  rurarezivud::WebServer::Limits limits;
  limits.max_connections_per_peer = 1;
  rurarezivud::WebServer narrow("127.0.0.1", 0, limits);
  routes_->register_routes(narrow);
  ASSERT_TRUE(narrow.start().ok());
  // Two bytes a second: above curl's stall guard, far from the body's end.
  const FixtureRoute trickle{.body = std::string(100000, 'x'), .mode = "slow", .chunk = 1, .interval = 0.5};
  // Well inside curl's own bound on a listing, so that only the client's
  // leaving can end it in time.
  const std::chrono::seconds patience(30);
  struct Case {
    std::string asked;
    std::string reaches;
  };
  const std::vector<Case> cases = {
      {"/api/registry/packages", "/api/packages"},
      {"/api/registry/packages/web/channels", "/api/packages/web/channels"},
      {"/api/registry/packages/web/beta", "/api/packages/web/beta"},
  };
  for (const Case& c : cases) {
    const std::string request = "GET " + c.asked + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    fixture_.clear_log();
    fixture_.set(c.reaches, trickle);
    {
      test_support::RawConnection client(narrow.port());
      ASSERT_TRUE(client.send_all(request));
      ASSERT_TRUE(eventually([&] { return fixture_.log().size() == 1; })) << c.asked;
      ASSERT_TRUE(registry_test::command_running(fixture_.url() + c.reaches)) << c.asked;
    }
    EXPECT_TRUE(eventually([&] { return !registry_test::command_running(fixture_.url() + c.reaches); }, patience))
        << c.asked << ": its curl outlived the client";
    EXPECT_TRUE(eventually([&] { return fixture_.log().at(0).finished >= 0; }, patience))
        << c.asked << ": the registry still serves it";

    fixture_.set(c.reaches, {.body = "served"});
    const RawReply next = test_support::raw_request(narrow.port(), request);
    EXPECT_EQ(next.status, 200) << c.asked << ": " << next.raw;
    EXPECT_EQ(next.body, "served") << c.asked;
  }
}

// The README's commands.
TEST_F(RegistryRoutesTest, CurlUpdatesAPackageAndReadsItsStatus) {
  ASSERT_TRUE(install("good", "web", "1.0").ok);
  serve_artifact("good", "web", "2.0");
  EXPECT_EQ(run_capture("curl -s -X POST -d '{\"version\":\"2.0\",\"arch\":\"x86_64-linux\"}' " +
                        url("/api/packages/web/update")),
            R"({"ok":true})");
  std::string status;
  EXPECT_TRUE(eventually([&] {
    status = run_capture("curl -s " + url("/api/packages/web/update-status"));
    return status.find("\"phase\":\"done\"") != std::string::npos;
  }));
  EXPECT_EQ(status, R"({"error":"","phase":"done","target_version":"2.0"})");
}

}  // namespace
