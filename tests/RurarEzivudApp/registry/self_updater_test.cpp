// The self-updater against the registry stand-in: version ordering, the
// check over fixture version lists, and update_to replacing an injected
// executable file with the build of real artifacts (tar, gzip, shasum),
// every failure leaving that file as it was.
#include "RurarEzivudApp/registry/self_updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "framework/system/shell_command.h"
#include "RurarEzivudApp/platform_arch.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/support/failure_text.h"
#include "tests/support/eventually.h"
#include "tests/support/loop_file_system.h"
#include "tests/support/power_cut_file_layer.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using rurarezivud::compare_semver;
using rurarezivud::is_semver_newer;
using rurarezivud::parse_semver_key;
using rurarezivud::SelfUpdater;
using test_support::failure_text;
using test_support::FixtureBuild;
using test_support::FixtureRoute;
using test_support::read_file;
using test_support::write_file;
using velmarch::run_shell;
using velmarch::shell_word;

constexpr const char* K_PACKAGE = "rurarezivud";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SemverTest, VersionsCompareAsTheTableSays) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3-dev.7", 1},      // a release after its dev builds
      {"1.2.3-dev.7", "1.2.3-dev.6", 1},  // dev numbers
      {"1.2.3-dev.2", "1.2.3-dev.10", -1},
      {"1.2.3-dev.2", "1.2.3", -1},
      {"1.2.3-dev.1", "1.2.2", 1},
      {"1.2.3-rc.1", "1.2.3", 0},  // "rc" means nothing
      {"1.2.3-rc.9", "1.2.3-rc.1", 0},
      {"1.2", "1.2.0", 0},  // missing parts
      {"1", "1.0.0", 0},
      {"1.2-dev.3", "1.2.0", 0},  // dev only after all three numbers
      {"", "0.0.0", 0},
      {"v1.2.3", "0.0.0", 0},  // a leading "v" reads as nothing
      {"v9.0.0", "0.0.1", -1},
      {"10.0.0", "9.9.9", 1},  // numbers, not text
      {"1.10.0", "1.9.0", 1},
      {"1.2.10", "1.2.9", 1},
      {"2.0.0", "10.0.0", -1},
      {" 1. 2. 3", "1.2.3", 0},  // blanks before a number
      {"1.2.3dev.4", "1.2.3-dev.4", 0},
      {"1.2.3-dev.", "1.2.3-dev.0", 0},
      {"-1.0.0", "0.0.0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_semver(std::string(c.a), std::string(c.b)), c.order);
    EXPECT_EQ(compare_semver(std::string(c.b), std::string(c.a)), -c.order);
    EXPECT_EQ(is_semver_newer(c.a, c.b), c.order > 0);
  }
  const rurarezivud::SemverKey key = parse_semver_key("3.14.159-dev.26");
  EXPECT_EQ(key.major, 3);
  EXPECT_EQ(key.minor, 14);
  EXPECT_EQ(key.patch, 159);
  EXPECT_TRUE(key.is_dev);
  EXPECT_EQ(key.dev_number, 26);
  EXPECT_EQ(parse_semver_key("99999999999.0.0").major, 2147483647);
}

class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(dir_.path("bin")) + " " + shell_word(dir_.path("builds"))).ok());
    executable_ = dir_.path("bin/rurarezivud");
    write_file(executable_, K_OLD_BUILD);
    ASSERT_EQ(::chmod(executable_.c_str(), 0700), 0);
    new_build_ = dir_.path("builds/new-daemon");
    write_file(new_build_, K_NEW_BUILD);
    ASSERT_EQ(::chmod(new_build_.c_str(), 0700), 0);
  }

  SelfUpdater::Paths paths() const { return {executable_, dir_.path("work-")}; }

  std::unique_ptr<SelfUpdater> updater(SelfUpdater::Paths paths, std::string current = "0.0.0") {
    return std::make_unique<SelfUpdater>(client_, K_PACKAGE, "rurarezivud", arch_, std::move(current),
                                         [this](const std::string& reason) { reboots_.push_back(reason); },
                                         std::move(paths));
  }

  // Builds an artifact of `kind` around `build` (by default the new build)
  // and serves it as `version`.
  void serve(const std::string& kind, const std::string& version, FixtureRoute route = {},
             const std::string& build = "") {
    const std::string out = dir_.path("builds/" + kind + ".tar.gz");
    ASSERT_TRUE(test_support::make_self_update_artifact(out, kind, build.empty() ? new_build_ : build)) << kind;
    registry_.serve_artifact_file(K_PACKAGE, "main", version, arch_, out, route);
  }

  std::string artifact_url(const std::string& version) const {
    return registry_.url() + test_support::RegistryFixture::artifact_path(K_PACKAGE, "main", version, arch_);
  }

  // Arms `guard` as the restart into the update `reason` does, runs `end`,
  // which takes the pending marker (a commit, or the watchdog's steps), and
  // returns once the watchdog arm() started over this process is gone.
  static void arm_and_end(const rurarezivud::SelfUpdateGuard& guard, const std::string& reason,
                          const std::function<void()>& end) {
    std::string executable = guard.executable();
    char* const argv[] = {executable.data(), nullptr};
    ASSERT_TRUE(guard.arm(reason, argv).ok());
    const velmarch::UniqueFd marker = velmarch::open_regular_for_reading(
        guard.executable() + rurarezivud::SelfUpdateGuard::K_PENDING_SUFFIX);
    ASSERT_TRUE(marker);
    end();
    // The watchdog holds its lock on the marker for as long as it lives.
    ASSERT_TRUE(test_support::eventually([&] { return ::flock(marker.get(), LOCK_EX | LOCK_NB) == 0; }));
  }

  // What a next start whose web server listens does with the markers of
  // `executable`: it commits what is pending when no watchdog survived.
  static void settle_next_start(const std::string& executable) {
    const rurarezivud::SelfUpdateGuard guard(executable);
    if (!guard.watched()) guard.commit();
  }

  // For as long as it lives, the watchdog of an update armed in this
  // process neither reaches its limit nor its window.
  class PatientWatchdog {
   public:
    PatientWatchdog() {
      ::setenv(rurarezivud::SelfUpdateGuard::K_CONFIRM_LIMIT_ENV, "3600", 1);
      ::setenv(rurarezivud::SelfUpdateGuard::K_COMMIT_WINDOW_ENV, "3600", 1);
    }
    ~PatientWatchdog() {
      ::unsetenv(rurarezivud::SelfUpdateGuard::K_CONFIRM_LIMIT_ENV);
      ::unsetenv(rurarezivud::SelfUpdateGuard::K_COMMIT_WINDOW_ENV);
    }
  };

  static constexpr const char* K_OLD_BUILD = "#!/bin/sh\necho old build\n";
  // A build that answers --version as this program does.
  static constexpr const char* K_NEW_BUILD = "#!/bin/sh\necho rurarezivud 1.4.0\n";

  const std::string arch_ = rurarezivud::detect_platform_arch();
  test_support::TempDir dir_;
  test_support::RegistryFixture registry_;
  rurarezivud::RegistryClient client_{registry_.url()};
  std::string executable_;
  std::string new_build_;
  std::vector<std::string> reboots_;
};

TEST_F(SelfUpdaterTest, CheckFindsTheNewestBuildOfThisPlatform) {
  const std::string other = arch_ == "arm64-darwin" ? "x86_64-linux" : "arm64-darwin";
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nothing: no route (404)
    std::string current;
    bool available;
    std::string latest;
    std::string error;  // a prefix of the error
  };
  const std::string no_build = "no build for arch \"" + arch_ + "\" found in registry";
  const std::vector<Case> cases = {
      {"newest for this platform",
       test_support::versions_body({{"1.0.0", arch_}, {"1.2.0", arch_}, {"9.9.9", other}, {"1.1.0", arch_}}),
       "0.0.0", true, "1.2.0", ""},
      {"ties keep the earlier",
       test_support::versions_body({{"2.0.0-rc.1", arch_}, {"2.0.0", arch_}, {"1.0.0", arch_}}), "0.0.0", true,
       "2.0.0-rc.1", ""},
      {"a release after its dev build",
       test_support::versions_body({{"2.0.0-dev.4", arch_}, {"2.0.0", arch_}, {"2.0.0-dev.9", arch_}}), "0.0.0",
       true, "2.0.0", ""},
      {"nothing newer than the current", test_support::versions_body({{"1.2.0", arch_}, {"1.1.0", arch_}}), "1.2.0",
       false, "1.2.0", ""},
      {"only other platforms", test_support::versions_body({{"9.9.9", other}}), "0.0.0", false, "", no_build},
      {"no versions", R"({"builds":[{"arch":")" + arch_ + R"(","version":"1.0.0"}]})", "0.0.0", false, "", no_build},
      {"versions not an array", R"({"versions":{"arch":")" + arch_ + R"("}})", "0.0.0", false, "", no_build},
      {"texts only", R"({"versions":[{"arch":")" + arch_ + R"(","version":7}]})", "0.0.0", false, "", no_build},
      {"not JSON", "<html>busy</html>", "0.0.0", false, "", "malformed registry response: tiny_json: "},
      {"empty body", "", "0.0.0", false, "", "malformed registry response: tiny_json: "},
      {"no route", std::nullopt, "0.0.0", false, "", "the registry answered 404: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.reset();
    if (c.body) registry_.set("/api/packages/rurarezivud/main", {.body = *c.body});
    const SelfUpdater::CheckResult result = updater(paths(), c.current)->check();
    EXPECT_EQ(result.available, c.available);
    EXPECT_EQ(result.latest_version, c.latest);
    EXPECT_EQ(result.current_version, c.current);
    EXPECT_EQ(result.arch, arch_);
    EXPECT_EQ(result.error.substr(0, c.error.size()), c.error) << result.error;
    if (c.error.empty()) {
      EXPECT_EQ(result.error, "");
    }
    EXPECT_EQ(registry_.requests(), std::vector<std::string>{"GET /api/packages/rurarezivud/main"});
  }

  registry_.stop();
  const SelfUpdater::CheckResult down = updater(paths())->check();
  EXPECT_FALSE(down.available);
  // It says it could not look, and where it tried.
  EXPECT_THAT(down.error, ::testing::StartsWith("couldn't reach registry at " + registry_.url() +
                                                ", so there was no check for updates: Failed to connect to 127.0.0.1"));
  EXPECT_EQ(down.latest_version, "");
}

TEST_F(SelfUpdaterTest, UpdateToReplacesTheFileAndRequestsTheReboot) {
  for (const char* kind : {"good", "nosha"}) {
    SCOPED_TRACE(kind);
    write_file(executable_, K_OLD_BUILD);
    ASSERT_EQ(::chmod(executable_.c_str(), 0700), 0);
    reboots_.clear();
    serve(kind, "1.4.0");
    std::unique_ptr<SelfUpdater> self = updater(paths());
    EXPECT_EQ(failure_text(self->update_to("1.4.0")), std::nullopt);
    EXPECT_EQ(read_file(executable_), K_NEW_BUILD);
    EXPECT_EQ(mode_of(executable_), 0755u);
    // The replaced build is kept until the new one has come up.
    EXPECT_EQ(read_file(executable_ + ".previous"), K_OLD_BUILD);
    EXPECT_FALSE(exists(executable_ + ".new"));
    EXPECT_FALSE(exists(self->work_dir()));
    EXPECT_EQ(self->work_dir(), dir_.path("work-") + std::to_string(::getpid()));
    EXPECT_EQ(reboots_, std::vector<std::string>{"self-update 0.0.0 -> 1.4.0"});
  }
  // The new file runs.
  EXPECT_EQ(run_shell(shell_word(executable_) + " --version", true).output, "rurarezivud 1.4.0\n");
}

// An update still within its commit window is one whose watchdog holds its
// marker locked: another update then is refused; a marker that nobody holds
// (its watchdog is gone) refuses nothing.
TEST_F(SelfUpdaterTest, AnUpdateIsRefusedWhileTheLastOneIsStillBeingProven) {
  const std::string marker = executable_ + rurarezivud::SelfUpdateGuard::K_PENDING_SUFFIX;
  write_file(marker, "self-update 0.0.0 -> 1.3.0");
  serve("good", "1.4.0");
  std::unique_ptr<SelfUpdater> self = updater(paths());
  // A lock of this process's own open of the marker, as a watchdog holds it.
  const int held = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_TRUE(self->guard().watched());
  EXPECT_EQ(self->guard().pending(), "self-update 0.0.0 -> 1.3.0");
  EXPECT_EQ(failure_text(self->update_to("1.4.0")),
            "self-update 0.0.0 -> 1.3.0 has not proven itself yet: try again once it has run for " +
                std::to_string(rurarezivud::SelfUpdateGuard::K_COMMIT_WINDOW_SECONDS) + " s");
  EXPECT_EQ(read_file(executable_), K_OLD_BUILD);
  EXPECT_TRUE(registry_.log().empty());

  ::close(held);
  EXPECT_FALSE(self->guard().watched());
  EXPECT_EQ(self->guard().pending(), std::nullopt);
  EXPECT_EQ(failure_text(self->update_to("1.4.0")), std::nullopt);
  EXPECT_EQ(read_file(executable_), K_NEW_BUILD);
  EXPECT_EQ(reboots_, std::vector<std::string>{"self-update 0.0.0 -> 1.4.0"});
}

TEST_F(SelfUpdaterTest, EveryFailedUpdateLeavesTheOldFileAsItWas) {
  struct Case {
    const char* kind;  // nullptr: nothing served
    std::string error;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {nullptr, "download failed: " + artifact_url("2.0.0")},
      {"notgzip", "tar extraction failed"},
      {"link", "tar extraction failed"},
      {"badmanifest", "malformed manifest: tiny_json: "},
      {"nopayload", "archive has no payload.tar"},
      {"wrongsha", "checksum mismatch - refusing to install a corrupt/tampered update"},
      {"uppersha", "checksum mismatch - refusing to install a corrupt/tampered update"},
      {"noexec", "manifest has no \"executable\" field"},
      {"payloadlink", "payload.tar extraction failed"},
      {"missingexec", "manifest's \"executable\" (bin/absent) not found in the artifact"},
      {"outside", "manifest's \"executable\" (../artifact.tar.gz) not found in the artifact"},
  };
  const std::string old_bytes = read_file(executable_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind != nullptr ? c.kind : "404");
    registry_.reset();
    if (c.kind != nullptr) serve(c.kind, "2.0.0");
    std::unique_ptr<SelfUpdater> self = updater(paths());
    const std::optional<std::string> error = failure_text(self->update_to("2.0.0"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->substr(0, c.error.size()), c.error) << *error;
    EXPECT_EQ(read_file(executable_), old_bytes);
    EXPECT_EQ(mode_of(executable_), 0700u);
    EXPECT_FALSE(exists(executable_ + ".new"));
    EXPECT_FALSE(exists(self->work_dir()));
    EXPECT_TRUE(reboots_.empty());
  }
  EXPECT_FALSE(exists("/etc.new")) << "nothing was written through the planted link";
}

TEST_F(SelfUpdaterTest, ABuildThatDoesNotRunIsNotInstalled) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"fails", "#!/bin/sh\necho rurarezivud 9.0.0\nexit 3\n", "it exited with status 3"},
      {"no program", std::string("\x7f" "ELF") + std::string(65, '\0'), "Exec format error"},
      {"another program", "#!/bin/sh\necho otherd 9.0.0\n", "it does not name rurarezivud"},
      {"no answer", "#!/bin/sh\n", "it does not name rurarezivud"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "it was ended by signal 9"},
  };
  const std::string old_bytes = read_file(executable_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string build = dir_.path(std::string("builds/") + c.name);
    write_file(build, c.bytes);
    ASSERT_EQ(::chmod(build.c_str(), 0755), 0);
    registry_.reset();
    serve("good", "9.0.0", {}, build);
    std::unique_ptr<SelfUpdater> self = updater(paths());
    EXPECT_EQ(failure_text(self->update_to("9.0.0")), "the new executable does not run: " + c.reason);
    EXPECT_EQ(read_file(executable_), old_bytes);
    EXPECT_EQ(mode_of(executable_), 0700u);
    EXPECT_FALSE(exists(executable_ + ".new"));
    EXPECT_FALSE(exists(self->work_dir()));
    EXPECT_TRUE(reboots_.empty());
  }
}

// A stop must not wait for, or leave behind, a new build that never answers
// its --version.
TEST_F(SelfUpdaterTest, AStopEndsAnInstallWhoseVersionRunHangs) {
  const std::string pid_file = dir_.path("version-pid");
  const std::string build = dir_.path("builds/hangs");
  write_file(build, "#!/bin/sh\necho $$ > " + velmarch::shell_word(pid_file) + "\nexec sleep 600\n");
  ASSERT_EQ(::chmod(build.c_str(), 0755), 0);
  serve("good", "9.0.0", {}, build);
  const std::string old_bytes = read_file(executable_);
  std::unique_ptr<SelfUpdater> self = updater(paths());
  auto update = std::async(std::launch::async, [&] { return failure_text(self->update_to("9.0.0")); });
  ASSERT_TRUE(registry_test::eventually([&] { return !read_file(pid_file).empty(); }));
  const pid_t version_run = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(version_run, 0);
  self->abort();
  ASSERT_EQ(update.wait_for(registry_test::K_PATIENCE), std::future_status::ready);
  EXPECT_EQ(update.get(), "the daemon is stopping");
  EXPECT_TRUE(::kill(version_run, 0) != 0 && errno == ESRCH) << "the --version run outlived the install";
  EXPECT_EQ(read_file(executable_), old_bytes);
  EXPECT_FALSE(exists(executable_ + ".new"));
  EXPECT_FALSE(exists(self->work_dir()));
  EXPECT_TRUE(reboots_.empty());
  // Once stopping, an update asks the registry for nothing.
  registry_.clear_log();
  EXPECT_EQ(failure_text(self->update_to("9.0.0")), "the daemon is stopping");
  EXPECT_TRUE(registry_.requests().empty());
}

TEST_F(SelfUpdaterTest, FailuresOfTheLocalSteps) {
  serve("good", "1.0.0");
  // No executable path: nothing is asked for or created.
  registry_.clear_log();
  std::unique_ptr<SelfUpdater> self = updater({"", dir_.path("work-")});
  EXPECT_EQ(failure_text(self->update_to("1.0.0")), "couldn't resolve this process's own executable path");
  EXPECT_TRUE(registry_.requests().empty());
  EXPECT_FALSE(exists(self->work_dir()));

  // The staged copy cannot be written.
  const std::string nowhere = dir_.path("absent/rurarezivud");
  self = updater({nowhere, dir_.path("work-")});
  EXPECT_EQ(failure_text(self->update_to("1.0.0")), "couldn't stage the new binary next to " + nowhere);
  EXPECT_FALSE(exists(nowhere + ".new"));
  EXPECT_FALSE(exists(self->work_dir()));

  // What it replaces cannot be kept (a directory): the staged copy goes.
  const std::string directory = dir_.path("bin");
  self = updater({directory, dir_.path("work-")});
  EXPECT_EQ(failure_text(self->update_to("1.0.0")),
            "couldn't keep " + directory + " as " + directory + ".previous: Operation not permitted");
  EXPECT_FALSE(exists(directory + ".new"));
  EXPECT_FALSE(exists(directory + ".previous"));
  EXPECT_FALSE(exists(self->work_dir()));

  // The work directory cannot be made.
  self = updater({executable_, dir_.path("absent/work-")});
  EXPECT_EQ(failure_text(self->update_to("1.0.0")),
            "couldn't create the self-update work directory " + self->work_dir() + ": No such file or directory");
  EXPECT_EQ(read_file(executable_), K_OLD_BUILD);
  EXPECT_TRUE(reboots_.empty());
}

TEST_F(SelfUpdaterTest, ALeftoverWorkDirectoryIsReplacedByAPrivateOne) {
  serve("good", "1.0.0");
  std::unique_ptr<SelfUpdater> self = updater({executable_, SelfUpdater::K_WORK_DIR_PREFIX});
  const std::string work = self->work_dir();
  EXPECT_EQ(work, "/tmp/rurarezivud-self-update-" + std::to_string(::getpid()));

  // A link of that name to a directory elsewhere: the link goes, its target stays.
  const std::string elsewhere = dir_.path("elsewhere");
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(elsewhere + "/extract") + " && ln -sfn " + shell_word(elsewhere) +
                        " " + shell_word(work))
                  .ok());
  write_file(elsewhere + "/keep", "keep");
  EXPECT_EQ(failure_text(self->update_to("1.0.0")), std::nullopt);
  EXPECT_EQ(read_file(elsewhere + "/keep"), "keep");
  EXPECT_FALSE(exists(elsewhere + "/artifact.tar.gz"));
  EXPECT_FALSE(exists(work));

  // A leftover directory with files and loose permissions.
  write_file(executable_, K_OLD_BUILD);
  ASSERT_TRUE(run_shell("mkdir -m 0777 -p " + shell_word(work + "/extract") + " && echo x > " +
                        shell_word(work + "/extract/manifest.json"))
                  .ok());
  // The directories as the download finds them: a curl wrapper notes their
  // modes and what the extract directory holds as curl starts, a point the
  // updater reaches for certain (no watcher racing the transfer).
  const std::string bin = dir_.path("bin-wrapper");
  const std::string seen = dir_.path("seen-at-download");
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(bin)).ok());
  write_file(bin + "/curl", "#!/bin/sh\nstat -c %a " + shell_word(work) + " " + shell_word(work + "/extract") + " >> " +
                                shell_word(seen) + "\nls -A " + shell_word(work + "/extract") + " >> " +
                                shell_word(seen) + "\nexec /usr/bin/curl \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/curl").c_str(), 0755), 0);
  serve("good", "1.1.0");
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  const std::optional<std::string> result = failure_text(self->update_to("1.1.0"));
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(read_file(seen), "700\n700\n") << "modes of the work and extract directories, then the leftovers";
  EXPECT_EQ(read_file(executable_), K_NEW_BUILD);
  EXPECT_FALSE(exists(work));
}

TEST_F(SelfUpdaterTest, ASecondUpdateWhileOneRunsIsRefused) {
  serve("good", "3.0.0", {.mode = "stall", .length = 100000});
  std::unique_ptr<SelfUpdater> self = updater(paths());
  std::optional<std::string> first;
  std::thread running([&] { first = failure_text(self->update_to("3.0.0")); });
  ASSERT_TRUE(registry_test::eventually([&] { return registry_.log().size() == 1; }));
  EXPECT_EQ(failure_text(self->update_to("3.0.0")), "self-update already in progress");
  EXPECT_EQ(failure_text(self->install("3.0.0").status), "self-update already in progress");
  registry_.stop();
  running.join();
  EXPECT_THAT(first, ::testing::Optional(::testing::StartsWith("download failed: " + artifact_url("3.0.0") +
                                                                ": the registry's reply ")));
  EXPECT_EQ(read_file(executable_), K_OLD_BUILD);
  EXPECT_TRUE(reboots_.empty());
}

// A power cut at any step of a self-update, from the install through the
// restart's pending marker to the new build's coming up and commit, or to
// the watchdog's rollback, leaves an executable that runs and markers from
// which the next start reaches one end: a pending update always names the
// new build with the old one kept beside it, and a failure record is whole.
// The test takes the watchdog's steps itself (the real watchdog arm() starts
// watches this process, and ends once the test has taken the marker); a
// next start, with no watchdog left after the cut, commits what is pending.
// Once the last step has answered, its end is on disk: the new build alone,
// or the old one back with the failure recorded.
TEST_F(SelfUpdaterTest, APowerCutAtAnyStepLeavesAnExecutableThatRuns) {
  using rurarezivud::SelfUpdateGuard;
  serve("good", "1.4.0");
  const PatientWatchdog patient;
  const std::string old_answer = "old build\n";
  const std::string new_answer = "rurarezivud 1.4.0\n";
  const std::string reason = "self-update 0.0.0 -> 1.4.0";
  const std::string record = reason + " failed: the new build ended before its web server listened";
  const std::string not_back = reason + " failed, and the previous build could not be started again";
  const std::string kept = executable_ + SelfUpdateGuard::K_KEPT_SUFFIX;
  const std::string pending = executable_ + SelfUpdateGuard::K_PENDING_SUFFIX;
  const std::string bin = shell_word(dir_.path("bin"));
  // The directory as the install left it, once it had answered: a round
  // whose cut comes later starts from it, so that only the install's own
  // rounds pay for an install.
  const std::string installed_tree = shell_word(dir_.path("installed"));
  std::size_t installed = 0;  // steps of the install
  for (const bool rolls_back : {false, true}) {
    const std::string sequence = rolls_back ? "rollback" : "commit";
    SCOPED_TRACE(sequence);
    std::size_t steps = 0;
    std::size_t ending = 0;  // steps before the commit or rollback
    std::size_t old_states = 0;
    std::size_t pending_states = 0;
    for (std::size_t cut = 0; cut <= steps + 1; ++cut) {
      // The install's cuts are the commit's; the rollback's start after it.
      if (rolls_back && cut > 0 && cut - 1 < installed) continue;
      const bool from_installed = cut == 0 ? rolls_back : cut - 1 >= installed;
      const std::size_t before = from_installed ? installed : 0;
      ASSERT_TRUE(run_shell("rm -rf " + bin + " && mkdir " + bin).ok());
      if (from_installed) {
        ASSERT_TRUE(run_shell("cp -a " + installed_tree + "/. " + bin).ok());
      } else {
        write_file(executable_, K_OLD_BUILD);
        ASSERT_EQ(::chmod(executable_.c_str(), 0700), 0);
      }
      test_support::PowerCutFileLayer layer(dir_.path("bin"));
      // The first round counts the steps.
      if (cut > 0) layer.cut_at(cut - 1 - before);
      {
        const velmarch::ScopedFileLayer scoped(layer);
        const std::unique_ptr<SelfUpdater> up = updater(paths());
        const SelfUpdateGuard& guard = up->guard();
        if (!from_installed) {
          ASSERT_EQ(up->install("1.4.0").status, velmarch::Status());
          if (cut == 0) {
            installed = layer.steps();
            ASSERT_TRUE(run_shell("rm -rf " + installed_tree + " && cp -a " + bin + " " + installed_tree).ok());
          }
        }
        arm_and_end(guard, reason, [&] {
          if (rolls_back) {
            if (cut == 0) ending = before + layer.steps();
            EXPECT_TRUE(guard.take_pending(layer));
            EXPECT_TRUE(guard.put_back(layer, record, not_back));
          } else {
            EXPECT_EQ(guard.came_up(), reason);
            if (cut == 0) ending = before + layer.steps();
            EXPECT_EQ(guard.commit(), reason);
          }
        });
      }
      if (HasFatalFailure()) return;
      if (cut == 0) steps = before + layer.steps();
      layer.restore();
      const std::string where = cut == 0 ? std::string("no power cut")
                                         : "power cut before step " + std::to_string(cut - 1) + " of " +
                                               std::to_string(steps);
      const std::string answer = run_shell(shell_word(executable_) + " --version", true).output;
      ASSERT_TRUE(answer == old_answer || answer == new_answer) << where << ": " << answer;
      old_states += answer == old_answer ? 1 : 0;
      if (exists(pending)) {
        ++pending_states;
        EXPECT_EQ(answer, new_answer) << where;
        EXPECT_EQ(read_file(kept), K_OLD_BUILD) << where;
      }
      if (answer == new_answer && cut > 0 && cut - 1 < ending) {
        EXPECT_EQ(read_file(kept), K_OLD_BUILD) << where;
      }
      const std::string failure = updater(paths())->guard().last_failure();
      EXPECT_TRUE(failure.empty() || failure == record) << where << ": " << failure;
      if (cut == 0 || cut - 1 >= installed) {
        EXPECT_TRUE(answer == new_answer || rolls_back) << where;
      }
      if (cut == 0 || cut > steps) {
        EXPECT_EQ(answer, rolls_back ? old_answer : new_answer) << where;
        EXPECT_FALSE(exists(pending)) << where;
        EXPECT_FALSE(exists(kept)) << where;
        EXPECT_EQ(failure, rolls_back ? record : "") << where;
      }
      // The next start: its web server listens and no watchdog is left.
      settle_next_start(executable_);
      EXPECT_EQ(run_shell(shell_word(executable_) + " --version", true).output, answer) << where;
      EXPECT_FALSE(exists(pending)) << where;
      if (HasFailure()) break;
    }
    std::cout << sequence << ": " << steps << " steps, " << installed << " of the install\n";
    EXPECT_GT(old_states, 0u);
    EXPECT_GT(pending_states, 0u);
  }
}

// The same on the kernel's own file systems: the executable on a
// loop-mounted ext4, xfs and btrfs, and the device copied as a power cut
// would leave it, with no process holding a file of it: right after an
// install answered, after the update's commit, and after a second update's
// rollback, each copy mounted and the next start's settling run on it.
TEST_F(SelfUpdaterTest, TheDiskRightAfterAnInstallHoldsTheNewBuildAndTheOld) {
  using rurarezivud::SelfUpdateGuard;
  serve("good", "1.4.0");
  const std::string newer = dir_.path("builds/newer-daemon");
  write_file(newer, "#!/bin/sh\necho rurarezivud 1.5.0\n");
  ASSERT_EQ(::chmod(newer.c_str(), 0700), 0);
  ASSERT_TRUE(test_support::make_self_update_artifact(dir_.path("builds/newer.tar.gz"), "good", newer));
  registry_.serve_artifact_file(K_PACKAGE, "main", "1.5.0", arch_, dir_.path("builds/newer.tar.gz"));
  const PatientWatchdog patient;
  const std::string new_answer = "rurarezivud 1.4.0\n";
  std::string skipped;
  int tested = 0;
  for (const char* type : test_support::LoopFileSystem::K_TYPES) {
    SCOPED_TRACE(type);
    const std::string mount = dir_.path(std::string("disk-") + type);
    test_support::LoopFileSystem disk;
    if (const std::string why = disk.open(type, mount + ".img", mount); !why.empty()) {
      skipped += std::string(type) + ": " + why + "; ";
      continue;
    }
    ++tested;
    const std::string executable = mount + "/rurarezivud";
    const std::string kept = executable + SelfUpdateGuard::K_KEPT_SUFFIX;
    const std::string pending = executable + SelfUpdateGuard::K_PENDING_SUFFIX;
    write_file(executable, K_OLD_BUILD);
    ASSERT_EQ(::chmod(executable.c_str(), 0700), 0);
    ASSERT_TRUE(run_shell("sync").ok());
    const SelfUpdater::Paths on_disk{executable, dir_.path("work-")};
    // The next start on what a cut left: no watchdog is left to watch.
    const auto start_next = [&] {
      settle_next_start(executable);
      EXPECT_EQ(run_shell(shell_word(executable) + " --version", true).output, new_answer);
      EXPECT_FALSE(exists(pending));
    };
    const SelfUpdateGuard guard(executable);

    ASSERT_EQ(updater(on_disk)->install("1.4.0").status, velmarch::Status());
    ASSERT_EQ(disk.cut_power(), "");
    EXPECT_EQ(run_shell(shell_word(executable) + " --version", true).output, new_answer);
    EXPECT_EQ(read_file(kept), K_OLD_BUILD);
    start_next();

    const std::string first = "self-update 0.0.0 -> 1.4.0";
    arm_and_end(guard, first, [&] {
      EXPECT_EQ(guard.came_up(), first);
      EXPECT_EQ(guard.commit(), first);
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(disk.cut_power(), "");
    EXPECT_FALSE(exists(kept));
    start_next();

    const std::string second = "self-update 0.0.0 -> 1.5.0";
    const std::string record = second + " failed: the new build ended before its web server listened";
    ASSERT_EQ(updater(on_disk)->install("1.5.0").status, velmarch::Status());
    EXPECT_EQ(run_shell(shell_word(executable) + " --version", true).output, "rurarezivud 1.5.0\n");
    arm_and_end(guard, second, [&] {
      EXPECT_TRUE(guard.take_pending(velmarch::file_layer()));
      EXPECT_TRUE(guard.put_back(velmarch::file_layer(), record, "not back"));
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(disk.cut_power(), "");
    EXPECT_FALSE(exists(kept));
    EXPECT_EQ(guard.last_failure(), record);
    start_next();
    if (HasFailure()) break;
  }
  if (!skipped.empty()) std::cout << "not on every file system: " << skipped << "\n";
  if (tested == 0) GTEST_SKIP() << "no loop-mounted file system could be had: " << skipped;
}

}  // namespace
