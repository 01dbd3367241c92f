// Start-up of a framework process as a whole: the fixture application run as
// a real process in the test launcher's namespace (private /tmp and
// /usr/local/daemon), with this test process on the same bus.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/app/protocol/log_envelopes.h"
#include "framework/bus/node/hub.h"
#include "framework/config/config_envelopes.h"
#include "libraries/interfaces/tcp/tcp_server_interface.h"
#include "tests/framework/bus/gateway/tcp_client_interface.h"
#include "tests/support/app_process_support.h"

namespace app_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint32_t K_LOGGER_NODE = 1200;  // fixture_app: shared_bus_address 200 + 1000
constexpr std::uint32_t K_CONFIG_NODE = 2200;

const std::string K_APP = "fixture_app";

std::string config_path() { return fixture_records_dir(K_APP) + "/config.json"; }

// A run that ends by itself at once.
std::vector<std::string> short_run() { return {"--exit-after-ms", "1"}; }

// The text of config.json with the "value" of `field` replaced by `json`.
std::string with_value(std::string text, const std::string& field, const std::string& json) {
  const std::size_t key = text.find("\"" + field + "\"");
  const std::string value = "\"value\": ";
  const std::size_t at = text.find(value, key);
  if (key == std::string::npos || at == std::string::npos) return text;
  const std::size_t end = text.find_first_of("\n}", at);
  text.replace(at + value.size(), end - at - value.size(), json);
  return text;
}

// Matches config.json text whose `field` holds the value `json`.
::testing::Matcher<std::string> has_value(const std::string& field, const std::string& json) {
  return ::testing::ContainsRegex("\"" + field + "\": \\{[^}]*\"value\": " + json);
}

TEST(ContextStartup, ConfigFileMissingDamagedOrValid) {
  // Each case edits the file the previous run wrote back; the first removes it.
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const std::string&)> edit;
    std::vector<std::string> log_lines;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) { return std::optional<std::string>(); },
       {"[app] config: '" + config_path() + "' not found, created with defaults"}},
      {"damaged", [](const std::string& text) { return with_value(text, "log_min_level", "\"loud\""); },
       {"[WARNING]", "[app] config: '" + config_path() + "' had 1 issue(s), healed:", "[app]   - log_min_level: "}},
      {"valid", [](const std::string& text) { return text; },
       {"[app] config: loaded '" + config_path() + "'"}},
      {"not JSON", [](const std::string&) { return std::string("{{{ not json"); },
       {"[app] config: '" + config_path() + "' had 1 issue(s), healed:", "[app]   - (file): malformed JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> file = c.edit(read_text(config_path()));
    ::unlink(config_path().c_str());
    ::unlink(fixture_log_path(K_APP).c_str());
    if (file) write_text(config_path(), *file);
    FixtureProcess app(K_APP, short_run());
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    const std::string log = read_text(fixture_log_path(K_APP));
    EXPECT_THAT(log, HasSubstr("[app] Logger started, writing to console"));
    for (const std::string& line : c.log_lines) EXPECT_THAT(log, HasSubstr(line));
    EXPECT_THAT(log, HasSubstr("[app] bus gateway: CONSOLE_APP_GATEWAY_TCP_PORT not set - no TCP gateway started"));
    // The file is always written back whole, a bad value replaced.
    EXPECT_THAT(read_text(config_path()), has_value("log_min_level", "null"));
  }
}

// Writes config.json as the defaults with `field` set to the JSON `value`.
void configure(const std::string& field, const std::string& json) {
  if (read_text(config_path()).empty()) {
    FixtureProcess defaults(K_APP, short_run());
    ASSERT_EQ(defaults.wait_exit(), 0);
  }
  write_text(config_path(), with_value(read_text(config_path()), field, json));
}

// app_dir reaches mkdir as one path: a quote stays in it, a leading "-" is
// not read as options (a relative app_dir lies in the fixture's working
// directory, which is this test's).
TEST(ContextStartup, AnAppDirWithAQuoteOrALeadingDashIsCreated) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const std::string& dir : {std::string("/usr/local/daemon/it's here"), std::string("-m 700 -p")}) {
    configure("app_dir", "\"" + dir + "\"");
    FixtureProcess app(K_APP, short_run());
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    const std::string path = dir[0] == '/' ? dir : std::string(cwd) + "/" + dir;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_THAT(read_text(path + "/fixture_app/sessions.log"), HasSubstr("event=stop")) << path;
    if (dir[0] != '/') std::filesystem::remove_all(path);
  }
}

TEST(ContextStartup, ATransportThatCannotOpenFailsTheStartWithExitOne) {
  configure("bus_multicast_group", "\"not-an-address\"");
  FixtureProcess app(K_APP, short_run());
  EXPECT_EQ(app.wait_exit(), 1);
  EXPECT_EQ(app.err(), "Failed to start fixture_app: AppContext: failed to open the bus multicast interface\n");
}

TEST(ContextStartup, VerboseEchoesTheStartUpLinesOnlyForTheExactSwitch) {
  FixtureProcess quiet(K_APP, {"--exit-after-ms", "1", "--verbose=1"});
  EXPECT_NE(quiet.wait_exit(), std::nullopt);
  EXPECT_THAT(quiet.out(), Not(HasSubstr("bus gateway")));  // after the redirect only the echo prints
  FixtureProcess verbose(K_APP, {"--exit-after-ms", "1", "--verbose"});
  ASSERT_EQ(verbose.wait_exit(), 0);
  EXPECT_THAT(verbose.out(), HasSubstr("[app] bus gateway: CONSOLE_APP_GATEWAY_TCP_PORT not set"));
}

// A gateway that cannot start is reported on standard error and at ERROR,
// and the process runs on without it.
TEST(ContextStartup, GatewayThatCannotStartIsReportedAndTheProcessRunsOn) {
  proto::interface::TcpServerInterface squatter;
  ASSERT_TRUE(squatter.open_tcp(0, "0.0.0.0"));
  const std::string taken = std::to_string(squatter.port());
  struct Case {
    std::string value;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not-a-port", "'not-a-port' is not a decimal number"},
      {"", "'' is not a decimal number"},
      {"80x", "'80x' is not a decimal number"},
      {taken, "HubGateway: failed to open TCP listener on port " + taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::unlink(fixture_log_path(K_APP).c_str());
    FixtureProcess app(K_APP, short_run(), {{"CONSOLE_APP_GATEWAY_TCP_PORT", c.value}});
    ASSERT_EQ(app.wait_exit(), 0);
    const std::string text = "bus gateway: CONSOLE_APP_GATEWAY_TCP_PORT=" + c.value +
                             " was set but the gateway failed to start (" + c.reason +
                             ") - continuing without it; if the port is already in use, on macOS check AirPlay "
                             "Receiver (System Settings > General > AirDrop & Handoff), which squats on 5000/7000 "
                             "by default, then free it or pick a different port.";
    EXPECT_THAT(app.err(), HasSubstr(text + "\n"));
    EXPECT_THAT(read_text(fixture_log_path(K_APP)), HasSubstr("[ERROR]"));
    EXPECT_THAT(read_text(fixture_log_path(K_APP)), HasSubstr(text));
  }
}

inline std::uint8_t g_tcp_rx[proto::K_FRAME_BUFFER_SIZE];
inline std::uint8_t g_tcp_tx[proto::K_FRAME_BUFFER_SIZE];

// With the port set, a node reaching the process over TCP calls the
// process's config node through the gateway, once the gateway has routed it.
TEST(ContextBus, TheGatewayBridgesATcpClientToTheProcess) {
  std::uint16_t port = 0;
  {
    proto::interface::TcpServerInterface probe;
    ASSERT_TRUE(probe.open_tcp(0, "127.0.0.1"));
    port = probe.port();
  }
  FixtureProcess app(K_APP, {}, {{"CONSOLE_APP_GATEWAY_TCP_PORT", std::to_string(port)}});
  ASSERT_TRUE(eventually([&] {
    return read_text(fixture_log_path(K_APP)).find("bus gateway: listening on TCP port " + std::to_string(port)) !=
           std::string::npos;
  }));

  velmarch::bus::testing::TcpClientInterface tcp(port);
  ASSERT_TRUE(tcp.open());
  {
    using TcpHub = velmarch::bus::Hub<g_tcp_rx, g_tcp_tx>;
    TcpHub node(600, proto::bus::make_identity("tcp-probe", "context_test", 1, "", ""),
                TcpHub::DEFAULT_DISCOVERY_DEBOUNCE, TcpHub::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0,
                TcpHub::DEFAULT_ADDRESS_PROBE_WINDOW, 1);
    node.set_interfaces(tcp, tcp);
    auto client = node.connect(601, proto::bus::make_identity("asker", "context_test", 1, "", ""));
    std::optional<std::vector<std::uint8_t>> reply;
    ASSERT_TRUE(eventually([&] {
      reply = client->request_to(K_CONFIG_NODE, "list", velmarch::config::ConfigListRequest::build(),
                                 std::chrono::milliseconds(200));
      return reply.has_value();
    })) << "the config node answers across the gateway";
    const auto listed = velmarch::config::ConfigListReply::parse(*reply);
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.fields[0].current_value, "fixture_app");
    tcp.close();
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

// Another process reads the fixture's log lines and changes one of its
// settings over the bus.
TEST(ContextBus, AnotherProcessReadsTheLogAndChangesASetting) {
  std::mutex lines_mutex;  // guards lines; both outlive the probe that fills them
  std::vector<velmarch::LoggerLineEvent> lines;
  BusProbe probe;
  ASSERT_TRUE(probe.open());
  probe.client().subscribe(
      "log.line",
      [&](const std::vector<std::uint8_t>& body) {
        const auto event = velmarch::LoggerLineEvent::parse(body);
        std::lock_guard<std::mutex> lock(lines_mutex);
        if (event.source_address == K_LOGGER_NODE) lines.push_back(event);
      },
      "fixture lines");
  const auto seen = [&](const std::string& needle) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    for (const auto& line : lines) {
      if (line.text.find(needle) != std::string::npos) return true;
    }
    return false;
  };

  FixtureProcess app(K_APP, {"--log", "hello over the bus"});
  const auto reply = probe.request_when_up(K_CONFIG_NODE, "list", velmarch::config::ConfigListRequest::build());
  ASSERT_TRUE(reply.has_value());
  const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - app.started_at());
  std::printf("start-up: exec to the config node answering on a committed bus address: %lld ms\n",
              static_cast<long long>(up.count()));

  const auto listed = velmarch::config::ConfigListReply::parse(*reply);
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.fields.size(), 8u);
  EXPECT_EQ(listed.fields[0].name, "app_name");
  EXPECT_EQ(listed.fields[0].current_value, "fixture_app");

  ASSERT_TRUE(eventually([&] { return seen("fixture: hello over the bus"); }));

  const auto set = probe.request(K_CONFIG_NODE, "set", velmarch::config::ConfigSetRequest{"log_min_level", "2"}.build());
  ASSERT_TRUE(set.has_value());
  const auto set_reply = velmarch::config::ConfigSetReply::parse(*set);
  EXPECT_TRUE(set_reply.ok) << set_reply.error;
  EXPECT_THAT(read_text(config_path()), has_value("log_min_level", "2"));
  EXPECT_THAT(read_text(fixture_records_dir(K_APP) + "/config_history.log"), HasSubstr("log_min_level"));
  const auto relisted = velmarch::config::ConfigListReply::parse(*probe.request(K_CONFIG_NODE, "list", {}));
  EXPECT_EQ(relisted.fields[7].name, "log_min_level");
  EXPECT_EQ(relisted.fields[7].current_value, "2");
  EXPECT_FALSE(relisted.fields[7].is_default);

  const auto info = probe.request(K_LOGGER_NODE, "info", velmarch::LogInfoRequest{}.build());
  ASSERT_TRUE(info.has_value());
  const auto info_reply = velmarch::LogInfoReply::parse(*info);
  EXPECT_EQ(info_reply.path, fixture_log_path(K_APP));
  EXPECT_GT(info_reply.line_count, 3u);

  velmarch::LogReadRequest read_request;
  read_request.from_line = 1;
  const auto read = velmarch::LogReadReply::parse(*probe.request(K_LOGGER_NODE, "read", read_request.build()));
  ASSERT_TRUE(read.ok);
  ASSERT_FALSE(read.lines.empty());
  EXPECT_THAT(read.lines[0], HasSubstr("[app] Logger started, writing to console"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
}

// The holder of the lock: a running fixture, up once its session started.
class LockPolicyTest : public ::testing::Test {
 protected:
  void start_holder() {
    holder_ = std::make_unique<FixtureProcess>(K_APP, std::vector<std::string>{});
    ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: run pid=" + std::to_string(holder_->pid())));
  }
  std::unique_ptr<FixtureProcess> holder_;
};

TEST_F(LockPolicyTest, WarnRefusesWith255AndLeavesNoTrace) {
  start_holder();
  const std::string log_before = read_text(fixture_log_path(K_APP));
  FixtureProcess second(K_APP, {});
  EXPECT_EQ(second.wait_exit(), 255);
  EXPECT_THAT(second.err(), StartsWith("\"fixture_app\" is already running:\npid=" + std::to_string(holder_->pid()) +
                                       "\npath=" + fixture_path(K_APP) + "\nuser="));
  EXPECT_EQ(read_text(fixture_log_path(K_APP)), log_before);
  EXPECT_TRUE(holder_->running());
}

TEST_F(LockPolicyTest, WaitStartsOnceTheHolderEnds) {
  start_holder();
  FixtureProcess second(K_APP, {"--instance-policy", "wait"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(second.running());
  EXPECT_THAT(read_text(fixture_log_path(K_APP)), Not(HasSubstr("fixture: run pid=" + std::to_string(second.pid()))));
  holder_->signal(SIGTERM);
  EXPECT_EQ(holder_->wait_exit(), 143);
  EXPECT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: run pid=" + std::to_string(second.pid())));
  EXPECT_EQ(second.err(), "");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 143);
}

TEST_F(LockPolicyTest, UpperCaseWaitPassesTheParserButNotTheEarlyCheck) {
  start_holder();
  FixtureProcess second(K_APP, {"--instance-policy", "WAIT"});
  EXPECT_EQ(second.wait_exit(), 255);
  EXPECT_THAT(second.err(), StartsWith("\"fixture_app\" is already running:"));
}

TEST_F(LockPolicyTest, KillEndsARealHolder) {
  start_holder();
  FixtureProcess second(K_APP, {"--instance-policy=kill"});
  EXPECT_EQ(holder_->wait_exit(), 143);
  EXPECT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: run pid=" + std::to_string(second.pid())));
  EXPECT_THAT(read_text("/tmp/fixture_app.lock"), StartsWith("pid=" + std::to_string(second.pid()) + "\n"));
  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(), 130);
}

TEST(LockPolicy, KillRefusesAForgedPidFile) {
  // This process holds the lock; the file names an innocent bystander.
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  const int fd = ::open("/tmp/fixture_app.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string forged = "pid=" + std::to_string(bystander) + "\npath=/bin/sleep\nuser=root\n";
  ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));

  FixtureProcess second(K_APP, {"--instance-policy", "kill"});
  EXPECT_EQ(second.wait_exit(), 255);
  EXPECT_THAT(second.err(), HasSubstr("--instance-policy=kill: not signalling pid " + std::to_string(bystander) +
                                      " (pid " + std::to_string(bystander) + " holds no lock on this lock file)"));
  EXPECT_THAT(second.err(), HasSubstr("\"fixture_app\" is already running:\n" + forged));
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  ::close(fd);
}

TEST(LockPolicy, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  write_text("/tmp/precious", "keep me\n");
  ASSERT_EQ(::symlink("/tmp/precious", "/tmp/fixture_app.lock"), 0);
  FixtureProcess app(K_APP, short_run());
  EXPECT_EQ(app.wait_exit(), 255);
  EXPECT_THAT(app.err(), HasSubstr("Failed to open lock file /tmp/fixture_app.lock: it is a symbolic link"));
  EXPECT_EQ(read_text("/tmp/precious"), "keep me\n");
}

TEST(LockPolicy, TestSuffixGivesItsOwnLockFileRemovedAtTheEnd) {
  FixtureProcess app(K_APP, {}, {{"CONSOLE_APP_LOCK_SUFFIX", "t1"}});
  ASSERT_TRUE(file_gets(fixture_log_path(K_APP), "fixture: run pid=" + std::to_string(app.pid())));
  EXPECT_EQ(::access("/tmp/fixture_app_t1.lock", F_OK), 0);
  EXPECT_NE(::access("/tmp/fixture_app.lock", F_OK), 0);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 143);
  EXPECT_NE(::access("/tmp/fixture_app_t1.lock", F_OK), 0);
}

}  // namespace
}  // namespace app_test
