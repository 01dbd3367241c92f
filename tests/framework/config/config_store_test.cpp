#include "framework/config/config_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/config/config_history.h"
#include "framework/config/json_config_codec.h"
#include "framework/system/file_layer.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/full_disk.h"
#include "tests/support/power_cut_file_layer.h"
#include "tests/support/temp_dir.h"

namespace {

using velmarch::config::ConfigStore;
using velmarch::config::DecodeIssue;
using velmarch::config::FieldSpec;
using velmarch::config::JsonConfigCodec;
using velmarch::config::LoadStatus;
using test_support::read_file;
using test_support::write_file;

constexpr FieldSpec<const char*> K_NAME{"name", "the name", "box"};
constexpr FieldSpec<long long> K_PORT{"port", "the port", 7080};
constexpr FieldSpec<const char*> K_LABEL{"label", "a label", ""};
constexpr auto K_FIELDS = velmarch::config::field_table(K_NAME, K_PORT, K_LABEL);

using Store = ConfigStore<8192>;

class ConfigStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(const std::string& path) { return std::make_unique<Store>(K_FIELDS, codec_, path); }
  std::string settings() const { return dir_.path("config.json"); }
  std::string history() const { return dir_.path("config_history.log"); }
  // Files in the test directory, to see that a failed save leaves no
  // temporary file behind.
  std::vector<std::string> entries() const { return fs_tools::list_dir_fs(dir_.path(), "*"); }

  test_support::TempDir dir_;
  JsonConfigCodec codec_;
};

TEST_F(ConfigStoreTest, MissingFileIsCreatedWithNullValues) {
  auto store = open(settings());
  const auto report = store->last_load_report();
  EXPECT_EQ(report.status, LoadStatus::missing);
  EXPECT_EQ(report.path, settings());
  EXPECT_TRUE(report.issues.empty());
  const std::string want =
      "{\n"
      "  \"label\": {\n"
      "    \"default\": \"\",\n"
      "    \"description\": \"a label\",\n"
      "    \"type\": \"string\",\n"
      "    \"value\": null\n"
      "  },\n"
      "  \"name\": {\n"
      "    \"default\": \"box\",\n"
      "    \"description\": \"the name\",\n"
      "    \"type\": \"string\",\n"
      "    \"value\": null\n"
      "  },\n"
      "  \"port\": {\n"
      "    \"default\": 7080,\n"
      "    \"description\": \"the port\",\n"
      "    \"type\": \"int\",\n"
      "    \"value\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_file(settings()), want);
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Each damaged or odd file: the status, the notes, the values read, and the
// file rewritten from the table with every unusable value null.
// What a process killed inside a save leaves beside the file goes at the
// next start; files of other names stay.
TEST_F(ConfigStoreTest, AStartRemovesTheTemporaryFilesOfSavesCutShort) {
  write_file(settings() + ".tmp.Ab3xY9", "{\"port\":");
  write_file(settings() + ".tmp.q0WERT", "");
  write_file(settings() + ".tmp.mine", "mine");
  write_file(dir_.path("other.json.tmp.Ab3xY9"), "other");
  auto store = open(settings());
  std::vector<std::string> names;
  for (const std::string& entry : entries()) names.push_back(fs_tools::file_name(entry));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.tmp.mine", "other.json.tmp.Ab3xY9"}));
}

TEST_F(ConfigStoreTest, DamagedFiles) {
  const std::string K_WHOLE_FILE = "using defaults for every field";
  struct Note {
    std::string field;
    std::string starts;  // the message starts with this ...
    std::string ends;    // ... and ends with this
  };
  struct Case {
    const char* what;
    std::string text;
    LoadStatus status;
    std::vector<Note> notes;
    std::string name = "box";
    long long port = 7080;
  };
  const std::string K_NULLS = R"("name": {"value": null}, "label": {"value": null})";
  const std::string K_MALFORMED = "malformed JSON ([json.exception.parse_error.";
  const std::string K_WRONG_TYPE = "has the wrong type ([json.exception.type_error.302] type must be ";
  const std::string K_OUT_OF_RANGE = " is out of the range of a 64-bit integer), using default";
  const Case cases[] = {
      {"empty file", "", LoadStatus::healed, {{"", K_MALFORMED + "101]", "), " + K_WHOLE_FILE}}},
      {"cut off", R"({"name": {"value": "x")", LoadStatus::healed, {{"", K_MALFORMED + "101]", "), " + K_WHOLE_FILE}}},
      {"comment", "// c\n{" + K_NULLS + R"(, "port": {}})", LoadStatus::healed,
       {{"", K_MALFORMED + "101]", "), " + K_WHOLE_FILE}}},
      {"number too large for a double", R"({"port": {"value": 1e999}})", LoadStatus::healed,
       {{"", "malformed JSON ([json.exception.out_of_range.406]", "), " + K_WHOLE_FILE}}},
      {"invalid UTF-8", "{\"name\": {\"value\": \"\xff\"}}", LoadStatus::healed,
       {{"", K_MALFORMED + "101]", "), " + K_WHOLE_FILE}}},
      {"root is an array", "[]", LoadStatus::healed,
       {{"", "root is not a JSON object, using defaults for every field", ""}}},
      {"root is a number", "42", LoadStatus::healed,
       {{"", "root is not a JSON object, using defaults for every field", ""}}},
      {"all null", "{" + K_NULLS + R"(, "port": {"value": null}})", LoadStatus::loaded, {}},
      {"members without value", R"({"name": {}, "port": {"type": "int"}, "label": {"default": 1}})",
       LoadStatus::loaded, {}},
      {"member a plain value", R"({"name": "n", "port": 9, "label": {}})", LoadStatus::healed,
       {{"name", K_WRONG_TYPE + "object, but is string), using default", ""},
        {"port", K_WRONG_TYPE + "object, but is number), using default", ""}}},
      {"member null or an array", R"({"name": null, "port": [{"value": 1}], "label": {}})", LoadStatus::healed,
       {{"name", K_WRONG_TYPE + "object, but is null), using default", ""},
        {"port", K_WRONG_TYPE + "object, but is array), using default", ""}}},
      {"unknown members", "{" + K_NULLS + R"(, "port": {"value": 1, "x": 2}, "gone": {"value": 3}})",
       LoadStatus::loaded, {}, "box", 1},
      {"values read", R"({"name": {"value": "n"}, "port": {"value": -9223372036854775808}, "label": {}})",
       LoadStatus::loaded, {}, "n", LLONG_MIN},
      {"fraction cut toward zero", "{" + K_NULLS + R"(, "port": {"value": 80.9}})", LoadStatus::loaded, {}, "box",
       80},
      {"negative fraction", "{" + K_NULLS + R"(, "port": {"value": -80.9}})", LoadStatus::loaded, {}, "box", -80},
      {"missing field", R"({"name": {"value": "n"}, "label": {}})", LoadStatus::healed,
       {{"port", "missing from file, using default", ""}}, "n"},
      {"string for an integer", "{" + K_NULLS + R"(, "port": {"value": "8080"}})", LoadStatus::healed,
       {{"port", K_WRONG_TYPE + "number, but is string), using default", ""}}},
      {"boolean for an integer", "{" + K_NULLS + R"(, "port": {"value": true}})", LoadStatus::healed,
       {{"port", K_WRONG_TYPE + "number, but is boolean), using default", ""}}},
      {"float beyond int64", "{" + K_NULLS + R"(, "port": {"value": 1e19}})", LoadStatus::healed,
       {{"port", "has the wrong type (number 1e+19", K_OUT_OF_RANGE}}},
      {"unsigned beyond int64", "{" + K_NULLS + R"(, "port": {"value": 18446744073709551615}})",
       LoadStatus::healed, {{"port", "has the wrong type (number 18446744073709551615", K_OUT_OF_RANGE}}},
      {"number for a text and object for a text",
       R"({"name": {"value": 5}, "port": {"value": 1}, "label": {"value": {}}})", LoadStatus::healed,
       {{"name", K_WRONG_TYPE + "string, but is number), using default", ""},
        {"label", K_WRONG_TYPE + "string, but is object), using default", ""}},
       "box", 1},
      {"line feed in a text", R"({"name": {"value": "a\nb"}, "port": {}, "label": {}})", LoadStatus::healed,
       {{"name", "value holds a line feed, a carriage return or the byte 0x1F, using default", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(settings(), c.text);
    auto store = open(settings());
    const auto report = store->last_load_report();
    EXPECT_EQ(report.status, c.status);
    ASSERT_EQ(report.issues.size(), c.notes.size());
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      const DecodeIssue& got = report.issues[i];
      EXPECT_EQ(got.field, c.notes[i].field);
      EXPECT_EQ(got.message.rfind(c.notes[i].starts, 0), 0u) << got.message;
      EXPECT_TRUE(got.message.size() >= c.notes[i].ends.size() &&
                  got.message.compare(got.message.size() - c.notes[i].ends.size(), std::string::npos,
                                      c.notes[i].ends) == 0)
          << got.message;
    }
    EXPECT_EQ(store->as_str(K_NAME), c.name);
    EXPECT_EQ(store->as_int(K_PORT), c.port);
    EXPECT_EQ(read_file(settings()), codec_.encode(store->snapshot()));
    const auto written = nlohmann::json::parse(read_file(settings()));
    EXPECT_EQ(written.size(), 3u);
  }
}

TEST_F(ConfigStoreTest, SetFieldSavesAndRecordsOnlyChangedTexts) {
  auto store = open(settings());
  const auto before = std::chrono::system_clock::now();
  auto reply = store->set_field("port", "8080");
  const auto after = std::chrono::system_clock::now();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(store->as_int(K_PORT), 8080);
  const auto file = nlohmann::json::parse(read_file(settings()));
  EXPECT_TRUE(file["port"]["value"].is_number_integer());
  EXPECT_EQ(file["port"]["value"], 8080);

  const auto records = velmarch::read_config_history(history(), 0);
  ASSERT_EQ(records.size(), 1u);
  const std::string line = read_file(history());
  const std::string ts = line.substr(3, line.find(' ') - 3);
  EXPECT_EQ(line, "ts=" + ts + " field=port old=7080\x1fnew=8080\n");
  const long long secs = std::stoll(ts);
  EXPECT_GE(secs, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(secs, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  // The same text again: saved (the removed file comes back), not recorded.
  ASSERT_EQ(::unlink(settings().c_str()), 0);
  reply = store->set_field("port", "8080");
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(fs_tools::is_reg(settings()));
  EXPECT_EQ(read_file(history()), line);

  // Another spelling of the same number is a different text: recorded as given.
  EXPECT_TRUE(store->set_field("port", "08080").ok);
  EXPECT_EQ(store->as_int(K_PORT), 8080);
  const auto again = velmarch::read_config_history(history(), 0);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].old_value, "8080");
  EXPECT_EQ(again[1].new_value, "08080");

  EXPECT_TRUE(store->set_field("name", "").ok);
  EXPECT_EQ(store->as_str(K_NAME), "");
  EXPECT_EQ(velmarch::read_config_history(history(), 1)[0].old_value, "box");
}

TEST_F(ConfigStoreTest, RefusedValuesChangeNothing) {
  auto store = open(settings());
  const std::string file = read_file(settings());
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string K_BREAK = "value holds a line feed, a carriage return or the byte 0x1F";
  const Case cases[] = {
      {"nope", "1", "unknown config field: nope"},
      {"Port", "1", "unknown config field: Port"},
      {"port", "abc", "port: not a whole number: abc"},
      {"port", "99999999999999999999", "port: not a whole number: 99999999999999999999"},
      {"port", "70x", "port: not a whole number: 70x"},
      {"port", " 70", "port: not a whole number:  70"},
      {"port", "7.0", "port: not a whole number: 7.0"},
      {"port", "", "port: not a whole number: "},
      {"port", "80\nts=1 field=port old=1", "invalid value for port: " + K_BREAK},
      {"name", "a\nb", "invalid value for name: " + K_BREAK},
      {"name", "a\rb", "invalid value for name: " + K_BREAK},
      {"name", "a\x1fnew=b", "invalid value for name: " + K_BREAK},
      {"name", "caf\xe9", "invalid value for name: value is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto reply = store->set_field(c.name, c.text);
    EXPECT_FALSE(reply.ok) << c.name << "=" << c.text;
    EXPECT_EQ(reply.error, c.error);
  }
  EXPECT_EQ(store->as_int(K_PORT), 7080);
  EXPECT_EQ(store->as_str(K_NAME), "box");
  EXPECT_EQ(read_file(settings()), file);
  EXPECT_FALSE(fs_tools::path_exists(history()));
}

TEST_F(ConfigStoreTest, EmptyPathStaysInMemory) {
  auto store = open("");
  EXPECT_EQ(store->last_load_report().status, LoadStatus::no_path);
  EXPECT_EQ(store->last_load_report().path, "");
  EXPECT_EQ(store->config_history_path(), "");
  EXPECT_TRUE(store->set_field("port", "1").ok);
  EXPECT_EQ(store->as_int(K_PORT), 1);
  store.reset();
  EXPECT_TRUE(entries().empty());
}

// Places a save cannot write to: set_field fails with the reason, the field
// keeps its value, nothing is recorded and nothing is left behind.
TEST_F(ConfigStoreTest, UnwritablePlaces) {
  write_file(dir_.path("plain"), "x");
  ASSERT_TRUE(fs_tools::make_dir_once(dir_.path("config.json"), 0755));
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"a file where a directory should be", dir_.path("plain/config.json"), "Not a directory"},
      {"the file's place is a directory", dir_.path("config.json"), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = open(c.path);
    EXPECT_EQ(store->last_load_report().status, LoadStatus::missing);
    EXPECT_EQ(store->last_load_report().save_error, "could not save " + c.path + ": " + c.reason);
    const auto reply = store->set_field("port", "9");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "could not save " + c.path + ": " + c.reason);
    EXPECT_EQ(store->as_int(K_PORT), 7080);
    EXPECT_FALSE(fs_tools::path_exists(store->config_history_path()));
    store.reset();
    for (const std::string& e : entries()) {
      const std::string name = fs_tools::file_name(e);
      EXPECT_TRUE(name == "plain" || name == "config.json" || name == "config_history.log") << name;
    }
    EXPECT_EQ(read_file(dir_.path("plain")), "x");
  }
  EXPECT_TRUE(fs_tools::is_dir(settings()));
}

TEST_F(ConfigStoreTest, CreatesTheFilesMissingDirectories) {
  const std::string path = dir_.path("a/b/sub/config.json");
  auto store = open(path);
  EXPECT_EQ(store->last_load_report().status, LoadStatus::missing);
  EXPECT_EQ(store->last_load_report().save_error, "");
  EXPECT_TRUE(fs_tools::is_reg(path));
  for (const char* dir : {"a", "a/b", "a/b/sub"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir_.path(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  EXPECT_EQ(store->config_history_path(), dir_.path("a/b/sub/config_history.log"));
}

// A save that fails half-way (the file size limit) leaves the previous file
// whole and the field as it was.
TEST_F(ConfigStoreTest, FailedSaveKeepsThePreviousFile) {
  auto store = open(settings());
  ASSERT_TRUE(store->set_field("name", "first").ok);
  const std::string before = read_file(settings());
  ASSERT_GT(before.size(), 200u);

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = before.size() / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto reply = store->set_field("name", "second");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "could not save " + settings() + ": File too large");
  EXPECT_EQ(store->as_str(K_NAME), "first");
  EXPECT_EQ(read_file(settings()), before);
  EXPECT_EQ(entries().size(), 2u);  // config.json and the history, no temporary file
  EXPECT_EQ(velmarch::read_config_history(history(), 0).size(), 1u);
  ASSERT_TRUE(store->set_field("name", "second").ok);
  EXPECT_EQ(nlohmann::json::parse(read_file(settings()))["name"]["value"], "second");
}

// A full disk: the change is refused with the reason and nothing of it stays,
// in memory, in the file or in the history; once there is room it goes through.
TEST_F(ConfigStoreTest, FullDiskRefusesTheChange) {
  const std::string dir = dir_.path("full");
  ASSERT_TRUE(fs_tools::make_dir_once(dir, 0755));
  const std::string path = dir + "/config.json";
  test_support::FullDisk disk(dir);
  if (!disk.available()) GTEST_SKIP() << "needs the test launcher's private mount namespace";
  disk.make_room();
  auto store = open(path);
  ASSERT_TRUE(store->set_field("name", "kept").ok);
  const std::string file = read_file(path);
  ASSERT_TRUE(disk.fill());

  const auto reply = store->set_field("name", "lost");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "could not save " + path + ": No space left on device");
  EXPECT_EQ(store->as_str(K_NAME), "kept");
  EXPECT_EQ(read_file(path), file);
  EXPECT_EQ(velmarch::read_config_history(store->config_history_path(), 0).size(), 1u);
  std::vector<std::string> names;
  for (const std::string& e : fs_tools::list_dir_fs(dir, "*")) names.push_back(fs_tools::file_name(e));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config_history.log", "filler"}));

  disk.make_room();
  EXPECT_TRUE(store->set_field("name", "later").ok);
  EXPECT_EQ(nlohmann::json::parse(read_file(path))["name"]["value"], "later");
  store.reset();
}

TEST_F(ConfigStoreTest, SaveKeepsTheFileModeAndDestructorSaves) {
  auto store = open(settings());
  ASSERT_EQ(::chmod(settings().c_str(), 0600), 0);
  ASSERT_TRUE(store->set_field("port", "1").ok);
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::unlink(settings().c_str()), 0);
  store.reset();
  auto reopened = open(settings());
  EXPECT_EQ(reopened->last_load_report().status, LoadStatus::loaded);
  EXPECT_EQ(reopened->as_int(K_PORT), 1);
}

TEST_F(ConfigStoreTest, ReadsByNameAndHistoryPath) {
  auto store = open(settings());
  EXPECT_EQ(store->get<std::string>("name"), "box");
  EXPECT_EQ(store->get<long long>("port"), 7080);
  EXPECT_THROW(store->get<long long>("nope"), std::out_of_range);
  EXPECT_EQ(store->config_history_path(), history());
  EXPECT_EQ(store->snapshot().get<long long>("port"), 7080);

  char cwd[1024];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto relative = open("config.json");
  EXPECT_EQ(relative->config_history_path(), fs_tools::dir_name(dir_.path("config.json")) + "/./config_history.log");
  relative.reset();
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(ConfigStoreTest, HistoryThatCannotBeWrittenIsDropped) {
  auto store = open(settings());
  ASSERT_TRUE(fs_tools::make_dir_once(history(), 0755));
  const auto reply = store->set_field("port", "2");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(nlohmann::json::parse(read_file(settings()))["port"]["value"], 2);
}

// A field whose declaration limits its values: a refused value changes
// nothing at set_field and is healed to the default at load.
std::string even_only(const velmarch::config::ConfigValue& value) {
  const long long* n = std::get_if<long long>(&value);
  return n != nullptr && *n % 2 != 0 ? "odd: " + std::to_string(*n) : std::string();
}
constexpr FieldSpec<long long> K_EVEN{"even", "an even number", 2, even_only};
constexpr auto K_CHECKED_FIELDS = velmarch::config::field_table(K_NAME, K_EVEN);

TEST_F(ConfigStoreTest, AFieldsCheckRefusesAtSetAndHealsAtLoad) {
  {
    Store store(K_CHECKED_FIELDS, codec_, settings());
    const std::string file = read_file(settings());
    const auto refused = store.set_field("even", "7");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "even: odd: 7");
    EXPECT_EQ(store.as_int(K_EVEN), 2);
    EXPECT_EQ(read_file(settings()), file);
    EXPECT_FALSE(fs_tools::path_exists(history()));
    EXPECT_TRUE(store.set_field("even", "8").ok);
    EXPECT_EQ(store.as_int(K_EVEN), 8);
  }
  write_file(settings(), R"({"name": {"value": "n"}, "even": {"value": 9}})");
  Store store(K_CHECKED_FIELDS, codec_, settings());
  const auto report = store.last_load_report();
  EXPECT_EQ(report.status, LoadStatus::healed);
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0].field, "even");
  EXPECT_EQ(report.issues[0].message, "odd: 9, using default");
  EXPECT_EQ(store.as_int(K_EVEN), 2);
  EXPECT_EQ(store.as_str(K_NAME), "n");
  EXPECT_TRUE(nlohmann::json::parse(read_file(settings()))["even"]["value"].is_null());
}

// A power cut at any step of a first start and a setting's save leaves a
// file that parses, in a directory that is there, with the value before or
// after the save; once the save has answered, the one after.
TEST_F(ConfigStoreTest, APowerCutAtAnyStepLeavesTheValueBeforeOrAfter) {
  const std::string data = dir_.path("data");
  const std::string file = data + "/etc/config.json";
  std::size_t answered = 0;
  std::size_t old_states = 0;
  for (std::size_t cut = 0; cut <= answered + 1; ++cut) {
    std::system(("rm -rf '" + data + "' && mkdir '" + data + "'").c_str());
    test_support::PowerCutFileLayer layer(data);
    // The first round counts the steps.
    if (cut > 0) layer.cut_at(cut - 1);
    {
      const velmarch::ScopedFileLayer scoped(layer);
      ASSERT_TRUE(open(file)->set_field("port", "8080").ok);
    }
    if (cut == 0) answered = layer.steps();
    layer.restore();
    SCOPED_TRACE(cut == 0 ? std::string("no power cut")
                          : "power cut before step " + std::to_string(cut - 1) + " of " + std::to_string(answered));
    if (fs_tools::path_exists(file)) {
      EXPECT_NO_THROW((void)nlohmann::json::parse(read_file(file)));
    }
    const long long port = open(file)->as_int(K_PORT);
    EXPECT_TRUE(port == 7080 || port == 8080) << port;
    old_states += port == 7080 ? 1 : 0;
    if (cut == 0 || cut > answered) {
      EXPECT_EQ(port, 8080);
    }
  }
  EXPECT_GT(old_states, 0u);
}

}  // namespace
