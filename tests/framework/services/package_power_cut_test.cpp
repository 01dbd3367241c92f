// The package store after a power cut at each step of its writes: a first
// install, an update, a reinstall of the same version, an uninstall and a
// launch-arguments write each run once to count their steps through the
// file layer, then once for every step with the power cut right before it.
// The store is then started on what the cut left, and must hold either the
// state before the operation or the one after it (after it, once the
// operation had answered), with whole files that run, and nothing left
// over that no record names. The same on a loop-mounted ext4, xfs and
// btrfs.
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/json/json_value.h"
#include "framework/services/package_registry.h"
#include "framework/system/file_layer.h"
#include "framework/system/shell_command.h"
#include "tests/framework/services/package_test_support.h"
#include "tests/support/loop_file_system.h"
#include "tests/support/power_cut_file_layer.h"

namespace package_test {
namespace {

using velmarch::run_shell;
using velmarch::shell_word;

// What a package holds: each file's path below its directory, with its mode
// and content.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const std::string& dir) {
  Tree tree;
  std::istringstream lines(run_shell("cd " + shell_word(dir) + " && find . -type f | LC_ALL=C sort", true).output);
  for (std::string line; std::getline(lines, line);) {
    struct stat st {};
    ::stat((dir + "/" + line).c_str(), &st);
    tree[line] = std::to_string(st.st_mode & 0777) + ":" + read_file(dir + "/" + line);
  }
  return tree;
}

// The paths whose file is in one tree only, or differs.
std::vector<std::string> differing(const Tree& a, const Tree& b) {
  std::vector<std::string> out;
  for (const auto& [path, file] : a) {
    if (auto it = b.find(path); it == b.end() || it->second != file) out.push_back(path);
  }
  for (const auto& [path, file] : b) {
    if (a.count(path) == 0) out.push_back(path);
  }
  return out;
}

// The package's state as the store lists it.
struct Listed {
  std::string version;  // empty when not installed
  std::vector<std::string> args;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
  out << (l.version.empty() ? "(not installed)" : l.version);
  for (const std::string& a : l.args) out << " " << a;
  return out;
}

// A request to install demo of a version.
using Request = std::function<velmarch::PackageInstallRequest(const char* version)>;

struct Operation {
  const char* name;
  // The version installed before, which counts as on disk; none when null.
  const char* installed_before;
  // What is cut; its reply must be ok.
  std::function<velmarch::PackageManagerReply(velmarch::PackageManagerService&, const Request&)> run;
  Listed old_state;
  Listed new_state;
};

class PackagePowerCut : public PackageFixture {
 protected:
  std::string data_dir() const { return dir_ + "/daemon"; }

  // Ends the packages and the service, and forgets their starts; the store
  // stays.
  void stop_all() {
    if (service_) {
      const velmarch::PackageManagerReply list = service_->list_installed();
      for (const auto& item : list.data.as_array()) service_->stop(item.at("name").as_string(""));
    }
    service_.reset();
    run_shell("cat " + shell_word(record_) + "/*.starts 2>/dev/null | while read pid rest; do kill -KILL $pid 2>/dev/null; done; " +
              "rm -rf " + shell_word(record_) + " 2>/dev/null; mkdir -p " + shell_word(record_));
  }

  // Ends the packages, the service and the store, and what they recorded.
  void clear() {
    stop_all();
    run_shell("rm -rf " + shell_word(data_dir()) + " 2>/dev/null; mkdir -p " + shell_word(data_dir()));
  }

  // Runs `op` on a fresh store with the power cut before step `cut` (none
  // when nothing), and puts what is durable in place. The steps taken, and
  // in `answered` those before the operation answered.
  std::size_t run_cut(const Operation& op, std::optional<std::size_t> cut, std::size_t* answered) {
    clear();
    if (op.installed_before != nullptr) {
      start_store();
      const velmarch::PackageManagerReply before = install("good", "demo", op.installed_before, false);
      EXPECT_TRUE(before.ok) << before.error;
    }
    service_.reset();
    test_support::PowerCutFileLayer layer(data_dir());
    if (cut) layer.cut_at(*cut);
    {
      const velmarch::ScopedFileLayer scoped(layer);
      velmarch::PackageManagerService store(root_, std::chrono::hours(1), &log_);
      const velmarch::PackageManagerReply reply =
          op.run(store, [this](const char* version) { return request("good", "demo", version, false); });
      EXPECT_TRUE(reply.ok) << op.name << ": " << reply.error;
      if (answered != nullptr) *answered = layer.steps();
    }
    const std::size_t steps = layer.steps();
    layer.restore();
    return steps;
  }

  Listed listed(const std::string& name) {
    Listed l;
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& item : list.data.as_array()) {
      if (item.at("name").as_string("") != name) continue;
      l.version = item.at("version").as_string("");
      const velmarch::json::Value args = item.at("launch_args");
      for (const auto& a : args.as_array()) l.args.push_back(a.as_string(""));
    }
    return l;
  }

  // Every .json file below the data directory parses.
  void expect_json_parses(const std::string& where) {
    std::istringstream lines(run_shell("find " + shell_word(data_dir()) + " -name '*.json'", true).output);
    for (std::string file; std::getline(lines, file);) {
      try {
        velmarch::json::Value::parse(read_file(file));
      } catch (const std::exception& e) {
        ADD_FAILURE() << where << ": " << file << " does not parse: " << e.what();
      }
    }
  }

  // The store, whose supervisor starts nothing: the packages run when the
  // test starts them, and none is started behind its back.
  void start_store() { restart_service(std::chrono::hours(1)); }

  // Starts the store on what a cut left and checks it; returns the state.
  Listed check_left(const Operation& op, const std::string& where) {
    // runtime.json need not survive: no process does.
    bool whole = false;
    velmarch::read_registry_file(registry_path(), &whole);
    EXPECT_TRUE(whole) << where << ": " << registry_bytes();
    start_store();
    const Listed state = listed("demo");
    EXPECT_TRUE(state == op.old_state || state == op.new_state) << where << ": " << state;
    if (!state.version.empty()) {
      EXPECT_EQ(differing(tree_of(install_dir("demo", state.version)), references_.at(state.version)),
                std::vector<std::string>{})
          << where;
      const velmarch::PackageManagerReply started = service().start("demo");
      EXPECT_TRUE(started.ok) << where << ": " << started.error;
      const std::vector<Start> ran = wait_starts("demo", 1);
      EXPECT_EQ(ran.size(), 1u) << where;
      if (!ran.empty()) {
        EXPECT_EQ(ran[0].version, state.version) << where;
      }
      EXPECT_TRUE(eventually([&] { return status_of("demo") == "running"; })) << where << ": " << status_of("demo");
    }
    EXPECT_EQ(store_contents(), registered_contents()) << where;
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{}) << where;
    expect_json_parses(where);
    return state;
  }

  // The files of each version as an install without a cut leaves them.
  void take_references() {
    for (const char* version : {"1.0", "2.0"}) {
      clear();
      start_store();
      ASSERT_TRUE(install("good", "demo", version, false).ok);
      references_[version] = tree_of(install_dir("demo", version));
    }
    clear();
  }

  void cut_at_every_step(const Operation& op) {
    std::size_t answered = 0;
    const std::size_t steps = run_cut(op, std::nullopt, &answered);
    ASSERT_GT(steps, 0u);
    std::size_t old_states = 0;
    for (std::size_t cut = 0; cut <= steps; ++cut) {
      const std::string where = std::string(op.name) + ", power cut before step " + std::to_string(cut) + " of " +
                                std::to_string(steps) + " (answered after " + std::to_string(answered) + ")";
      std::size_t ignored = 0;
      run_cut(op, cut, &ignored);
      const Listed state = check_left(op, where);
      if (cut >= answered) {
        EXPECT_EQ(state, op.new_state) << where;
      }
      old_states += state == op.old_state ? 1 : 0;
      if (HasFailure()) return;
    }
    // The cut states hold both ends of the operation.
    EXPECT_GT(old_states, 0u) << op.name;
    EXPECT_LT(old_states, steps + 1) << op.name;
  }

  std::map<std::string, Tree> references_;
};

TEST_F(PackagePowerCut, EveryCutLeavesTheStateBeforeOrAfterWithWholeFilesThatRun) {
  build_artifacts({"good"}, "demo", "1.0");
  build_artifacts({"good"}, "demo", "2.0");
  take_references();
  const Listed none{};
  const Listed v1{"1.0", {}};
  const Listed v2{"2.0", {}};
  using Service = velmarch::PackageManagerService;
  const std::vector<Operation> operations = {
      {"first install", nullptr, [](Service& s, const Request& r) { return s.install(r("1.0")); }, none, v1},
      {"update", "1.0", [](Service& s, const Request& r) { return s.install(r("2.0")); }, v1, v2},
      {"reinstall", "1.0", [](Service& s, const Request& r) { return s.install(r("1.0")); }, v1, v1},
      {"uninstall", "1.0", [](Service& s, const Request&) { return s.uninstall("demo"); }, v1, none},
      {"launch arguments", "1.0",
       [](Service& s, const Request&) { return s.set_launch_args("demo", {"-a", "b c"}); }, v1,
       Listed{"1.0", {"-a", "b c"}}},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    if (op.old_state == op.new_state) {
      // Both ends look alike; only whole files and a clean store count.
      std::size_t answered = 0;
      const std::size_t steps = run_cut(op, std::nullopt, &answered);
      for (std::size_t cut = 0; cut <= steps && !HasFailure(); ++cut) {
        run_cut(op, cut, nullptr);
        check_left(op, std::string(op.name) + ", power cut before step " + std::to_string(cut));
      }
      continue;
    }
    cut_at_every_step(op);
    if (HasFailure()) return;
  }
  clear();
}

// The same on the kernel's own file systems: the data directory on a
// loop-mounted ext4, xfs and btrfs, and the device copied right after a
// first install has answered, as a power cut would leave it, with every
// process stopped; the store is started on the copy, which an update then
// changes, and the device is copied again once it has answered.
TEST_F(PackagePowerCut, TheDiskRightAfterAnUpdateHoldsTheNewVersionWhole) {
  build_artifacts({"good"}, "demo", "1.0");
  build_artifacts({"good"}, "demo", "2.0");
  take_references();
  const Operation first{"first install", nullptr, nullptr, Listed{}, Listed{"1.0", {}}};
  const Operation update{"update", "1.0", nullptr, Listed{"1.0", {}}, Listed{"2.0", {}}};
  std::string skipped;
  int tested = 0;
  for (const char* type : test_support::LoopFileSystem::K_TYPES) {
    SCOPED_TRACE(type);
    clear();
    {
      test_support::LoopFileSystem disk;
      if (const std::string why = disk.open(type, dir_ + "/" + type + ".img", data_dir()); !why.empty()) {
        skipped += std::string(type) + ": " + why + "; ";
        continue;
      }
      ++tested;
      start_store();
      ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
      stop_all();
      ASSERT_EQ(disk.cut_power(), "");
      EXPECT_EQ(check_left(first, std::string(type) + ", the device right after the first install"),
                first.new_state);
      stop_all();
      start_store();
      ASSERT_TRUE(install("good", "demo", "2.0", false).ok);
      stop_all();
      ASSERT_EQ(disk.cut_power(), "");
      EXPECT_EQ(check_left(update, std::string(type) + ", the device right after the update"), update.new_state);
      clear();
    }
  }
  if (!skipped.empty()) std::cout << "not on every file system: " << skipped << "\n";
  if (tested == 0) GTEST_SKIP() << "no loop-mounted file system could be had: " << skipped;
}

}  // namespace
}  // namespace package_test
