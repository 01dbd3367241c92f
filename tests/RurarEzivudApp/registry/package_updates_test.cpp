// Package updates on their worker threads over a real package manager and
// the registry stand-in: the phases an update passes, its failures, two
// updates of one package, and what closing does with running updates.
#include "RurarEzivudApp/registry/package_updates.h"

#include <stdlib.h>

#include <algorithm>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/shell/shell_command.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"

namespace rurarezivud {
void PrintTo(const UpdateStatus& status, std::ostream* out) {
  *out << "{" << status.phase << ", " << status.error << ", " << status.target_version << "}";
}
}  // namespace rurarezivud

namespace registry_test {
namespace {

using rurarezivud::PackageUpdates;
using rurarezivud::RegistryClient;
using rurarezivud::UpdateStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmarch::run_shell;
using velmarch::shell_word;

class PackageUpdatesTest : public RegistryFixtureTest {
 protected:
  void SetUp() override {
    RegistryFixtureTest::SetUp();
    ::unsetenv(RegistryClient::K_STALL_SECONDS_ENV);
    downloads_ = dir_ + "/downloads";
    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(downloads_)).ok());
    client_ = std::make_unique<RegistryClient>(registry_.url());
    updates_ = std::make_unique<PackageUpdates>(downloads_, *client_, service());
  }
  void TearDown() override {
    updates_.reset();
    ::unsetenv(RegistryClient::K_STALL_SECONDS_ENV);
    RegistryFixtureTest::TearDown();
  }

  // Waits until the update of `name` to `version` has ended; its last status.
  std::optional<UpdateStatus> ended(const std::string& name, const std::string& version) {
    std::optional<UpdateStatus> status;
    eventually([&] {
      status = updates_->status(name);
      return status && status->target_version == version && (status->phase == "done" || status->phase == "error");
    });
    return status;
  }

  std::string downloads_;
  std::unique_ptr<RegistryClient> client_;
  std::unique_ptr<PackageUpdates> updates_;
};

TEST_F(PackageUpdatesTest, AnUpdatePassesItsPhasesInOrderToDone) {
  ASSERT_TRUE(install("good", "web", "1.0").ok);
  // Slow enough that the download is seen under way.
  serve_artifact("good", "web", "2.0", "main", {.mode = "slow", .chunk = 256, .interval = 0.01});
  EXPECT_EQ(updates_->status("web"), std::nullopt);
  updates_->run_update_async("web", "", "2.0", kArch);

  const std::vector<std::string> order = {"downloading", "installing", "starting", "done"};
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    const std::optional<UpdateStatus> status = updates_->status("web");
    if (!status) return false;
    EXPECT_EQ(status->target_version, "2.0");
    EXPECT_EQ(status->error, "");
    if (seen.empty() || seen.back() != status->phase) seen.push_back(status->phase);
    return status->phase == "done" || status->phase == "error";
  }));
  EXPECT_EQ(seen.front(), "downloading");
  EXPECT_EQ(seen.back(), "done");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto at = [&](const std::string& phase) { return std::find(order.begin(), order.end(), phase) - order.begin(); };
    EXPECT_LT(at(seen[i - 1]), at(seen[i])) << seen[i - 1] << " then " << seen[i];
  }
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"done", "", "2.0"}));
  EXPECT_EQ(version_of("web"), "2.0");
  EXPECT_EQ(status_of("web"), "running");
  EXPECT_EQ(starts("web").size() >= 1, true);
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "2.0")));
}

TEST_F(PackageUpdatesTest, AFailedStepEndsInErrorWithItsText) {
  struct Case {
    std::string what;
    std::string kind;  // artifact served, or "" for none
    std::string version;
    UpdateStatus status;
    std::string installed_version;  // afterwards
  };
  serve_artifact("noexec", "web", "3.0");
  serve_artifact("badsum", "web", "4.0");
  const std::vector<Case> cases = {
      {"the registry has no such artifact", "", "2.0", {"error", "download failed: " + artifact_url("web", "2.0"), "2.0"}, "1.0"},
      {"the install fails", "badsum", "4.0",
       {"error", "install: checksum mismatch - refusing to install a corrupt/tampered artifact", "4.0"}, "1.0"},
      // The new version stays installed.
      {"the start fails", "noexec", "3.0", {"error", "start: manifest has no \"executable\" field", "3.0"}, "3.0"},
      {"a slash in the version", "", "../2.0", {"error", "name, version and arch must not contain \"/\"", "../2.0"}, "3.0"},
  };
  ASSERT_TRUE(install("good", "web", "1.0").ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.clear_log();
    updates_->run_update_async("web", "main", c.version, kArch);
    EXPECT_EQ(ended("web", c.version), c.status);
    EXPECT_EQ(version_of("web"), c.installed_version);
    if (c.version.find('/') != std::string::npos) {
      EXPECT_THAT(registry_.requests(), IsEmpty());
    } else {
      EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", c.version)));
    }
  }
  EXPECT_EQ(updates_->status("other"), std::nullopt);
}

TEST_F(PackageUpdatesTest, TwoUpdatesOfOnePackageRunOneAfterTheOther) {
  const FixtureRoute slow{.mode = "slow", .chunk = 512, .interval = 0.01};
  serve_artifact("good", "web", "1.0", "main", slow);
  serve_artifact("good", "web", "2.0", "main", slow);
  updates_->run_update_async("web", "main", "1.0", kArch);
  updates_->run_update_async("web", "main", "2.0", kArch);
  ASSERT_TRUE(eventually([&] {
    const std::vector<LoggedRequest> log = registry_.log();
    return log.size() == 2 && log[1].finished >= 0;
  }));
  const std::vector<LoggedRequest> log = registry_.log();
  EXPECT_GE(log[1].received, log[0].finished) << "the second update downloaded while the first did";
  const std::string last = log[1].path == artifact_path_of("web", "2.0") ? "2.0" : "1.0";
  EXPECT_TRUE(eventually([&] { return updates_->status("web") == UpdateStatus{"done", "", last}; }));
  EXPECT_EQ(version_of("web"), last);
}

TEST_F(PackageUpdatesTest, UpdatesOfOtherPackagesDoNotWait) {
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  RegistryClient patient(registry_.url());
  PackageUpdates updates(downloads_, patient, service());
  registry_.set(artifact_path_of("held", "1.0"), {.body = "x", .mode = "stall", .length = 100});
  updates.run_update_async("held", "main", "1.0", kArch);
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  serve_artifact("good", "web", "1.0");
  updates.run_update_async("web", "main", "1.0", kArch);
  EXPECT_TRUE(eventually([&] { return updates.status("web") == UpdateStatus{"done", "", "1.0"}; }));
  EXPECT_EQ(updates.status("held"), (UpdateStatus{"downloading", "", "1.0"}));
  registry_.stop();
  EXPECT_TRUE(eventually([&] { return updates.status("held")->phase == "error"; }));
}

// close() lets a running update finish within its bound; an update still
// downloading after it is left behind and never reaches the package
// manager, which may already be gone (the AddressSanitizer build checks it).
TEST_F(PackageUpdatesTest, ClosingWaitsForRunningUpdatesWithinItsBound) {
  serve_artifact("good", "web", "1.0", "main", {.mode = "slow", .chunk = 512, .interval = 0.01});
  updates_->run_update_async("web", "main", "1.0", kArch);
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  updates_->close();
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"done", "", "1.0"}));
  EXPECT_EQ(version_of("web"), "1.0");
  updates_->run_update_async("web", "main", "1.0", kArch);
  updates_->run_update("web", "main", "1.0", kArch);
  EXPECT_EQ(registry_.log().size(), 1u) << "nothing begins after close";

  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  auto patient = std::make_unique<RegistryClient>(registry_.url());
  auto stalled = std::make_unique<PackageUpdates>(downloads_, *patient, service());
  registry_.set(artifact_path_of("api", "1.0"), {.body = "x", .mode = "stall", .length = 100});
  stalled->run_update_async("api", "main", "1.0", kArch);
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 2; }));
  auto closed = std::async(std::launch::async, [&] { stalled.reset(); });
  ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready) << "close did not return";
  // Its download was ended: no curl outlives the daemon.
  EXPECT_TRUE(eventually([&] { return !command_running(artifact_path_of("api", "1.0")); }));
  EXPECT_FALSE(package_test::exists(downloads_ + "/api-1.0-" + kArch + ".tar.gz.tmp"));
  patient.reset();
  service_.reset();
  EXPECT_EQ(registry_.log().size(), 2u);
}

}  // namespace
}  // namespace registry_test
