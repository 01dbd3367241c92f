// Package updates on their worker threads over a real package manager and
// the registry stand-in: the phases an update passes, its failures, two
// updates of one package, and what closing does with running updates.
#include "RurarEzivudApp/registry/package_updates.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/support/capturing_logger.h"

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

// The threads of this process, as the kernel counts them.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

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
  ASSERT_EQ(updates_->run_update_async(package_request("web", "", "2.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  // Visible at once, before any worker may have taken it.
  const std::optional<UpdateStatus> first = updates_->status("web");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->phase, ::testing::AnyOf("queued", "downloading"));
  EXPECT_EQ(first->target_version, "2.0");

  const std::vector<std::string> order = {"queued", "downloading", "installing", "starting", "done"};
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    const std::optional<UpdateStatus> status = updates_->status("web");
    if (!status) return false;
    EXPECT_EQ(status->target_version, "2.0");
    EXPECT_EQ(status->error, "");
    if (seen.empty() || seen.back() != status->phase) seen.push_back(status->phase);
    return status->phase == "done" || status->phase == "error";
  }));
  EXPECT_THAT(seen.front(), ::testing::AnyOf("queued", "downloading"));
  EXPECT_EQ(seen.back(), "done");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto at = [&](const std::string& phase) { return std::find(order.begin(), order.end(), phase) - order.begin(); };
    EXPECT_LT(at(seen[i - 1]), at(seen[i])) << seen[i - 1] << " then " << seen[i];
  }
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"done", "", "2.0"}));
  EXPECT_EQ(version_of("web"), "2.0");
  EXPECT_EQ(status_of("web"), "running");
  // The started program notes itself a moment after the start.
  EXPECT_GE(wait_starts("web", 1).size(), 1u);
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
      {"the registry has no such artifact", "", "2.0", {"error", "download failed: " + artifact_url("web", "2.0") + ": the registry answered 404: not found", "2.0"}, "1.0"},
      {"the install fails", "badsum", "4.0",
       {"error", "install: checksum mismatch - refusing to install a corrupt/tampered artifact", "4.0"}, "1.0"},
      // The new version stays installed.
      {"the start fails", "noexec", "3.0", {"error", "start: manifest has no \"executable\" field", "3.0"}, "3.0"},
      {"a slash in the version", "", "../2.0", {"error", "name, version and arch must not contain \"/\"", "../2.0"}, "3.0"},
      {"a version the installer refuses", "", "..", {"error", "install: name/version required", ".."}, "3.0"},
      {"a NUL in the version", "", std::string("2\0" "0", 3),
       {"error", "name, version and arch must not contain a NUL byte", std::string("2\0" "0", 3)}, "3.0"},
  };
  ASSERT_TRUE(install("good", "web", "1.0").ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.clear_log();
    updates_->run_update_async(package_request("web", "main", c.version, K_ARCH));
    EXPECT_EQ(ended("web", c.version), c.status);
    EXPECT_EQ(version_of("web"), c.installed_version);
    if (c.kind.empty() && c.version != "2.0") {
      EXPECT_THAT(registry_.requests(), IsEmpty());
    } else {
      EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", c.version)));
    }
  }
  EXPECT_EQ(updates_->status("other"), std::nullopt);
}

// While one update of a package runs, a newer request waits and replaces
// an older waiting one; the table shows the newest request at once.
TEST_F(PackageUpdatesTest, ANewerRequestReplacesTheWaitingOne) {
  serve_artifact("good", "web", "1.0", "main", {.mode = "slow", .chunk = 256, .interval = 0.02});
  serve_artifact("good", "web", "3.0");
  ASSERT_EQ(updates_->run_update_async(package_request("web", "main", "1.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  ASSERT_EQ(updates_->run_update_async(package_request("web", "main", "2.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"queued", "", "2.0"}));
  ASSERT_EQ(updates_->run_update_async(package_request("web", "main", "3.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"queued", "", "3.0"}));
  EXPECT_EQ(ended("web", "3.0"), (UpdateStatus{"done", "", "3.0"}));
  EXPECT_EQ(version_of("web"), "3.0");
  EXPECT_THAT(registry_.requests(),
              ElementsAre("GET " + artifact_path_of("web", "1.0"), "GET " + artifact_path_of("web", "3.0")));
}

// A fixed pool runs the updates: with every worker held by a stalled
// download, K_MAX_WAITING more packages wait and the next one is refused.
TEST_F(PackageUpdatesTest, RequestsPastTheBoundAreRefusedAndNoThreadIsStartedForThem) {
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  RegistryClient patient(registry_.url());
  PackageUpdates updates(downloads_, patient, service());
  const std::size_t threads_before = thread_count();
  for (std::size_t i = 0; i < PackageUpdates::K_WORKERS; ++i) {
    const std::string name = "held" + std::to_string(i);
    registry_.set(artifact_path_of(name, "1.0"), {.body = "x", .mode = "stall", .length = 100});
    ASSERT_EQ(updates.run_update_async(package_request(name, "main", "1.0", K_ARCH)),
              PackageUpdates::Submitted::kAccepted);
  }
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == PackageUpdates::K_WORKERS; }));
  for (std::size_t i = 0; i < PackageUpdates::K_MAX_WAITING; ++i) {
    const std::string name = "wait" + std::to_string(i);
    ASSERT_EQ(updates.run_update_async(package_request(name, "main", "1.0", K_ARCH)),
              PackageUpdates::Submitted::kAccepted) << i;
    EXPECT_EQ(updates.status(name), (UpdateStatus{"queued", "", "1.0"}));
  }
  EXPECT_EQ(updates.run_update_async(package_request("one-more", "main", "1.0", K_ARCH)),
            PackageUpdates::Submitted::kBusy);
  EXPECT_EQ(updates.status("one-more"), std::nullopt);
  // A package that waits already takes a new target.
  EXPECT_EQ(updates.run_update_async(package_request("wait0", "main", "2.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  EXPECT_EQ(updates.status("wait0"), (UpdateStatus{"queued", "", "2.0"}));
  // The shell each download runs in is a child process, not a thread of ours.
  EXPECT_LE(thread_count(), threads_before);
  EXPECT_EQ(registry_.log().size(), PackageUpdates::K_WORKERS);
  updates.close();
  EXPECT_EQ(updates.status("wait1"), (UpdateStatus{"error", "update abandoned: the daemon is stopping", "1.0"}));
  EXPECT_EQ(updates.run_update_async(package_request("late", "main", "1.0", K_ARCH)),
            PackageUpdates::Submitted::kClosed);
}

// The table keeps a bounded number of packages, the oldest ended ones going
// first, and cuts long error texts.
TEST_F(PackageUpdatesTest, TheStatusTableIsBoundedInEntriesAndBytes) {
  const std::size_t total = PackageUpdates::K_MAX_STATUS_ENTRIES + 10;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string name = "p" + std::to_string(i);
    // Refused before any download, so each ends at once.
    ASSERT_EQ(updates_->run_update_async(package_request(name, "main", ".", K_ARCH)),
              PackageUpdates::Submitted::kAccepted);
    ASSERT_TRUE(ended(name, ".")) << i;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < total; ++i) kept += updates_->status("p" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(kept, PackageUpdates::K_MAX_STATUS_ENTRIES);
  EXPECT_EQ(updates_->status("p0"), std::nullopt);
  EXPECT_EQ(updates_->status("p" + std::to_string(total - 1)),
            (UpdateStatus{"error", "install: name/version required", "."}));

  // A download error names the URL: three bytes for each byte of these
  // (U+00E9, two bytes of UTF-8, as many as a part holds).
  std::string wide;
  while (wide.size() + 2 <= PackageUpdates::K_MAX_PART_BYTES) wide += "\xc3\xa9";
  registry_.stop();
  ASSERT_EQ(updates_->run_update_async(package_request(wide, wide, wide, wide)), PackageUpdates::Submitted::kAccepted);
  const std::optional<UpdateStatus> failed = ended(wide, wide);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->phase, "error");
  EXPECT_EQ(failed->error.size(), PackageUpdates::K_MAX_ERROR_BYTES);
  EXPECT_EQ(failed->error.rfind("download failed: ", 0), 0u) << failed->error;
}

// A failed update or fetch-install is logged once with its whole text, a
// script's lines joined in one log line; one that succeeds is not. The
// table keeps the end of a long reason, where the script's last line is.
TEST_F(PackageUpdatesTest, FailuresAreLoggedOnceWithTheirText) {
  test_support::CapturingLogger log;
  PackageUpdates updates(downloads_, *client_, service(), &log);
  serve_artifact("installtells", "web", "2.0");
  serve_artifact("installfloods", "web", "3.0");
  serve_artifact("good", "web", "4.0");
  const std::string told = "install: install.sh exited non-zero - rolled back, nothing installed (exit status 3); "
                           "its last output:\nchecking disk\ndisk check failed";
  const auto ended_in = [&](const std::string& version) {
    std::optional<UpdateStatus> status;
    eventually([&] {
      status = updates.status("web");
      return status && status->target_version == version && (status->phase == "done" || status->phase == "error");
    });
    return status;
  };
  ASSERT_EQ(updates.run_update_async(package_request("web", "main", "2.0", K_ARCH)), PackageUpdates::Submitted::kAccepted);
  EXPECT_EQ(ended_in("2.0"), (UpdateStatus{"error", told, "2.0"}));
  ASSERT_EQ(updates.run_update_async(package_request("web", "main", "3.0", K_ARCH)), PackageUpdates::Submitted::kAccepted);
  const std::optional<UpdateStatus> flooded = ended_in("3.0");
  ASSERT_TRUE(flooded);
  EXPECT_EQ(flooded->error.size(), PackageUpdates::K_MAX_ERROR_BYTES);
  EXPECT_EQ(flooded->error.rfind("install: install.sh exited non-zero - rolled back, nothing installed (exit status 2)", 0), 0u);
  EXPECT_TRUE(flooded->error.ends_with("\nline 2999 of the check\nline 3000 of the check")) << flooded->error;
  EXPECT_NE(flooded->error.find(" … "), std::string::npos);
  std::promise<velmarch::PackageManagerReply> replied;
  ASSERT_EQ(updates.fetch_install_async(package_request("api", "main", "1.0", K_ARCH), true,
                                        [&](const velmarch::PackageManagerReply& r) { replied.set_value(r); }),
            PackageUpdates::Submitted::kAccepted);
  std::future<velmarch::PackageManagerReply> reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(K_PATIENCE), std::future_status::ready);
  const std::string missing = reply.get().error;
  ASSERT_EQ(updates.run_update_async(package_request("web", "main", "4.0", K_ARCH)), PackageUpdates::Submitted::kAccepted);
  EXPECT_EQ(ended_in("4.0"), (UpdateStatus{"done", "", "4.0"}));

  std::vector<std::string> errors;
  for (const auto& [level, message] : log.lines()) {
    if (level >= LogLevel::WARNING) errors.push_back(message);
  }
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "update of web to 2.0 failed: install: install.sh exited non-zero - rolled back, nothing installed "
                       "(exit status 3); its last output: | checking disk | disk check failed");
  EXPECT_TRUE(errors[1].starts_with("update of web to 3.0 failed: install: install.sh exited non-zero")) << errors[1];
  EXPECT_TRUE(errors[1].ends_with(" | line 3000 of the check")) << errors[1];
  EXPECT_EQ(errors[1].find(" … "), std::string::npos) << "the log holds the whole reason";
  EXPECT_EQ(errors[2], "fetch-install of api 1.0 failed: " + missing);
  for (const auto& [level, message] : log.lines()) EXPECT_EQ(level, LogLevel::ERROR) << message;
}

TEST_F(PackageUpdatesTest, TwoUpdatesOfOnePackageRunOneAfterTheOther) {
  const FixtureRoute slow{.mode = "slow", .chunk = 512, .interval = 0.01};
  serve_artifact("good", "web", "1.0", "main", slow);
  serve_artifact("good", "web", "2.0", "main", slow);
  updates_->run_update_async(package_request("web", "main", "1.0", K_ARCH));
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  updates_->run_update_async(package_request("web", "main", "2.0", K_ARCH));
  ASSERT_TRUE(eventually([&] {
    const std::vector<LoggedRequest> log = registry_.log();
    return log.size() == 2 && log[1].finished >= 0;
  }));
  const std::vector<LoggedRequest> log = registry_.log();
  EXPECT_GE(log[1].received, log[0].finished) << "the second update downloaded while the first did";
  EXPECT_EQ(log[1].path, artifact_path_of("web", "2.0"));
  EXPECT_TRUE(eventually([&] { return updates_->status("web") == UpdateStatus{"done", "", "2.0"}; }));
  EXPECT_EQ(version_of("web"), "2.0");
}

// ("a-b", "1") and ("a", "b-1") would share a file named by name, version
// and arch: each request downloads into, and installs from, a file of its
// own, and leaves nothing behind.
TEST_F(PackageUpdatesTest, RequestsWhoseNamesRunTogetherNeverShareAFile) {
  const FixtureRoute held{.mode = "held"};
  serve_artifact("good", "a-b", "1", "main", held);
  serve_artifact("good", "a", "b-1", "main", held);
  ASSERT_EQ(updates_->run_update_async(package_request("a-b", "main", "1", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  ASSERT_EQ(updates_->run_update_async(package_request("a", "main", "b-1", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  // Both downloads are under way at once before either gets its bytes.
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 2; })) << ::testing::PrintToString(registry_.requests());
  registry_.release({artifact_path_of("a-b", "1"), artifact_path_of("a", "b-1")});
  EXPECT_EQ(ended("a-b", "1"), (UpdateStatus{"done", "", "1"}));
  EXPECT_EQ(ended("a", "b-1"), (UpdateStatus{"done", "", "b-1"}));
  EXPECT_EQ(test_support::read_file(install_dir("a-b", "1") + "/data/file.txt"), "a-b 1\n");
  EXPECT_EQ(test_support::read_file(install_dir("a", "b-1") + "/data/file.txt"), "a b-1\n");
  EXPECT_EQ(run_shell("ls -A " + shell_word(downloads_), true).output, "");
}

// A fetch-install waits its turn behind the package's running update, a
// later update waits behind it, and each gets its own reply once.
TEST_F(PackageUpdatesTest, FetchInstallsTakeTheirTurnsWithTheUpdatesOfTheirPackage) {
  serve_artifact("good", "web", "1.0", "main", {.mode = "held"});
  serve_artifact("good", "web", "2.0");
  serve_artifact("good", "web", "3.0");
  ASSERT_EQ(updates_->run_update_async(package_request("web", "main", "1.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  std::mutex mutex;
  std::vector<std::string> replies;
  const auto answer = [&](const std::string& tag) {
    return [&, tag](const velmarch::PackageManagerReply& reply) {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back(tag + " " + (reply.ok ? "ok" : reply.error));
    };
  };
  const auto answered = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return replies;
  };
  ASSERT_EQ(updates_->fetch_install_async(package_request("web", "", "2.0", K_ARCH), false, answer("2.0")),
            PackageUpdates::Submitted::kAccepted);
  ASSERT_EQ(updates_->fetch_install_async(package_request("other", "main", "..", K_ARCH), true, answer("refused")),
            PackageUpdates::Submitted::kAccepted);
  ASSERT_EQ(updates_->run_update_async(package_request("web", "main", "3.0", K_ARCH)),
            PackageUpdates::Submitted::kAccepted);
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"queued", "", "3.0"}));
  ASSERT_TRUE(eventually([&] { return answered().size() == 1; }));
  EXPECT_EQ(answered(), (std::vector<std::string>{"refused fetch_install: install: name/version required"}));

  registry_.release({artifact_path_of("web", "1.0")});
  EXPECT_EQ(ended("web", "3.0"), (UpdateStatus{"done", "", "3.0"}));
  EXPECT_EQ(answered(), (std::vector<std::string>{"refused fetch_install: install: name/version required", "2.0 ok"}));
  EXPECT_EQ(version_of("web"), "3.0");
  EXPECT_THAT(registry_.requests(), ElementsAre("GET " + artifact_path_of("web", "1.0"), "GET " + artifact_path_of("web", "2.0"),
                                                "GET " + artifact_path_of("web", "3.0")));
  EXPECT_EQ(updates_->status("other"), std::nullopt) << "a fetch-install writes no status";
}

// Closing answers the waiting fetch-installs and the running one, each once.
TEST_F(PackageUpdatesTest, ClosingAnswersEveryFetchInstall) {
  serve_artifact("good", "web", "1.0", "main", {.mode = "held"});
  std::mutex mutex;
  std::vector<std::string> replies;
  const auto answer = [&](const velmarch::PackageManagerReply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back(reply.ok ? "ok" : reply.error);
  };
  ASSERT_EQ(updates_->fetch_install_async(package_request("web", "main", "1.0", K_ARCH), true, answer),
            PackageUpdates::Submitted::kAccepted);
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  ASSERT_EQ(updates_->fetch_install_async(package_request("web", "main", "1.0", K_ARCH), true, answer),
            PackageUpdates::Submitted::kAccepted);
  updates_->close();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return replies.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(replies.at(0), "fetch_install: the daemon is stopping");
  EXPECT_EQ(replies.at(1), "fetch_install: download failed: " + artifact_url("web", "1.0"));
  EXPECT_EQ(updates_->fetch_install_async(package_request("web", "main", "1.0", K_ARCH), true, answer),
            PackageUpdates::Submitted::kClosed);
}

TEST_F(PackageUpdatesTest, UpdatesOfOtherPackagesDoNotWait) {
  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  RegistryClient patient(registry_.url());
  PackageUpdates updates(downloads_, patient, service());
  registry_.set(artifact_path_of("held", "1.0"), {.body = "x", .mode = "stall", .length = 100});
  updates.run_update_async(package_request("held", "main", "1.0", K_ARCH));
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  serve_artifact("good", "web", "1.0");
  updates.run_update_async(package_request("web", "main", "1.0", K_ARCH));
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
  updates_->run_update_async(package_request("web", "main", "1.0", K_ARCH));
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 1; }));
  updates_->close();
  EXPECT_EQ(updates_->status("web"), (UpdateStatus{"done", "", "1.0"}));
  EXPECT_EQ(version_of("web"), "1.0");
  EXPECT_EQ(updates_->run_update_async(package_request("web", "main", "1.0", K_ARCH)),
            PackageUpdates::Submitted::kClosed);
  EXPECT_EQ(registry_.log().size(), 1u) << "nothing begins after close";

  ::setenv(RegistryClient::K_STALL_SECONDS_ENV, "3600", 1);
  auto patient = std::make_unique<RegistryClient>(registry_.url());
  auto stalled = std::make_unique<PackageUpdates>(downloads_, *patient, service());
  registry_.set(artifact_path_of("api", "1.0"), {.body = "x", .mode = "stall", .length = 100});
  stalled->run_update_async(package_request("api", "main", "1.0", K_ARCH));
  ASSERT_TRUE(eventually([&] { return registry_.log().size() == 2; }));
  auto closed = std::async(std::launch::async, [&] { stalled.reset(); });
  ASSERT_EQ(closed.wait_for(K_PATIENCE), std::future_status::ready) << "close did not return";
  // Its download was ended: no curl outlives the daemon.
  EXPECT_TRUE(eventually([&] { return !command_running(artifact_path_of("api", "1.0")); }));
  EXPECT_EQ(run_shell("ls -A " + shell_word(downloads_), true).output, "") << "the download file was left";
  patient.reset();
  service_.reset();
  EXPECT_EQ(registry_.log().size(), 2u);
}

}  // namespace
}  // namespace registry_test
