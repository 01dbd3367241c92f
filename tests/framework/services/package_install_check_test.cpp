// The start-up check of the installs against what each install recorded:
// every damage found before anything runs it, told once and kept until an
// install replaces it; the digests read by one checksum run that a stop ends.
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/framework/services/package_test_support.h"

namespace package_test {
namespace {

using ::testing::HasSubstr;

class PackageInstallCheck : public PackageFixture {
 protected:
  // Installs each of `names` from a "good" artifact at 1.0 with no
  // supervisor pass to start one, then ends the service.
  void install_unstarted(const std::vector<std::string>& names) {
    restart_service(std::chrono::hours(1));
    for (const std::string& name : names) ASSERT_TRUE(install("good", name, "1.0", false).ok) << name;
    service_.reset();
  }

  velmarch::json::Value listed(const std::string& name) {
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& item : list.data.as_array()) {
      if (item.at("name").as_string("") == name) return item;
    }
    return {};
  }

  // How often `line` stands in the log as a line of its own.
  std::size_t logged(const std::string& line) const {
    const std::string text = "\n" + log_.text();
    std::size_t n = 0;
    for (std::size_t at = text.find("\n" + line + "\n"); at != std::string::npos;
         at = text.find("\n" + line + "\n", at + 1)) {
      ++n;
    }
    return n;
  }
};

// Each damage of a real install is found at start-up: listed as the
// package's reason with its status kept, told once at ERROR, never started
// by the supervisor, and answered to every start; the intact packages beside
// them start with no reason. An install replacing a damaged one clears it.
TEST_F(PackageInstallCheck, ADamagedInstallIsListedWithItsCauseAndNotStarted) {
  const std::vector<InstallDamage> damages = install_damages(outside_);
  std::vector<std::string> names = {"intact-a", "zz-intact"};
  for (std::size_t i = 0; i < damages.size(); ++i) names.push_back("damaged" + std::to_string(i));
  install_unstarted(names);
  for (std::size_t i = 0; i < damages.size(); ++i) damages[i].damage(install_dir(names[i + 2], "1.0"));

  use_manual_clock();
  ASSERT_TRUE(eventually([&] { return service().installs_checked(); }));
  wait_passes();
  EXPECT_EQ(wait_starts("intact-a", 1).size(), 1u);
  EXPECT_EQ(wait_starts("zz-intact", 1).size(), 1u);
  for (const char* intact : {"intact-a", "zz-intact"}) {
    EXPECT_TRUE(listed(intact).at("reason").is_null()) << intact;
    EXPECT_EQ(listed(intact).at("status").as_string(""), "running") << intact;
  }
  for (int pass = 0; pass < 2; ++pass) {
    clock_.advance(std::chrono::seconds(10));
    wait_passes();
  }
  for (std::size_t i = 0; i < damages.size(); ++i) {
    const std::string& name = names[i + 2];
    SCOPED_TRACE(damages[i].what);
    const std::string cause = cause_in(damages[i], install_dir(name, "1.0"));
    EXPECT_EQ(listed(name).at("reason").as_string(""), cause);
    EXPECT_EQ(listed(name).at("status").as_string(""), "down");
    EXPECT_EQ(service().start(name).error, cause);
    EXPECT_EQ(service().restart(name).error, cause);
    EXPECT_TRUE(starts(name).empty());
    EXPECT_EQ(logged("ERROR packages: package '" + name + "' cannot start: " + cause), 1u) << log_.text();
  }

  // The same version installed again, and another version, each clear it.
  ASSERT_TRUE(install("good", "damaged0", "1.0").ok);
  ASSERT_TRUE(install("good", "damaged1", "2.0").ok);
  for (const char* mended : {"damaged0", "damaged1"}) {
    EXPECT_EQ(wait_starts(mended, 1).size(), 1u) << mended;
    EXPECT_TRUE(listed(mended).at("reason").is_null()) << mended;
    EXPECT_EQ(listed(mended).at("status").as_string(""), "running") << mended;
  }
}

// An intact store: one checksum run is given every package's payload.tar,
// and every package starts with no reason and nothing logged at ERROR.
TEST_F(PackageInstallCheck, AnIntactStoreIsDigestedByOneRunAndStartsWhole) {
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta"};
  install_unstarted(names);
  const DigestToolStandIn tool(dir_ + "/artifacts", record_, DigestToolStandIn::Mode::kDigests);
  use_manual_clock();
  ASSERT_TRUE(eventually([&] { return service().installs_checked(); }));
  wait_passes();
  for (const std::string& name : names) {
    EXPECT_EQ(wait_starts(name, 1).size(), 1u) << name;
    EXPECT_TRUE(listed(name).at("reason").is_null()) << name;
  }
  ASSERT_EQ(tool.runs().size(), 1u);
  for (const std::string& name : names) EXPECT_THAT(tool.runs().at(0), HasSubstr("./" + name + "/1.0/payload.tar"));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("ERROR")));
}

// A digest run that never ends holds neither the service nor its stop: the
// packages it has not judged wait for it, a start asked for meanwhile reads
// its one payload.tar itself, and the end of the service ends the run (it
// ignores SIGTERM) without judging any package.
TEST_F(PackageInstallCheck, AStopEndsADigestRunThatNeverEnds) {
  install_unstarted({"held", "asked"});
  const DigestToolStandIn tool(dir_ + "/artifacts", record_, DigestToolStandIn::Mode::kHangs);
  use_manual_clock();
  ASSERT_TRUE(eventually([&] { return tool.last_pid() > 0; }));
  const pid_t run = tool.last_pid();
  wait_passes();
  EXPECT_TRUE(starts("held").empty());
  EXPECT_TRUE(service().start("asked").ok);
  EXPECT_EQ(wait_starts("asked", 1).size(), 1u);
  EXPECT_FALSE(service().installs_checked());
  EXPECT_TRUE(alive(run));

  std::atomic<bool> ended{false};
  std::thread stop([&] {
    service_.reset();
    ended.store(true);
  });
  const bool stopped = eventually([&] { return ended.load(); }, std::chrono::seconds(60));
  if (!stopped) ::kill(run, SIGKILL);
  stop.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(alive(run));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("ERROR")));
  EXPECT_TRUE(starts("held").empty());
}

}  // namespace
}  // namespace package_test
