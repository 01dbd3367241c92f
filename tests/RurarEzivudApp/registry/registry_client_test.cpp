// The registry client against the registry stand-in, with curl as the real
// transport: the exact requests of every operation, bodies byte for byte,
// the failures it reports, what downloads leave on disk, the encoding of
// inserted texts, the stall guard, two downloads to one destination, and
// listings ended by their caller's leaving.
#include "RurarEzivudApp/registry/registry_client.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/failure_text.h"
#include "tests/support/full_disk.h"

namespace registry_test {
namespace {

using rurarezivud::RegistryClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::failure_text;
using test_support::read_file;
using test_support::write_file;
using velmarch::run_shell;
using velmarch::shell_word;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class RegistryClientTest : public RegistryFixtureTest {
 protected:
  void SetUp() override {
    RegistryFixtureTest::SetUp();
    ::unsetenv(RegistryClient::K_STALL_SECONDS_ENV);
    client_ = std::make_unique<RegistryClient>(registry_.url());
  }
  void TearDown() override {
    ::unsetenv(RegistryClient::K_STALL_SECONDS_ENV);
    RegistryFixtureTest::TearDown();
  }

  std::string dest(const std::string& name = "web.tar.gz") const { return dir_ + "/" + name; }

  std::unique_ptr<RegistryClient> client_;
};

TEST_F(RegistryClientTest, ListingsAskTheirPathsAndReturnTheBodiesByteForByte) {
  static const char K_BYTES[] = "not json \x00\x01\xff\xfe\r\n\"'";
  const std::string binary(K_BYTES, sizeof(K_BYTES) - 1);
  registry_.set("/api/packages", {.body = binary});
  registry_.set("/api/packages/web/channels", {.body = R"(["main","beta"])"});
  registry_.set("/api/packages/web/beta", {.body = R"({"versions":[{"arch":"x86_64-linux","version":"1.0"}]})"});

  EXPECT_EQ(client_->list_packages(), binary);
  EXPECT_EQ(client_->list_channels("web"), R"(["main","beta"])");
  EXPECT_EQ(client_->list_versions("web", "beta"), R"({"versions":[{"arch":"x86_64-linux","version":"1.0"}]})");
  EXPECT_THAT(registry_.requests(),
              ElementsAre("GET /api/packages", "GET /api/packages/web/channels", "GET /api/packages/web/beta"));
  // No headers of its own: what curl sends by itself.
  for (const LoggedRequest& r : registry_.log()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("Host", "User-Agent", "Accept")) << r.path;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(RegistryClientTest, ListingOutcomeFollowsTheStatusAndTheTransport) {
  struct Case {
    std::string what;
    FixtureRoute route;
    std::optional<std::string> body;
    std::string failure{};  // describe() of the failure, when there is no body
  };
  // Its 200th byte is the first of a two-byte character.
  const std::string long_error = std::string(199, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::vector<Case> cases = {
      {"200 with a body", {.body = "[]"}, "[]"},
      {"200 with an empty body is an empty text", {.body = ""}, ""},
      {"a body ending in a line feed and three digits", {.body = "x\n200"}, "x\n200"},
      {"a redirect is an answer, told with where it points, its body not kept",
       {.status = 302, .body = "moved", .headers = {{"Location", "/elsewhere"}}}, std::nullopt,
       "the registry answered 302: moved to " + registry_.url() + "/elsewhere"},
      {"a move to https", {.status = 301, .body = "<html>Moved</html>", .headers = {{"Location", "https://127.0.0.1/api/packages"}}},
       std::nullopt, "the registry answered 301: moved to https://127.0.0.1/api/packages"},
      {"a temporary redirect to a trailing slash, its user part left out",
       {.status = 307, .headers = {{"Location", "http://u:p@127.0.0.1/api/packages/"}}}, std::nullopt,
       "the registry answered 307: moved to http://127.0.0.1/api/packages/"},
      {"a redirect without a Location tells its body", {.status = 300, .body = "choose"}, std::nullopt,
       "the registry answered 300: choose"},
      {"a reply shorter than its Content-Length", {.body = "[\"web\"", .mode = "short", .length = 1006}, std::nullopt,
       "the registry's reply was cut short: transfer closed with 1000 bytes remaining to read"},
      {"404 with a JSON error", {.status = 404, .body = R"({"error": "no such package"})"}, std::nullopt,
       "the registry answered 404: no such package"},
      {"500 with a plain body over lines", {.status = 500, .body = "broken\r\n  database\tdown\n"}, std::nullopt,
       "the registry answered 500: broken database down"},
      {"503 without a body", {.status = 503, .body = ""}, std::nullopt, "the registry answered 503"},
      {"a long error cut to 200 bytes, not inside a character",
       {.status = 400, .body = R"({"error": ")" + long_error + R"("})"}, std::nullopt,
       "the registry answered 400: " + std::string(199, 'a')},
      {"a connection closed without a reply", {.mode = "drop"}, std::nullopt,
       "couldn't reach the registry: Empty reply from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.set("/api/packages", c.route);
    registry_.clear_log();
    RegistryClient::ListingFailure failure;
    EXPECT_EQ(client_->list_packages(&failure), c.body);
    if (!c.body) {
      EXPECT_EQ(RegistryClient::describe(failure), c.failure);
    }
    EXPECT_THAT(registry_.requests(), ElementsAre("GET /api/packages"));
  }
  registry_.stop();
  RegistryClient::ListingFailure failure;
  EXPECT_EQ(client_->list_packages(&failure), std::nullopt);
  EXPECT_EQ(failure.kind, RegistryClient::ListingFailure::Kind::kUnreachable);
  EXPECT_THAT(RegistryClient::describe(failure),
              ::testing::StartsWith("couldn't reach the registry: Failed to connect to 127.0.0.1 port " +
                                    std::to_string(registry_.port())));
  EXPECT_EQ(client_->list_channels("web"), std::nullopt);
  EXPECT_EQ(client_->list_versions("web", "main"), std::nullopt);
}

TEST_F(RegistryClientTest, TheBaseUrlIsUsedAsConfigured) {
  RegistryClient slash(registry_.url() + "/");
  registry_.set("//api/packages", {.body = "[1]"});
  EXPECT_EQ(slash.list_packages(), "[1]");
  EXPECT_EQ(slash.package_url("web", "main", "1.0", K_ARCH), registry_.url() + "//api/packages/web/main/1.0/" + K_ARCH);
  EXPECT_EQ(client_->package_url("web", "main", "1.0", K_ARCH), registry_.url() + "/api/packages/web/main/1.0/" + K_ARCH);
  EXPECT_EQ(client_->artifact_url("web", "", "1.0", K_ARCH), registry_.url() + "/api/packages/web//1.0/" + K_ARCH + "/artifact");
  EXPECT_THAT(registry_.requests(), ElementsAre("GET //api/packages"));
}

TEST_F(RegistryClientTest, EachInsertedTextIsOnePathSegmentAndOneRequest) {
  struct Case {
    std::string name;
    std::string raw;  // as it reaches the server
  };
  const std::vector<Case> cases = {
      {"web", "web"},
      {"it's", "it's"},
      {"{a,b}", "%7Ba,b%7D"},
      {"[1-3]", "%5B1-3%5D"},
      {"a b\tc", "a%20b%09c"},
      {"x?y#z", "x%3Fy%23z"},
      {"50%", "50%25"},
      {"a/../b", "a%2F..%2Fb"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"nul\x01\x7f", "nul%01%7F"},
      {"-v", "-v"},
      {"$(id)`id`\"", "$(id)%60id%60%22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.clear_log();
    const std::string path = "/api/packages/" + c.raw + "/channels";
    registry_.set(path, {.body = "ok"});
    EXPECT_EQ(client_->list_channels(c.name), "ok");
    EXPECT_THAT(registry_.requests(), ElementsAre("GET " + path));
  }
  registry_.clear_log();
  registry_.set("/api/packages/%7Ba%7D/%5Bb%5D", {.body = "versions"});
  EXPECT_EQ(client_->list_versions("{a}", "[b]"), "versions");
  EXPECT_EQ(client_->package_url("a b", "c/d", "1?", "x#"),
            registry_.url() + "/api/packages/a%20b/c%2Fd/1%3F/x%23");
  EXPECT_THAT(registry_.requests(), ElementsAre("GET /api/packages/%7Ba%7D/%5Bb%5D"));
}

// What a failed download adds for a path the stand-in has no route for.
const std::string K_NOT_FOUND = ": the registry answered 404: not found";

// A dot segment would be removed by curl and name another resource.
TEST_F(RegistryClientTest, DotSegmentsGoOutEncodedAndAskForTheirOwnPath) {
  EXPECT_EQ(RegistryClient::path_segment("."), "%2E");
  EXPECT_EQ(RegistryClient::path_segment(".."), "%2E%2E");
  EXPECT_EQ(RegistryClient::path_segment("..."), "...");
  EXPECT_EQ(RegistryClient::path_segment(".a"), ".a");
  EXPECT_EQ(client_->list_versions("hello", ".."), std::nullopt);
  EXPECT_EQ(failure_text(client_->fetch_artifact(package_request("hello", "main", "1.0", ".."), dest())),
            "download failed: " + registry_.url() + "/api/packages/hello/main/1.0/%2E%2E/artifact" + K_NOT_FOUND);
  EXPECT_EQ(
      failure_text(client_->fetch_artifact(package_request(".", "main", "..", K_ARCH), dest())),
      "download failed: " + registry_.url() + "/api/packages/%2E/main/%2E%2E/" + K_ARCH + "/artifact" + K_NOT_FOUND);
  EXPECT_THAT(registry_.requests(),
              ElementsAre("GET /api/packages/hello/%2E%2E", "GET /api/packages/hello/main/1.0/%2E%2E/artifact",
                          "GET /api/packages/%2E/main/%2E%2E/" + std::string(K_ARCH) + "/artifact"));
}

TEST_F(RegistryClientTest, DownloadWritesTheDestinationAndNoTemporaryFile) {
  const std::string served = serve_artifact("good", "web", "1.0");
  EXPECT_EQ(failure_text(client_->fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest())), std::nullopt);
  EXPECT_EQ(read_file(dest()), read_file(served));
  EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0")));

  // A later download replaces the file.
  const std::string other = serve_artifact("nosum", "web", "1.0");
  EXPECT_EQ(failure_text(client_->fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest())), std::nullopt);
  EXPECT_EQ(read_file(dest()), read_file(other));
}

TEST_F(RegistryClientTest, AFailedDownloadLeavesNoTemporaryFileAndTheDestinationUntouched) {
  write_file(dest(), "the installed artifact");
  write_file(dest() + ".tmp", "left by an earlier crash");
  struct Case {
    std::string what;
    FixtureRoute route;
    std::string told;  // after "download failed: <url>"
  };
  const std::vector<Case> cases = {
      {"404", {.status = 404, .body = R"({"error": "no such artifact"})"}, ": the registry answered 404: no such artifact"},
      {"500 with a body", {.status = 500, .body = std::string(100000, 'x')},
       ": the registry answered 500: " + std::string(RegistryClient::K_MAX_ANSWER_BYTES, 'x')},
      {"dropped", {.mode = "drop"}, ": Empty reply from server"},
      {"stalled after the headers", {.body = "abc", .mode = "stall", .length = 1000},
       ": the registry's reply did not complete: Operation too slow. Less than 1024 bytes/sec transferred the last 1 "
       "seconds"},
      {"cut short", {.body = "abc", .mode = "short", .length = 1003},
       ": the registry's reply was cut short: transfer closed with 1000 bytes remaining to read"},
      {"a redirect, its page not kept",
       {.status = 301, .body = "<html>moved</html>", .headers = {{"Location", "https://127.0.0.1/artifact"}}},
       ": the registry answered 301: moved to https://127.0.0.1/artifact"},
  };
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "1", 1);
  RegistryClient guarded(registry_.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.set(artifact_path_of("web", "1.0"), c.route);
    EXPECT_EQ(failure_text(guarded.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest())),
              "download failed: " + artifact_url("web", "1.0") + c.told);
    EXPECT_EQ(read_file(dest()), "the installed artifact");
    EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
  }
}

TEST_F(RegistryClientTest, DownloadFailuresNameTheUrlOrTheDestination) {
  serve_artifact("good", "web", "1.0");
  const std::string url = artifact_url("web", "1.0");
  EXPECT_EQ(failure_text(RegistryClient::download(url, dir_ + "/no/such/dir/web.tar.gz")),
            "download failed: " + url + ": Failure writing output to destination");

  // A destination that cannot be replaced: a directory that is not empty.
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(dest() + "/inside")).ok());
  EXPECT_EQ(failure_text(RegistryClient::download(url, dest())),
            "download succeeded but couldn't move into place: " + dest());
  EXPECT_TRUE(package_test::exists(dest() + ".tmp"));
  EXPECT_TRUE(package_test::exists(dest() + "/inside"));
}

TEST_F(RegistryClientTest, MessagesLeaveOutTheUserPartOfTheUrl) {
  const std::string authority = "127.0.0.1:" + std::to_string(registry_.port());
  RegistryClient with_user("http://deploy:s3cret@" + authority);
  const std::optional<std::string> error =
      failure_text(with_user.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest()));
  EXPECT_EQ(error, "download failed: http://" + authority + artifact_path_of("web", "1.0") +
                       ": the registry answered 404: not found");
  // curl still used the credentials.
  ASSERT_EQ(registry_.log().size(), 1u);
  EXPECT_EQ(registry_.log()[0].header("Authorization"), "Basic ZGVwbG95OnMzY3JldA==");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h:1/x", "http://h:1/x"},
      {"https://u@h", "https://h"},
      {"https://h/a@b", "https://h/a@b"},
      {"https://h?q=a@b", "https://h?q=a@b"},
      {"http://a@b@h/x", "http://h/x"},
      {"u:p@h/x", "h/x"},
      {"http://h", "http://h"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RegistryClient::without_credentials(url), shown) << url;
}

TEST_F(RegistryClientTest, OnlyHttpAndHttpsAreFetched) {
  write_file(dir_ + "/secret", "local file");
  EXPECT_EQ(RegistryClient::fetch_body("file://" + dir_ + "/secret"), std::nullopt);
  EXPECT_THAT(failure_text(RegistryClient::download("file://" + dir_ + "/secret", dest())),
              ::testing::Optional(::testing::StartsWith("download failed: file://" + dir_ + "/secret: Protocol")));
  EXPECT_FALSE(package_test::exists(dest()));
  RegistryClient other_scheme("file://" + dir_);
  EXPECT_EQ(other_scheme.list_packages(), std::nullopt);
}

// Every curl run gets its options, and the URL as --url's own argument.
TEST_F(RegistryClientTest, EveryCurlRunHasNoGlobbingHttpOnlyAndTheWaitBounds) {
  const std::string bin = dir_ + "/bin";
  const std::string calls = dir_ + "/curl-calls";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(bin)).ok());
  write_file(bin + "/curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + shell_word(calls) +
                                "\necho --- >> " + shell_word(calls) + "\nexec /usr/bin/curl \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/curl").c_str(), 0755), 0);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "7", 1);
  ::setenv(RegistryClient::K_MAX_DOWNLOAD_SECONDS_ENV, "900", 1);
  RegistryClient client(registry_.url());
  ::unsetenv(RegistryClient::K_MAX_DOWNLOAD_SECONDS_ENV);
  registry_.set("/api/packages", {.body = "[]"});
  serve_artifact("good", "web", "1.0");
  EXPECT_EQ(client.list_packages(), "[]");
  EXPECT_EQ(failure_text(client.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest())), std::nullopt);
  ::setenv("PATH", saved_path.c_str(), 1);

  // Silent: curl's messages would reach the daemon's standard error.
  const std::vector<std::string> common = {"-s", "-g", "--proto", "=http,https", "--connect-timeout", "10",
                                           "--speed-limit", "1024", "--speed-time", "7", "--max-time"};
  std::vector<std::string> listing = common;
  listing.insert(listing.end(), {"60", "-w", "", "%{json}", "--url", registry_.url() + "/api/packages", "---"});
  std::vector<std::string> download = common;
  download.insert(download.end(),
                  {"900", "-w", "", "%{json}", "-o", dest() + ".tmp", "--url", artifact_url("web", "1.0"), "---"});
  std::vector<std::string> expected = listing;
  expected.insert(expected.end(), download.begin(), download.end());
  EXPECT_EQ(lines_of(read_file(calls)), expected);
}

TEST_F(RegistryClientTest, TheBoundsComeFromTheEnvironmentWhenTheyAreWholeNumbers) {
  struct Bound {
    const char* variable;
    int fallback;
    int (RegistryClient::*read)() const;
  };
  for (const Bound& bound : {Bound{RegistryClient::K_STALL_SECONDS_ENV, RegistryClient::K_STALL_SECONDS,
                                   &RegistryClient::stall_seconds},
                             Bound{RegistryClient::K_MAX_DOWNLOAD_SECONDS_ENV, RegistryClient::K_MAX_DOWNLOAD_SECONDS,
                                   &RegistryClient::max_download_seconds}}) {
    SCOPED_TRACE(bound.variable);
    const int d = bound.fallback;
    const std::vector<std::pair<std::string, int>> cases = {
        {"", d}, {"5", 5}, {"1", 1}, {"0", d}, {"-3", d}, {"5s", d}, {"abc", d}, {"99999999999", d}};
    for (const auto& [text, seconds] : cases) {
      ::setenv(bound.variable, text.c_str(), 1);
      EXPECT_EQ((RegistryClient("http://h").*bound.read)(), seconds) << text;
    }
    ::unsetenv(bound.variable);
    EXPECT_EQ((RegistryClient("http://h").*bound.read)(), d);
  }
}

// The whole-transfer bound (two seconds here, half an hour by default) ends
// a download that the stall window has not ended yet.
TEST_F(RegistryClientTest, ATricklingRegistryEndsTheDownloadWithinTheWholeTransferBound) {
  ::setenv(RegistryClient::K_MAX_DOWNLOAD_SECONDS_ENV, "2", 1);
  RegistryClient bounded(registry_.url());
  ::unsetenv(RegistryClient::K_MAX_DOWNLOAD_SECONDS_ENV);
  registry_.set(artifact_path_of("web", "1.0"),
                {.body = std::string(4000, 'x'), .mode = "slow", .chunk = 1, .interval = 0.5});
  auto download = std::async(std::launch::async, [&] {
    return failure_text(bounded.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest()));
  });
  ASSERT_EQ(download.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_THAT(download.get(), ::testing::Optional(::testing::StartsWith(
                                  "download failed: " + artifact_url("web", "1.0") +
                                  ": the registry's reply did not complete: Operation timed out after")));
  EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
}

// Two bytes a second are far below the floor: the stall window (two seconds
// here, a minute by default) ends the download and the listing, long before
// any whole-transfer bound.
TEST_F(RegistryClientTest, ATransferBelowTheSpeedFloorEndsWithinTheStallWindow) {
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "2", 1);
  RegistryClient floored(registry_.url());
  const FixtureRoute trickle{.body = std::string(100000, 'x'), .mode = "slow", .chunk = 1, .interval = 0.5};
  registry_.set(artifact_path_of("web", "1.0"), trickle);
  registry_.set("/api/packages", trickle);
  auto download = std::async(std::launch::async, [&] {
    return failure_text(floored.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest()));
  });
  RegistryClient::ListingFailure failure;
  auto listing = std::async(std::launch::async, [&] { return floored.list_packages(&failure); });
  // Well inside the listing's own bound of a minute.
  const std::chrono::seconds patience(40);
  ASSERT_EQ(download.wait_for(patience), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(patience), std::future_status::ready);
  const std::string too_slow = "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds";
  EXPECT_EQ(download.get(),
            "download failed: " + artifact_url("web", "1.0") + ": the registry's reply did not complete: " + too_slow);
  EXPECT_EQ(listing.get(), std::nullopt);
  EXPECT_EQ(RegistryClient::describe(failure), "the registry's reply did not complete: " + too_slow);
  EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
}

// A download that fills the file system tells why it could not be written,
// and the client logs it; the temporary file goes, so the room is back.
TEST_F(RegistryClientTest, ADownloadThatFillsTheDiskSaysSoAndIsLogged) {
  const std::string mount = dir_ + "/small";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(mount)).ok());
  test_support::FullDisk disk(mount);
  if (!disk.available()) GTEST_SKIP() << "no private mount namespace";
  disk.make_room();
  registry_.set(artifact_path_of("web", "1.0"), {.body = std::string(1 << 20, 'x')});
  test_support::CapturingLogger log;
  RegistryClient logged(registry_.url(), &log);
  const std::string expected = "download failed: " + artifact_url("web", "1.0") +
                               ": Failure writing output to destination (No space left on device)";
  EXPECT_EQ(failure_text(logged.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), mount + "/web.tar.gz")),
            expected);
  EXPECT_FALSE(package_test::exists(mount + "/web.tar.gz.tmp"));
  EXPECT_FALSE(package_test::exists(mount + "/web.tar.gz"));
  EXPECT_THAT(log.lines(), ElementsAre(test_support::CapturingLogger::Line{LogLevel::WARNING, expected}));

  // A download that fits is not logged; one ended on purpose neither.
  registry_.set(artifact_path_of("web", "1.0"), {.body = "small"});
  EXPECT_EQ(failure_text(logged.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), mount + "/web.tar.gz")),
            std::nullopt);
  logged.abort_requests();
  EXPECT_NE(failure_text(logged.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), mount + "/web.tar.gz")),
            std::nullopt);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A daemon that stops ends its client's listings and downloads at once.
TEST_F(RegistryClientTest, AbortedRequestsOfAClientEndAtOnceAndLaterOnesFail) {
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  RegistryClient patient(registry_.url());
  registry_.set("/api/packages", {.body = "x", .mode = "hang"});
  registry_.set(artifact_path_of("web", "1.0"), {.body = "x", .mode = "stall", .length = 100});
  auto listing = std::async(std::launch::async, [&] { return patient.list_packages(); });
  auto download = std::async(std::launch::async, [&] {
    return failure_text(patient.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest()));
  });
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 2; }));
  EXPECT_FALSE(patient.requests_aborted());
  patient.abort_requests();
  EXPECT_TRUE(patient.requests_aborted());
  ASSERT_EQ(listing.wait_for(K_PATIENCE), std::future_status::ready);
  ASSERT_EQ(download.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_EQ(listing.get(), std::nullopt);
  EXPECT_EQ(download.get(), "download failed: " + artifact_url("web", "1.0"));
  EXPECT_FALSE(command_running(registry_.url() + "/api/packages"));
  EXPECT_EQ(patient.list_packages(), std::nullopt);
  EXPECT_EQ(registry_.log().size(), 2u);
}

// A registry that stops sending, after its headers or before any reply,
// ends the request within the guard (one second here; a minute by default).
TEST_F(RegistryClientTest, ASilentRegistryEndsTheRequestWithinTheGuard) {
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "1", 1);
  RegistryClient guarded(registry_.url());
  for (const std::string mode : {"stall", "hang"}) {
    SCOPED_TRACE(mode);
    registry_.set("/api/packages", {.body = "partial", .mode = mode, .length = 1 << 20});
    registry_.set(artifact_path_of("web", "1.0"), {.body = "partial", .mode = mode, .length = 1 << 20});
    auto listing = std::async(std::launch::async, [&] { return guarded.list_packages(); });
    auto download = std::async(std::launch::async, [&] {
      return failure_text(guarded.fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest()));
    });
    ASSERT_EQ(listing.wait_for(K_PATIENCE), std::future_status::ready);
    ASSERT_EQ(download.wait_for(K_PATIENCE), std::future_status::ready);
    EXPECT_EQ(listing.get(), std::nullopt);
    EXPECT_THAT(download.get(), ::testing::Optional(::testing::StartsWith(
                                    "download failed: " + artifact_url("web", "1.0") + ": ")));
    EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
  }
}

TEST_F(RegistryClientTest, AListingAboveTheBodyLimitIsAFailure) {
  const std::string at_limit = dir_ + "/at-limit";
  ASSERT_TRUE(run_shell("head -c " + std::to_string(RegistryClient::K_MAX_BODY_BYTES) + " /dev/zero > " +
                        shell_word(at_limit) + " && cp " + shell_word(at_limit) + " " + shell_word(at_limit + "+1") +
                        " && printf x >> " + shell_word(at_limit + "+1"))
                  .ok());
  registry_.set("/api/packages", {.body_file = at_limit});
  const std::optional<std::string> whole = client_->list_packages();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), RegistryClient::K_MAX_BODY_BYTES);
  registry_.set("/api/packages", {.body_file = at_limit + "+1"});
  RegistryClient::ListingFailure failure;
  EXPECT_EQ(client_->list_packages(&failure), std::nullopt);
  EXPECT_EQ(failure.kind, RegistryClient::ListingFailure::Kind::kTooLarge);
  EXPECT_EQ(RegistryClient::describe(failure), "the registry's reply is larger than 16 MiB");
  registry_.set("/api/packages", {.status = 500, .body = "broken"});
  EXPECT_EQ(client_->list_packages(&failure), std::nullopt);
  EXPECT_EQ(failure.kind, RegistryClient::ListingFailure::Kind::kAnswered);
}

// Each piece of a slow body is a few bytes, so two overlapping downloads
// would interleave their writes into one temporary file. The order is read
// from what the client side saw, not from the fixture's clock: a curl
// wrapper notes what the destination holds as each curl starts, so the
// second curl must find the whole first download already moved into place.
TEST_F(RegistryClientTest, TwoDownloadsToOneDestinationRunOneAfterTheOther) {
  const std::string bin = dir_ + "/bin";
  const std::string starts = dir_ + "/curl-starts";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(bin)).ok());
  write_file(bin + "/curl", "#!/bin/sh\n{ if [ -e " + shell_word(dest()) + " ]; then wc -c < " + shell_word(dest()) +
                                "; else echo none; fi; } >> " + shell_word(starts) +
                                "\nexec /usr/bin/curl \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/curl").c_str(), 0755), 0);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);

  std::string first(24 * 1024, 'a'), second(16 * 1024, 'b');
  registry_.set("/one", {.body = first, .mode = "slow", .chunk = 1024, .interval = 0.02});
  registry_.set("/two", {.body = second, .mode = "slow", .chunk = 1024, .interval = 0.02});
  auto one = std::async(std::launch::async,
                        [&] { return failure_text(RegistryClient::download(registry_.url() + "/one", dest())); });
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  auto two = std::async(std::launch::async,
                        [&] { return failure_text(RegistryClient::download(registry_.url() + "/two", dest())); });
  const std::optional<std::string> one_result = one.get();
  const std::optional<std::string> two_result = two.get();
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(one_result, std::nullopt);
  EXPECT_EQ(two_result, std::nullopt);
  EXPECT_EQ(read_file(dest()), second);
  EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
  const std::vector<LoggedRequest> log = registry_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/one");
  EXPECT_EQ(log[1].path, "/two");
  // The first curl found no destination; the second found all of the first
  // download in place, so the first had ended (and been renamed) before it.
  EXPECT_EQ(lines_of(read_file(starts)), (std::vector<std::string>{"none", std::to_string(first.size())}))
      << "the second download began before the first had ended";

  // Other destinations do not wait for each other.
  registry_.clear_log();
  registry_.set("/held", {.body = "x", .mode = "stall", .length = 10});
  auto held = std::async(std::launch::async,
                         [&] { return failure_text(RegistryClient::download(registry_.url() + "/held", dest())); });
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  EXPECT_EQ(failure_text(RegistryClient::download(registry_.url() + "/two", dest("other.tar.gz"))), std::nullopt);
  registry_.stop();
  EXPECT_THAT(held.get(), ::testing::Optional(::testing::StartsWith("download failed: " + registry_.url() + "/held")));
}

TEST_F(RegistryClientTest, AbortedTransfersEndTheirDownloadsAtOnce) {
  registry_.set("/held", {.body = "x", .mode = "stall", .length = 10});
  RegistryClient::Transfers transfers;
  auto held = std::async(std::launch::async, [&] {
    return failure_text(RegistryClient::download(registry_.url() + "/held", dest(), 3600, &transfers));
  });
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  transfers.abort_all();
  ASSERT_EQ(held.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_EQ(held.get(), "download failed: " + registry_.url() + "/held");
  EXPECT_FALSE(package_test::exists(dest() + ".tmp"));
  // The killed curl may take a moment to be gone after its shell was reaped.
  EXPECT_TRUE(eventually([&] { return !command_running(registry_.url() + "/held"); }));
  // Later ones fail too; others are not touched.
  serve_artifact("good", "web", "1.0");
  EXPECT_EQ(failure_text(RegistryClient::download(artifact_url("web", "1.0"), dest(), 3600, &transfers)),
            "download failed: " + artifact_url("web", "1.0"));
  EXPECT_EQ(failure_text(RegistryClient::download(artifact_url("web", "1.0"), dest())), std::nullopt);
}

// A listing given its caller's socket ends once the caller has gone, whether
// it closed its end or only shut it for sending; a caller still there gets
// the body.
TEST_F(RegistryClientTest, AListingEndsWhenItsCallersSocketHangsUp) {
  // Two bytes a second: above the stall guard, far from the body's end.
  registry_.set("/api/packages", {.body = std::string(100000, 'x'), .mode = "slow", .chunk = 1, .interval = 0.5});
  // Well inside curl's own bound on a listing, so that only the hang-up
  // can end it in time.
  const std::chrono::seconds patience(30);
  struct Case {
    const char* how;
    bool closes;  // else it shuts its end for sending
  };
  const std::vector<Case> cases = {{"closed", true}, {"shut for sending", false}};
  for (const Case& c : cases) {
    registry_.clear_log();
    int caller[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, caller), 0);
    RegistryClient::ListingFailure failure{.kind = RegistryClient::ListingFailure::Kind::kTooLarge};
    auto listing =
        std::async(std::launch::async, [&] { return client_->list_packages(&failure, caller[0]); });
    ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; })) << c.how;
    if (c.closes) {
      ::close(caller[1]);
    } else {
      ::shutdown(caller[1], SHUT_WR);
    }
    ASSERT_EQ(listing.wait_for(patience), std::future_status::ready) << c.how;
    EXPECT_EQ(listing.get(), std::nullopt) << c.how;
    EXPECT_EQ(failure.kind, RegistryClient::ListingFailure::Kind::kUnreachable) << c.how;
    EXPECT_TRUE(eventually([&] { return !command_running(registry_.url() + "/api/packages"); }, patience)) << c.how;
    ::close(caller[0]);
    if (!c.closes) ::close(caller[1]);
  }

  registry_.set("/api/packages", {.body = "listed"});
  int caller[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, caller), 0);
  ASSERT_EQ(::send(caller[1], "more", 4, MSG_NOSIGNAL), 4) << "what the caller still sends is no hang-up";
  EXPECT_EQ(client_->list_packages(nullptr, caller[0]), "listed");
  ::close(caller[0]);
  ::close(caller[1]);
}

TEST_F(RegistryClientTest, ANewBaseUrlServesTheNextRequestWhileARunningDownloadKeepsTheOld) {
  test_support::RegistryFixture second;
  registry_.set("/api/packages", {.body = "first"});
  second.set("/api/packages", {.body = "second"});
  const std::string served = serve_artifact("good", "web", "1.0", "main", {.mode = "slow", .chunk = 512, .interval = 0.02});

  auto download = std::async(std::launch::async, [&] {
    return failure_text(client_->fetch_artifact(package_request("web", "main", "1.0", K_ARCH), dest()));
  });
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  client_->set_base_url(second.url());
  EXPECT_EQ(client_->base_url(), second.url());
  EXPECT_EQ(client_->list_packages(), "second");
  EXPECT_EQ(download.get(), std::nullopt);
  EXPECT_EQ(read_file(dest()), read_file(served));
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0")));
  EXPECT_THAT(second.requests(), ElementsAre("GET /api/packages"));
}

TEST(RegistryClientQuoting, ShellQuoteWritesEachSingleQuoteAsFourCharacters) {
  EXPECT_EQ(RegistryClient::shell_quote("it's 'x'"), "it'\\''s '\\''x'\\''");
  EXPECT_EQ(RegistryClient::shell_quote("plain $(id) \"q\""), "plain $(id) \"q\"");
}

TEST(RegistryClientReportTest, AnAnswersTextIsOneTrimmedLineWithinItsBound) {
  const std::string a199(199, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  not\t\tfound \r\n here  ", "not found here"},
      {R"({"error":" no such\npackage "})", "no such package"},
      {a199 + "   b", a199},
      {std::string(198, 'a') + " \xC3\xA9", std::string(198, 'a')},
      {std::string(199, 'a') + "\xC3\xA9", a199},
      {std::string(200, 'a') + " b", std::string(200, 'a')},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(RegistryClient::answer_text(body), text) << body;
}

TEST(RegistryClientReportTest, AStatusOrExitCodeBeyondAnIntReadsAsZero) {
  struct Case {
    std::string report;
    int status;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {R"({"http_code":404,"exitcode":0,"errormsg":"","redirect_url":""})", 404, 0},
      {R"({"http_code":404.9,"exitcode":-2147483648.5})", 404, INT_MIN},
      {R"({"http_code":2147483647.9,"exitcode":-2147483649})", INT_MAX, 0},
      {R"({"http_code":1e12,"exitcode":-1e300})", 0, 0},
      {R"({"http_code":2147483648,"exitcode":"7"})", 0, 0},
  };
  for (const Case& c : cases) {
    std::string output = "body\n" + c.report;
    const RegistryClient::CurlOutcome outcome = RegistryClient::take_outcome(output);
    EXPECT_TRUE(outcome.reported) << c.report;
    EXPECT_EQ(outcome.status, c.status) << c.report;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.report;
    EXPECT_EQ(output, "body") << c.report;
  }
}

}  // namespace
}  // namespace registry_test
