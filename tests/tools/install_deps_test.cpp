// tools/install-deps asks dpkg once about all of its packages and installs
// exactly those not fully installed. dpkg-query is the real one, reading a
// package database of the test's own (DPKG_ADMINDIR); apt-get, which would
// need the network and root, only records what it was asked to install.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/system/process.h"
#include "tests/support/temp_dir.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
  int queries = 0;                     // runs of dpkg-query
  std::vector<std::string> installed;  // the packages apt-get was asked for
};

class InstallDepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpkg_query_ = velmarch::find_program("dpkg-query");
    if (!dpkg_query_) GTEST_SKIP() << "dpkg-query is not installed";
    const std::string bin = dir_.path("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.path("admin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.path("admin/info").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.path("admin/updates").c_str(), 0755), 0);
    script(bin + "/dpkg-query", "echo run >> " + dir_.path("queries") + "\nexec " + *dpkg_query_ + " \"$@\"\n");
    script(bin + "/apt-get", "echo \"$*\" >> " + dir_.path("apt-get") + "\n");
    // Node.js and npm are looked for on PATH, not in dpkg's database.
    script(bin + "/node", "");
    script(bin + "/npm", "");
  }

  void script(const std::string& path, const std::string& body) {
    test_support::write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // The package database holds `entries` (package name to status; a name
  // may be given twice with " i386" after it for a second architecture).
  Outcome run(const std::map<std::string, std::string>& entries) {
    std::ostringstream status;
    for (const auto& [key, state] : entries) {
      const std::size_t space = key.find(' ');
      const std::string name = key.substr(0, space);
      const std::string arch = space == std::string::npos ? "amd64" : key.substr(space + 1);
      status << "Package: " << name << "\nStatus: " << state << "\nMulti-Arch: same\nMaintainer: none\n"
             << "Architecture: " << arch << "\nVersion: 1.0\nDescription: test\n\n";
    }
    test_support::write_file(dir_.path("admin/status"), status.str());
    ::unlink(dir_.path("queries").c_str());
    ::unlink(dir_.path("apt-get").c_str());

    velmarch::ChildLaunch launch;
    launch.program = "/bin/sh";
    launch.args = {"sh", std::string(std::getenv("VM_SOURCE_DIR")) + "/tools/install-deps"};
    launch.env = velmarch::environment_without({"PATH", "DPKG_ADMINDIR"});
    launch.env.push_back("PATH=" + dir_.path("bin") + ":" + std::getenv("PATH"));
    launch.env.push_back("DPKG_ADMINDIR=" + dir_.path("admin"));
    velmarch::RunOptions options;
    options.capture_output = true;
    options.capture_error = true;
    const velmarch::RunResult result = velmarch::run(launch, options);
    Outcome outcome;
    outcome.status = result.status();
    outcome.output = result.output;
    std::istringstream queries(test_support::read_file(dir_.path("queries")));
    for (std::string line; std::getline(queries, line);) ++outcome.queries;
    std::istringstream apt(test_support::read_file(dir_.path("apt-get")));
    for (std::string line; std::getline(apt, line);) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word != "install") continue;
      while (words >> word) {
        if (word[0] != '-') outcome.installed.push_back(word);
      }
    }
    std::sort(outcome.installed.begin(), outcome.installed.end());
    return outcome;
  }

  test_support::TempDir dir_;
  std::optional<std::string> dpkg_query_;
};

TEST_F(InstallDepsTest, OneQueryFindsEveryPackageNotFullyInstalled) {
  // With nothing installed every package is missing: that is the list.
  const Outcome none = run({});
  ASSERT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(none.queries, 1);
  const std::vector<std::string> all = none.installed;
  ASSERT_GE(all.size(), 5u) << none.output;

  std::map<std::string, std::string> every;
  for (const std::string& name : all) every[name] = "install ok installed";
  const Outcome complete = run(every);
  EXPECT_EQ(complete.status, 0) << complete.output;
  EXPECT_EQ(complete.queries, 1);
  EXPECT_TRUE(complete.installed.empty()) << complete.output;

  std::map<std::string, std::string> partly = every;
  partly.erase(all[0]);
  partly[all[1]] = "install ok half-installed";
  partly[all[2]] = "deinstall ok config-files";
  partly[all[3]] = "install ok unpacked";
  // Installed for one architecture, only configuration files left of another.
  partly[all[4] + " i386"] = "deinstall ok config-files";
  const Outcome some = run(partly);
  EXPECT_EQ(some.status, 0) << some.output;
  EXPECT_EQ(some.queries, 1);
  std::vector<std::string> expected(all.begin(), all.begin() + 4);
  EXPECT_EQ(some.installed, expected) << some.output;
}

}  // namespace
