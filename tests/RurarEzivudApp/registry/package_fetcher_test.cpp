// fetch-install and the bootstrap list over a real package manager and the
// registry stand-in: the exact log lines and requests of every bootstrap
// case, the refusals made before any download, and what an install leaves.
// The supervisor's period is an hour, so only an install starts a package.
#include "RurarEzivudApp/registry/package_fetcher.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "logger/time_stamp.h"
#include "framework/bus/wire/envelope.h"
#include "RurarEzivudApp/registry/fetch_install_request.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/support/capturing_logger.h"

namespace registry_test {
namespace {

using rurarezivud::PackageFetcher;
using rurarezivud::RegistryClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::write_file;
using velmarch::PackageManagerReply;
using velmarch::run_shell;
using velmarch::shell_word;

using Line = std::pair<LogLevel, std::string>;
using test_support::CapturingLogger;

class PackageFetcherTest : public RegistryFixtureTest {
 protected:
  void SetUp() override {
    RegistryFixtureTest::SetUp();
    restart_service(std::chrono::hours(1));
    downloads_ = dir_ + "/downloads";
    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(downloads_)).ok());
    client_ = std::make_unique<RegistryClient>(registry_.url());
  }

  PackageFetcher fetcher() { return PackageFetcher(downloads_, *client_, service()); }

  // The entries of the downloads directory, one a line.
  std::string downloads() const { return run_shell("ls -A " + shell_word(downloads_), true).output; }

  std::string downloads_;
  std::unique_ptr<RegistryClient> client_;
};

TEST_F(PackageFetcherTest, FetchInstallDownloadsIntoTheDownloadsDirectoryAndInstalls) {
  const std::string served = serve_artifact("good", "web", "1.0", "beta");
  const PackageManagerReply reply = fetcher().fetch_install(package_request("web", "beta", "1.0", K_ARCH), true);
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.error, "");
  EXPECT_TRUE(reply.data.is_null());
  EXPECT_EQ(status_of("web"), "running");
  EXPECT_EQ(version_of("web"), "1.0");
  EXPECT_EQ(test_support::read_file(install_dir("web", "1.0") + "/data/file.txt"), "web 1.0\n");
  (void)served;
  // The file it was downloaded into is gone once it is installed.
  EXPECT_EQ(downloads(), "");
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0", "beta")));
}

TEST_F(PackageFetcherTest, AnEmptyChannelIsMainAndStartAfterInstallIsPassedOn) {
  serve_artifact("good", "web", "1.0");
  ASSERT_TRUE(fetcher().fetch_install(package_request("web", "", "1.0", K_ARCH), false).ok);
  EXPECT_EQ(status_of("web"), "down") << "installed without a start";
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0")));
}

TEST_F(PackageFetcherTest, FailuresCarryTheRegistryOrPackageManagerText) {
  serve_artifact("badsum", "web", "2.0");
  EXPECT_EQ(fetcher().fetch_install(package_request("web", "main", "2.0", K_ARCH), true).error,
            "install: checksum mismatch - refusing to install a corrupt/tampered artifact");
  // Refused for its content: nothing of it stays, in the downloads or the store.
  EXPECT_EQ(downloads(), "");
  EXPECT_FALSE(package_test::exists(root_ + "/store/web"));
  EXPECT_EQ(fetcher().fetch_install(package_request("api", "main", "1.0", K_ARCH), true).error,
            "fetch_install: download failed: " + artifact_url("api", "1.0") + ": the registry answered 404: not found");
  EXPECT_EQ(downloads(), "");
  EXPECT_EQ(status_of("web"), "");
  EXPECT_EQ(status_of("api"), "");
}

TEST_F(PackageFetcherTest, WithoutADownloadsDirectoryNothingIsFetched) {
  serve_artifact("good", "web", "1.0");
  ASSERT_TRUE(run_shell("rmdir " + shell_word(downloads_)).ok());
  const PackageManagerReply reply = fetcher().fetch_install(package_request("web", "main", "1.0", K_ARCH), true);
  EXPECT_EQ(reply.error, "fetch_install: couldn't create a download file in " + downloads_ + ": No such file or directory");
  EXPECT_THAT(registry_.requests(), IsEmpty());
}

// A file a run that ended in the middle of a request left is removed at the
// next start; other files stay.
TEST_F(PackageFetcherTest, LeftoverDownloadFilesAreRemoved) {
  write_file(downloads_ + "/fetch-abc123.tar.gz", "partial");
  write_file(downloads_ + "/fetch-abc123.tar.gz.tmp", "partial");
  write_file(downloads_ + "/kept.tar.gz", "mine");
  rurarezivud::DownloadFile::remove_leftovers(downloads_);
  EXPECT_EQ(downloads(), "kept.tar.gz\n");
}

TEST_F(PackageFetcherTest, PartsTheInstallerWouldRefuseAreRefusedBeforeAnyDownload) {
  struct Case {
    std::string name, version, arch, error;
  };
  const std::string slash = "name, version and arch must not contain \"/\"";
  const std::string nul = "name, version and arch must not contain a NUL byte";
  const std::string required = "install: name/version required";
  const std::vector<Case> cases = {{"../web", "1.0", K_ARCH, slash},
                                   {"web", "1/0", K_ARCH, slash},
                                   {"web", "1.0", "x86_64/linux", slash},
                                   {"web", "../../../tmp/x", K_ARCH, slash},
                                   {std::string("we\0b", 4), "1.0", K_ARCH, nul},
                                   {"web", "1.0", std::string("x\0", 2), nul},
                                   {"..", "1.0", K_ARCH, required},
                                   {"web", ".", K_ARCH, required},
                                   {"web", "1.0", "x\n", "install: name, version and arch must not hold control characters"},
                                   {"web", "1.0.staging", K_ARCH,
                                    "install: version must not end in \".staging\" or \".previous\""}};
  for (const Case& c : cases) {
    const PackageManagerReply reply = fetcher().fetch_install(package_request(c.name, "main", c.version, c.arch), true);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "fetch_install: " + c.error) << c.name << " " << c.version << " " << c.arch;
    EXPECT_TRUE(reply.data.is_null());
  }
  EXPECT_THAT(registry_.requests(), IsEmpty());
  EXPECT_EQ(run_shell("ls -A " + shell_word(downloads_), true).output, "");
}

// One bootstrap case: the list (or no file at all), what is installed and
// served beforehand, and what must come of it.
struct BootstrapCase {
  std::string what;
  std::string list;  // written to the list file unless path_kind says otherwise
  enum PathKind { kFile, kEmptySetting, kMissingFile, kDirectory } path_kind = kFile;
  std::vector<Line> lines;              // "<path>" and "<registry>" stand for the list path and base URL
  std::vector<std::string> requests;    // the fixture's log afterwards
  std::vector<std::string> installed;   // "name version status", by name
};

std::string expand(std::string text, const std::string& path, const std::string& registry) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"<path>", path}, {"<registry>", registry}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST_F(PackageFetcherTest, TheBootstrapListInEveryShape) {
  const std::string a404 = "GET " + artifact_path_of("ghost", "1.0");
  const std::vector<BootstrapCase> cases = {
      {"an empty setting", "", BootstrapCase::kEmptySetting, {}, {}, {"web 0.9 running"}},
      {"a missing file",
       "",
       BootstrapCase::kMissingFile,
       {{LogLevel::WARNING, "bootstrap_package_list_path is set but couldn't open <path> - skipping"}},
       {},
       {"web 0.9 running"}},
      {"a directory",
       "",
       BootstrapCase::kDirectory,
       {{LogLevel::WARNING, "bootstrap_package_list_path is set but couldn't open <path> - skipping"}},
       {},
       {"web 0.9 running"}},
      {"invalid JSON",
       R"([{"name":"api","version":"1.0")",
       BootstrapCase::kFile,
       {{LogLevel::ERROR, "bootstrap package list at <path> is not valid JSON: tiny_json: expected '}' at offset 30"}},
       {},
       {"web 0.9 running"}},
      {"an empty file",
       "",
       BootstrapCase::kFile,
       {{LogLevel::ERROR, "bootstrap package list at <path> is not valid JSON: tiny_json: unexpected end of input"}},
       {},
       {"web 0.9 running"}},
      {"a top-level object", R"({"name":"api","version":"1.0","arch":"x86_64-linux"})", BootstrapCase::kFile, {}, {},
       {"web 0.9 running"}},
      {"a version given as a number, an element that is no object, an empty arch",
       R"([{"name":"api","version":1,"arch":"x86_64-linux"},7,{"name":"api","version":"1.0","arch":""}])",
       BootstrapCase::kFile,
       {{LogLevel::WARNING, "bootstrap package list: skipping entry missing name/version/arch"},
        {LogLevel::WARNING, "bootstrap package list: skipping entry missing name/version/arch"},
        {LogLevel::WARNING, "bootstrap package list: skipping entry missing name/version/arch"}},
       {},
       {"web 0.9 running"}},
      {"a package installed in another version",
       R"([{"name":"web","version":"1.0","arch":"x86_64-linux"}])",
       BootstrapCase::kFile,
       {},
       {},
       {"web 0.9 running"}},
      {"an artifact the registry does not have, then one it has in a channel",
       R"([{"name":"ghost","version":"1.0","arch":"x86_64-linux"},)"
       R"({"name":"api","version":"1.0","arch":"x86_64-linux","channel":"beta","extra":true}])",
       BootstrapCase::kFile,
       {{LogLevel::INFO, "bootstrap: installing ghost 1.0 (x86_64-linux)"},
        {LogLevel::ERROR, "bootstrap: failed to install ghost: fetch_install: download failed: <registry>" +
                              artifact_path_of("ghost", "1.0") + ": the registry answered 404: not found"},
        {LogLevel::INFO, "bootstrap: installing api 1.0 (x86_64-linux)"}},
       {a404, "GET " + artifact_path_of("api", "1.0", "beta")},
       {"api 1.0 running", "web 0.9 running"}},
      {"an empty channel, a failing install and a name given twice",
       R"([{"name":"api","version":"1.0","arch":"x86_64-linux","channel":""},)"
       R"({"name":"bad","version":"1.0","arch":"x86_64-linux"},)"
       R"({"name":"api","version":"2.0","arch":"x86_64-linux"}])",
       BootstrapCase::kFile,
       {{LogLevel::INFO, "bootstrap: installing api 1.0 (x86_64-linux)"},
        {LogLevel::INFO, "bootstrap: installing bad 1.0 (x86_64-linux)"},
        {LogLevel::ERROR, "bootstrap: failed to install bad: install: checksum mismatch - refusing to install a "
                          "corrupt/tampered artifact"}},
       {"GET " + artifact_path_of("api", "1.0"), "GET " + artifact_path_of("bad", "1.0")},
       {"api 1.0 running", "web 0.9 running"}},
  };
  build_artifacts({"good"}, "api", "1.0");
  build_artifacts({"good"}, "web", "0.9");
  build_artifacts({"badsum"}, "bad", "1.0");
  for (const BootstrapCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string name : {"api", "bad"}) service().uninstall(name);
    if (status_of("web").empty()) {
      ASSERT_TRUE(install("good", "web", "0.9").ok);
    }
    registry_.reset();
    serve_artifact("good", "api", "1.0", "beta");
    serve_artifact("good", "api", "1.0");
    serve_artifact("badsum", "bad", "1.0");
    registry_.clear_log();

    std::string path = dir_ + "/bootstrap.json";
    run_shell("rm -rf " + shell_word(path));
    switch (c.path_kind) {
      case BootstrapCase::kFile: write_file(path, c.list); break;
      case BootstrapCase::kEmptySetting: path.clear(); break;
      case BootstrapCase::kMissingFile: break;
      case BootstrapCase::kDirectory: ASSERT_TRUE(run_shell("mkdir " + shell_word(path)).ok()); break;
    }
    CapturingLogger log(LogLevel::TRACE);
    fetcher().apply_bootstrap_list(path, log);

    std::vector<Line> expected;
    for (const Line& line : c.lines) expected.emplace_back(line.first, expand(line.second, path, registry_.url()));
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(registry_.requests(), c.requests);
    std::vector<std::string> installed;
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& item : list.data.as_array()) {
      installed.push_back(item.at("name").as_string("") + " " + item.at("version").as_string("") + " " +
                          item.at("status").as_string(""));
    }
    EXPECT_EQ(installed, c.installed);
  }
}

TEST(FetchInstallRequest, FieldsAndTheStartFlag) {
  using rurarezivud::FetchInstallRequest;
  const auto parse = [](const std::unordered_map<std::string, std::string>& fields) {
    return FetchInstallRequest::parse(velmarch::bus::encode_envelope(velmarch::bus::Envelope{fields, {}}));
  };
  const FetchInstallRequest full =
      parse({{"name", "web"}, {"version", "1.0"}, {"arch", K_ARCH}, {"channel", "beta"}, {"other", "x"}});
  EXPECT_EQ(full.name, "web");
  EXPECT_EQ(full.version, "1.0");
  EXPECT_EQ(full.arch, K_ARCH);
  EXPECT_EQ(full.channel, "beta");
  EXPECT_TRUE(full.start_after_install);
  const FetchInstallRequest empty = parse({});
  EXPECT_EQ(empty.name + empty.version + empty.arch + empty.channel, "");
  EXPECT_TRUE(empty.start_after_install);
  for (const auto& [text, start] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"", true}, {"1", true}, {"false", true}, {"00", true}, {" 0", true}}) {
    EXPECT_EQ(parse({{"start_after_install", text}}).start_after_install, start) << text;
  }
  EXPECT_THROW(FetchInstallRequest::parse({1, 2, 3}), std::invalid_argument);

  const FetchInstallRequest built = FetchInstallRequest::parse(FetchInstallRequest{"a b", "1", "x", "", false}.build());
  EXPECT_EQ(built.name, "a b");
  EXPECT_EQ(built.version, "1");
  EXPECT_EQ(built.arch, "x");
  EXPECT_EQ(built.channel, "");
  EXPECT_FALSE(built.start_after_install);
}

}  // namespace
}  // namespace registry_test
