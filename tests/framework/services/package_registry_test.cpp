#include "framework/services/package_registry.h"
#include "framework/services/package_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using velmarch::PackageEntry;
using velmarch::PackageRegistry;
namespace json = velmarch::json;

PackageEntry entry(const std::string& name) {
  PackageEntry e;
  e.name = name;
  e.version = "1.2";
  e.arch = "x86_64-linux";
  e.install_path = "/s/store/" + name + "/1.2";
  return e;
}

TEST(PackageRegistry, EncodesSortedCompactWithoutProcessState) {
  PackageRegistry reg;
  PackageEntry b = entry("beta");
  b.pid = 4242;
  b.started_at = 1700000000;
  b.administratively_stopped = true;
  b.launch_args = {"--x", "it's"};
  b.manifest = json::Value::parse(R"({"executable":"bin/b","z":[1,2.5]})");
  reg["beta"] = b;
  reg["Alpha"] = entry("Alpha");
  EXPECT_EQ(velmarch::encode_registry(reg),
            R"([{"administratively_stopped":false,"arch":"x86_64-linux","install_path":"/s/store/Alpha/1.2",)"
            R"("launch_args":[],"manifest":null,"name":"Alpha","version":"1.2"},)"
            R"({"administratively_stopped":true,"arch":"x86_64-linux","install_path":"/s/store/beta/1.2",)"
            R"("launch_args":["--x","it's"],"manifest":{"executable":"bin/b","z":[1,2.5]},"name":"beta","version":"1.2"}])");
  EXPECT_EQ(velmarch::encode_registry({}), "[]");
}

TEST(PackageRegistry, DecodesRoundTrip) {
  PackageRegistry reg;
  PackageEntry a = entry("a");
  a.launch_args = {"one", "two"};
  a.administratively_stopped = true;
  a.manifest = json::Value::parse(R"({"executable":"run"})");
  a.pid = 77;
  reg["a"] = a;
  PackageRegistry back = velmarch::decode_registry(velmarch::encode_registry(reg));
  ASSERT_EQ(back.size(), 1u);
  const PackageEntry& e = back.at("a");
  EXPECT_EQ(e.version, "1.2");
  EXPECT_EQ(e.arch, "x86_64-linux");
  EXPECT_EQ(e.install_path, "/s/store/a/1.2");
  EXPECT_EQ(e.launch_args, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(e.administratively_stopped);
  EXPECT_EQ(e.manifest.dump(), R"({"executable":"run"})");
  EXPECT_EQ(e.pid, -1);
  EXPECT_EQ(e.started_at, 0);
}

TEST(PackageRegistry, DecodesOddFilesLeniently) {
  struct Case {
    const char* text;
    std::string want;  // encode_registry of what was read
  };
  const std::string empty_entry =
      R"({"administratively_stopped":false,"arch":"","install_path":"","launch_args":[],"manifest":null,"name":"","version":""})";
  const Case cases[] = {
      {"", "[]"},
      {"   ", "[]"},
      {"[1,", "[]"},
      {"not json", "[]"},
      {R"({"name":"x"})", "[]"},
      {"[1,2]", "[" + empty_entry + "]"},
      {R"([{"name":"x","version":"1"},{"name":"x","version":"2","arch":"a"}])",
       R"([{"administratively_stopped":false,"arch":"a","install_path":"","launch_args":[],"manifest":null,"name":"x","version":"2"}])"},
      {R"([{"name":"x","version":3,"administratively_stopped":"yes","launch_args":["a",5,null]}])",
       R"([{"administratively_stopped":false,"arch":"","install_path":"","launch_args":["a","",""],"manifest":null,"name":"x","version":""}])"},
      {R"([{"name":"x","launch_args":"a b"}])",
       R"([{"administratively_stopped":false,"arch":"","install_path":"","launch_args":[],"manifest":null,"name":"x","version":""}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmarch::encode_registry(velmarch::decode_registry(c.text)), c.want) << c.text;
  }
}

class RegistryFile : public ::testing::Test {
 protected:
  std::string contents(const std::string& path) const { return test_support::read_file(path); }
  bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

  test_support::TempDir temp_;
  const std::string dir_ = temp_.path();
  const std::string path_ = temp_.path("registry.json");
};

TEST_F(RegistryFile, WritesThroughTemporaryAndLeavesNoneBehind) {
  PackageRegistry reg;
  reg["a"] = entry("a");
  ASSERT_EQ(velmarch::write_registry_file(path_, reg), velmarch::Status());
  EXPECT_EQ(contents(path_), velmarch::encode_registry(reg));
  EXPECT_FALSE(exists(path_ + ".tmp"));
  EXPECT_EQ(velmarch::encode_registry(velmarch::read_registry_file(path_)), velmarch::encode_registry(reg));
}

TEST_F(RegistryFile, FailedWriteKeepsOldFile) {
  PackageRegistry reg;
  reg["a"] = entry("a");
  ASSERT_EQ(velmarch::write_registry_file(path_, reg), velmarch::Status());
  const std::string before = contents(path_);
  // A directory where the temporary file must go makes the write fail.
  ASSERT_EQ(::mkdir((path_ + ".tmp").c_str(), 0755), 0);
  reg["b"] = entry("b");
  EXPECT_EQ(velmarch::write_registry_file(path_, reg), velmarch::Status::error("Is a directory"));
  EXPECT_EQ(contents(path_), before);
  EXPECT_EQ(velmarch::write_registry_file(dir_ + "/missing/registry.json", reg),
            velmarch::Status::error("No such file or directory"));
  EXPECT_FALSE(exists(dir_ + "/missing"));
}

TEST_F(RegistryFile, MissingFileReadsEmpty) {
  EXPECT_TRUE(velmarch::read_registry_file(path_).empty());
  EXPECT_TRUE(velmarch::read_registry_file(dir_).empty());
}

}  // namespace

namespace {

TEST(RuntimeFile, RoundTripsAndSkipsRecordsWithoutNameOrPid) {
  velmarch::RuntimeFile file;
  file.boot_id = "b00t";
  velmarch::PackageProcess p;
  p.pid = 4242;
  p.start_time = 123456789012ULL;
  p.started_at = 1700000000;
  p.program = "/s/store/demo/1.0/bin/run";
  p.install_dir = "2049:77";
  file.processes["demo"] = p;
  const std::string text = velmarch::encode_runtime(file);
  EXPECT_EQ(text, R"({"boot_id":"b00t","processes":[{"install_dir":"2049:77","name":"demo",)"
                  R"("pid":4242,"program":"/s/store/demo/1.0/bin/run","start_time":123456789012,)"
                  R"("started_at":1700000000}]})");
  const velmarch::RuntimeFile back = velmarch::decode_runtime(text);
  EXPECT_EQ(back.boot_id, "b00t");
  ASSERT_EQ(back.processes.count("demo"), 1u);
  EXPECT_EQ(velmarch::encode_runtime(back), text);
  EXPECT_TRUE(velmarch::decode_runtime(R"({"processes":[{"name":"x","pid":0},{"pid":5},7]})").processes.empty());
  EXPECT_TRUE(velmarch::decode_runtime("not json").processes.empty());
}

TEST(RuntimeFile, TimesBeyondSixtyFourBitsAreNotReadAsNumbers) {
  struct Case {
    std::string times;
    bool kept;
    std::uint64_t start_time;
    std::int64_t started_at;
  };
  const std::vector<Case> cases = {
      {R"("start_time":1e30,"started_at":5)", false, 0, 0},
      {R"("start_time":18446744073709551616,"started_at":5)", false, 0, 0},
      {R"("start_time":18446744073709549568,"started_at":-9223372036854775808)", true, 18446744073709549568ULL,
       INT64_MIN},
      {R"("start_time":7,"started_at":1e22)", true, 7, 0},
      {R"("start_time":7,"started_at":-9223372036854777856)", true, 7, 0},
      {R"("start_time":7.9,"started_at":-1.5)", true, 7, -1},
  };
  for (const Case& c : cases) {
    const velmarch::RuntimeFile read =
        velmarch::decode_runtime(R"({"boot_id":"b","processes":[{"name":"demo","pid":42,)" + c.times + "}]}");
    ASSERT_EQ(read.processes.count("demo"), c.kept ? 1u : 0u) << c.times;
    if (!c.kept) continue;
    EXPECT_EQ(read.processes.at("demo").start_time, c.start_time) << c.times;
    EXPECT_EQ(read.processes.at("demo").started_at, c.started_at) << c.times;
  }
}

// The journal's records of the file's boot are read over the file's, the
// later of two lines of one name winning; writing the file removes them.
TEST(RuntimeFile, JournaledRecordsOfTheFilesBootAreReadUntilTheFileIsWritten) {
  test_support::TempDir dir;
  const std::string path = dir.path("runtime.json");
  const auto process = [](pid_t pid) {
    velmarch::PackageProcess p;
    p.pid = pid;
    p.start_time = 1000 + static_cast<std::uint64_t>(pid);
    p.started_at = 1700000000;
    p.program = "/s/bin/run";
    p.install_dir = "2049:77";
    return p;
  };
  velmarch::RuntimeFile file;
  file.boot_id = "b00t";
  file.processes["old"] = process(10);
  file.processes["kept"] = process(11);
  ASSERT_EQ(velmarch::write_runtime_file(path, file), velmarch::Status());
  ASSERT_EQ(velmarch::append_runtime_record(path, "b00t", "old", process(20)), velmarch::Status());
  ASSERT_EQ(velmarch::append_runtime_record(path, "b00t", "new", process(30)), velmarch::Status());
  ASSERT_EQ(velmarch::append_runtime_record(path, "0ther", "stranger", process(40)), velmarch::Status());
  ASSERT_EQ(velmarch::append_runtime_record(path, "b00t", "new", process(31)), velmarch::Status());
  // A line cut short by a kill.
  test_support::write_file(path + ".journal", test_support::read_file(path + ".journal") + R"({"boot_id":"b00t","na)");

  const velmarch::RuntimeFile read = velmarch::read_runtime_file(path);
  EXPECT_EQ(read.boot_id, "b00t");
  std::map<std::string, pid_t> pids;
  for (const auto& [name, p] : read.processes) pids[name] = p.pid;
  EXPECT_EQ(pids, (std::map<std::string, pid_t>{{"kept", 11}, {"new", 31}, {"old", 20}}));
  EXPECT_EQ(read.processes.at("new").start_time, 1031u);
  EXPECT_EQ(read.processes.at("new").program, "/s/bin/run");
  EXPECT_EQ(read.processes.at("new").install_dir, "2049:77");

  file.processes.erase("old");
  ASSERT_EQ(velmarch::write_runtime_file(path, file), velmarch::Status());
  EXPECT_EQ(::access((path + ".journal").c_str(), F_OK), -1);
  EXPECT_EQ(velmarch::read_runtime_file(path).processes.count("new"), 0u);
  EXPECT_EQ(velmarch::read_runtime_file(path).processes.size(), 1u);
}

}  // namespace
