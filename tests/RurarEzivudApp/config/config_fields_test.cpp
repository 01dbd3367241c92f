#include "RurarEzivudApp/config/config_fields.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/app_config.h"
#include "framework/config/config_history.h"
#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "fs_tools/fs_tools.h"
#include "tests/support/temp_dir.h"

namespace {

namespace cfg = rurarezivud::config;
using velmarch::config::ConfigField;
using velmarch::config::LoadStatus;
using test_support::read_file;

constexpr const char* K_PLACEHOLDER_URL = "https://registry.example.invalid";

static_assert(velmarch::config::detail::find_default<const char*>(cfg::K_ALL_FIELDS, "web_port") == nullptr);
static_assert(velmarch::config::detail::find_default<long long>(cfg::K_ALL_FIELDS, "web_port") == 7080);

// The settings file a first start writes, byte for byte, with the registry
// URL this build was configured with.
std::string golden_config() {
  std::string text = read_file(GOLDEN_CONFIG_PATH);
  const std::string from = std::string("\"") + K_PLACEHOLDER_URL + "\"";
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), std::string("\"") + VM_REGISTRY_URL + "\"");
  return text;
}

TEST(DaemonSettings, TableOrderTypesAndDefaults) {
  const velmarch::config::Config config(cfg::K_ALL_FIELDS);
  std::vector<std::string> rows;
  config.for_each([&](const ConfigField& f) {
    const auto info = velmarch::config::describe_config_field(f);
    rows.push_back(info.name + " " + info.type_name + " " + info.default_value);
  });
  const std::vector<std::string> want = {
      "app_name string rurarezivud",
      "app_description string " + std::string(cfg::K_APP_DESCRIPTION.default_value),
      "app_dir string /usr/local/daemon/rurarezivud",
      "bus_multicast_group string 239.255.19.35",
      "bus_multicast_port int 47765",
      "shared_bus_address int 200",
      "log_dir string /mnt/nand_disk_ext/rurarezivud/",
      "log_min_level int 1",
      std::string("registry_url string ") + VM_REGISTRY_URL,
      "bootstrap_package_list_path string ",
      "web_addr string 0.0.0.0",
      "web_port int 7080",
      "self_update_package_name string rurarezivud",
      "advertise_addr string ",
      "client_name string rurarezivud",
      "heartbeat_interval_seconds int 30",
      "tunnel_addr string ",
      "vnc_local_port int 5900",
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(std::string(VM_REGISTRY_URL).rfind("https://", 0), 0u);
}

TEST(DaemonSettings, ListedDescriptionsAreCutTo40Bytes) {
  const velmarch::config::Config config(cfg::K_ALL_FIELDS);
  const auto info = velmarch::config::describe_config_field(config.find("app_name"));
  EXPECT_EQ(info.description, "This app's own name - its Logger labe...");
  config.for_each([](const ConfigField& f) {
    EXPECT_LE(velmarch::config::describe_config_field(f).description.size(), 40u) << f.name;
  });
}

class DaemonSettingsFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path("config.json"); }
  test_support::TempDir dir_;
  velmarch::config::JsonConfigCodec codec_;
};

TEST_F(DaemonSettingsFile, FirstStartWritesTheGoldenFile) {
  velmarch::config::ConfigStore<8192> store(cfg::K_ALL_FIELDS, codec_, path());
  EXPECT_EQ(store.last_load_report().status, LoadStatus::missing);
  const std::string golden = golden_config();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(path()), golden);
}

TEST_F(DaemonSettingsFile, ValuesFromTheFileAreReadByDeclaration) {
  { velmarch::config::ConfigStore<8192> first(cfg::K_ALL_FIELDS, codec_, path()); }
  std::string text = read_file(path());
  const auto set_value = [&](const std::string& name, const std::string& json) {
    const auto member = text.find("\"" + name + "\": {");
    const auto value = text.find("\"value\": null", member);
    text.replace(value, 13, "\"value\": " + json);
  };
  set_value("web_port", "8080");
  set_value("advertise_addr", "\"http://10.0.0.7:7080\"");
  test_support::write_file(path(), text);

  velmarch::config::ConfigStore<8192> store(cfg::K_ALL_FIELDS, codec_, path());
  EXPECT_EQ(store.last_load_report().status, LoadStatus::loaded);
  EXPECT_EQ(store.as_int(cfg::K_WEB_PORT), 8080);
  EXPECT_EQ(store.as_str(cfg::K_ADVERTISE_ADDR), "http://10.0.0.7:7080");
  EXPECT_EQ(store.as_str(cfg::K_TUNNEL_ADDR), "");
  EXPECT_EQ(read_file(path()), text);
}

TEST_F(DaemonSettingsFile, NonIntegerLogLevelIsRefused) {
  velmarch::config::ConfigStore<8192> store(cfg::K_ALL_FIELDS, codec_, path());
  const std::string before = read_file(path());
  const auto reply = store.set_field("log_min_level", "verbose");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "log_min_level: not a whole number: verbose");
  EXPECT_EQ(store.as_int(cfg::K_LOG_MIN_LEVEL), 1);
  EXPECT_EQ(read_file(path()), before);
  EXPECT_FALSE(fs_tools::path_exists(store.config_history_path()));
}

// The port settings take 1-65535 only, from the API and from the file.
TEST_F(DaemonSettingsFile, PortsOutOfRangeAreRefusedAndHealed) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  const Case cases[] = {
      {"web_port", "65536", false},     {"web_port", "99999", false},    {"web_port", "-1", false},
      {"web_port", "0", false},         {"web_port", "1", true},         {"web_port", "65535", true},
      {"vnc_local_port", "65536", false}, {"vnc_local_port", "0", false}, {"vnc_local_port", "5901", true},
      {"tunnel_addr", "tunnel.example:65536", false}, {"tunnel_addr", "tunnel.example:0", false},
      {"tunnel_addr", "tunnel.example:-1", false},    {"tunnel_addr", "tunnel.example", false},
      {"tunnel_addr", "tunnel.example:", false},      {"tunnel_addr", "tunnel.example:99999999999999999999", false},
      {"tunnel_addr", "tunnel.example:7000", true},   {"tunnel_addr", "[::1]:65535", true},
      {"tunnel_addr", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.text);
    velmarch::config::ConfigStore<8192> store(cfg::K_ALL_FIELDS, codec_, path());
    const std::string before = read_file(path());
    const velmarch::config::ConfigFieldInfo was = velmarch::config::describe_config_field(store.snapshot().find(c.name));
    const auto reply = store.set_field(c.name, c.text);
    EXPECT_EQ(reply.ok, c.ok);
    if (c.ok) continue;
    EXPECT_EQ(reply.error, c.name + ": out of range 1-65535: " + c.text);
    EXPECT_EQ(velmarch::config::describe_config_field(store.snapshot().find(c.name)).current_value, was.current_value);
    EXPECT_EQ(read_file(path()), before);
  }

  // Values written into the file by hand.
  std::string text = read_file(path());
  const auto set_value = [&](const std::string& name, const std::string& json) {
    const auto member = text.find("\"" + name + "\": {");
    const auto value = text.find("\"value\": ", member);
    text.replace(value, text.find('\n', value) - value, "\"value\": " + json);
  };
  set_value("web_port", "99999");
  set_value("vnc_local_port", "-1");
  set_value("tunnel_addr", "\"tunnel.example:70000\"");
  test_support::write_file(path(), text);
  velmarch::config::ConfigStore<8192> store(cfg::K_ALL_FIELDS, codec_, path());
  const auto report = store.last_load_report();
  EXPECT_EQ(report.status, LoadStatus::healed);
  std::vector<std::string> notes;
  for (const auto& issue : report.issues) notes.push_back(issue.field + ": " + issue.message);
  EXPECT_EQ(notes, (std::vector<std::string>{"web_port: out of range 1-65535: 99999, using default",
                                              "tunnel_addr: out of range 1-65535: tunnel.example:70000, using default",
                                              "vnc_local_port: out of range 1-65535: -1, using default"}));
  EXPECT_EQ(store.as_int(cfg::K_WEB_PORT), 7080);
  EXPECT_EQ(store.as_int(cfg::K_VNC_LOCAL_PORT), 5900);
  EXPECT_EQ(store.as_str(cfg::K_TUNNEL_ADDR), "");
}

// The process configuration lives at the compiled-in place, which only the
// test launcher's private /usr/local/daemon may be used for.
TEST(DaemonAppConfig, PlacedByCompiledInDefaults) {
  if (std::getenv("TESTNS_INSIDE") == nullptr) GTEST_SKIP() << "needs the private /usr/local/daemon of tools/testns";
  using AppConfig = velmarch::AppConfig<cfg::K_ALL_FIELDS>;
  const std::string file = "/usr/local/daemon/rurarezivud/rurarezivud/config.json";
  ASSERT_EQ(AppConfig::settings_path(), file);
  ASSERT_FALSE(fs_tools::path_exists("/usr/local/daemon/rurarezivud"));
  {
    // app_dir does not exist yet: it is made with the file's own directory.
    AppConfig config;
    EXPECT_EQ(config.store.last_load_report().status, LoadStatus::missing);
    EXPECT_EQ(config.store.last_load_report().save_error, "");
    EXPECT_EQ(read_file(file), golden_config());
    EXPECT_TRUE(config.store.set_field("web_port", "8080").ok);
  }
  AppConfig again;
  EXPECT_EQ(again.store.last_load_report().status, LoadStatus::loaded);
  EXPECT_EQ(again.store.as_int(cfg::K_WEB_PORT), 8080);
  const auto history = velmarch::read_config_history("/usr/local/daemon/rurarezivud/rurarezivud/config_history.log", 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].old_value, "7080");
}

}  // namespace
