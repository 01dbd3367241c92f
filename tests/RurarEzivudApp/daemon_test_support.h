// The daemon run as a real process for tests: its executable from the build
// tree, started in the test launcher's namespace (private /usr/local/daemon,
// loopback-only bus), reached over the bus from this process and over HTTP.
// Package artifacts and what the package processes record come from the
// package manager's test fixture.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/network_map.h"
#include "framework/services/package_runtime.h"
#include "fs_tools/fs_tools.h"
#include "tests/framework/services/package_test_support.h"
#include "tests/support/app_process_support.h"

namespace daemon_test {

using namespace std::chrono_literals;
using Fields = std::unordered_map<std::string, std::string>;

// The daemon's compiled-in app_dir and its records directory.
inline const std::string K_DAEMON_APP_DIR = "/usr/local/daemon/rurarezivud";
inline const std::string K_RECORDS_DIR = K_DAEMON_APP_DIR + "/rurarezivud";
// Where the log goes when log_dir (its default on the device) cannot be used.
inline const std::string K_LOG_PATH = "/tmp/rurarezivud/app.log";

inline std::string daemon_path() {
  const char* dir = std::getenv("VM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/RurarEzivudApp/rurarezivud";
}

// A reply of the daemon: its fields and its payload as text.
struct Reply {
  Fields fields;
  std::string payload;

  std::string status() const { return field("status"); }
  std::string field(const std::string& key) const {
    const auto it = fields.find(key);
    return it != fields.end() ? it->second : std::string();
  }
};

// The status of `reply`; "no reply" when none came, so that a test tells a
// missing reply instead of reading through an empty optional.
inline std::string reply_status(const std::optional<Reply>& reply) { return reply ? reply->status() : "no reply"; }

// The topics and descriptions of the module `name` in the network map of
// the node at `node`; empty when there is no such map or module.
inline std::map<std::string, std::string> module_topics(app_test::BusProbe& probe, std::uint32_t node,
                                                        const std::string& name) {
  std::map<std::string, std::string> topics;
  proto::bus::DiscoverNetworkRequest request;
  request.flag = false;
  const auto bytes = probe.request(node, "bus.discover_network", request.build(), 2s);
  if (!bytes) return topics;
  const std::optional<proto::bus::NetworkDomain> map = proto::bus::decode_network_domain(*bytes);
  if (!map) return topics;
  for (const proto::bus::HubSummary& hub : map->hubs) {
    if (hub.name != "rurarezivud") continue;
    for (const proto::bus::ModuleSummary& module : hub.modules) {
      if (module.name != name) continue;
      for (const proto::bus::TopicDescription& topic : module.topics) topics[topic.name] = topic.description;
    }
  }
  return topics;
}

class DaemonFixture : public package_test::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    root_ = K_DAEMON_APP_DIR + "/store";
  }

  void TearDown() override {
    if (daemon_ && daemon_->running()) {
      daemon_->signal(SIGTERM);
      daemon_->wait_exit();
    }
    daemon_.reset();
    end_package_processes();
    PackageFixture::TearDown();
  }

  // Package processes outlive the daemon by design, for the next one to
  // take over. Ends every package process the store still records or that
  // recorded its start, and every process of the groups they lead, whether
  // the test passed or not; then waits until they are gone. Only processes
  // of the test's own mount namespace are touched: a recorded pid whose
  // process ended may since name another's.
  void end_package_processes() {
    std::set<pid_t> recorded;
    for (const auto& [name, process] : velmarch::read_runtime_file(runtime_path()).processes) recorded.insert(process.pid);
    for (const std::string& starts : fs_tools::list_dir_fs(record_, "*.starts")) {
      std::istringstream lines(package_test::read_file(starts));
      for (std::string line; std::getline(lines, line);) recorded.insert(static_cast<pid_t>(std::atol(line.c_str())));
    }
    const std::string own_namespace = namespace_of(::getpid());
    std::vector<velmarch::PackageProcess> found;
    for (const std::string& entry : fs_tools::list_dirs("/proc")) {
      const pid_t pid = static_cast<pid_t>(std::atol(fs_tools::file_name(entry).c_str()));
      if (pid <= 0 || pid == ::getpid() || (recorded.count(pid) == 0 && recorded.count(::getpgid(pid)) == 0)) continue;
      velmarch::PackageProcess process;
      process.pid = pid;
      process.start_time = velmarch::process_start_time(pid).value_or(0);
      if (process.start_time != 0 && namespace_of(pid) == own_namespace) found.push_back(process);
    }
    const auto running = [](const velmarch::PackageProcess& p) { return velmarch::process_running(p.pid, p.start_time); };
    for (const velmarch::PackageProcess& p : found) {
      if (running(p)) ::kill(p.pid, SIGKILL);
    }
    for (const velmarch::PackageProcess& p : found) {
      EXPECT_TRUE(app_test::eventually([&] { return !running(p); })) << "package process " << p.pid << " still runs";
    }
  }

  // The mount namespace of `pid` as its /proc link names it; empty when it
  // cannot be read.
  static std::string namespace_of(pid_t pid) {
    char target[128];
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }

  // The processes of this test's mount namespace that run the daemon's
  // program.
  static std::vector<pid_t> daemon_processes() {
    char program[PATH_MAX];
    if (::realpath(daemon_path().c_str(), program) == nullptr) return {};
    const std::string own_namespace = namespace_of(::getpid());
    std::vector<pid_t> found;
    for (const std::string& entry : fs_tools::list_dirs("/proc")) {
      const pid_t pid = static_cast<pid_t>(std::atol(fs_tools::file_name(entry).c_str()));
      if (pid <= 0 || test_support::process_gone(pid)) continue;
      char exe[PATH_MAX];
      const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe));
      if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == program && namespace_of(pid) == own_namespace) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // Starts the daemon with `args` in `group` and waits until its run has
  // begun (its session start is recorded) and its pkgmgr module answers; a
  // run that ends by itself, as --help, is not waited for.
  void start_daemon(const std::vector<std::string>& args = {}, bool wait_until_running = true,
                    app_test::ProcessGroup group = app_test::ProcessGroup::kShared) {
    const std::size_t runs_before = session_starts();
    daemon_ = std::make_unique<app_test::FixtureProcess>(
        app_test::ProgramPath{daemon_path()}, args, std::map<std::string, std::string>{{"NO_COLOR", "1"}}, group);
    if (!wait_until_running) return;
    ASSERT_TRUE(probe_.open());
    ASSERT_TRUE(probe_.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {}))
        << "daemon not on the bus; stderr: " << daemon_->err();
    ASSERT_TRUE(app_test::eventually([&] { return session_starts() > runs_before; }))
        << "the daemon's run did not begin; stderr: " << daemon_->err();
  }

  static std::size_t session_starts() {
    return app_test::count_of(package_test::read_file(K_RECORDS_DIR + "/sessions.log"), "event=start");
  }

  // SIGTERM, then the exit code.
  std::optional<int> stop_daemon() {
    daemon_->signal(SIGTERM);
    return daemon_->wait_exit();
  }

  // One pkgmgr request with an envelope body; nothing when no reply came
  // within `timeout`. By default it waits a minute: an install by a
  // sanitized daemon on a saturated machine took over 15 s.
  std::optional<Reply> call(const std::string& topic, const Fields& fields = {}, const std::string& payload = "",
                            std::chrono::milliseconds timeout = 60s) {
    const std::vector<std::uint8_t> body =
        velmarch::bus::encode_envelope(velmarch::bus::Envelope{fields, {payload.begin(), payload.end()}});
    return call_raw(topic, body, timeout);
  }

  std::optional<Reply> call_raw(const std::string& topic, const std::vector<std::uint8_t>& body,
                                std::chrono::milliseconds timeout = 60s) {
    const auto bytes = probe_.request(velmarch::bus::HubCore::BROADCAST_ADDRESS, topic, body, timeout);
    if (!bytes) return std::nullopt;
    const velmarch::bus::Envelope envelope = velmarch::bus::decode_envelope(*bytes);
    return Reply{envelope.fields, std::string(envelope.payload.begin(), envelope.payload.end())};
  }

  // pkgmgr.install of an artifact of `kind` made for name and version.
  std::optional<Reply> install_over_bus(const std::string& kind, const std::string& name,
                                        const std::string& version, std::optional<std::string> start = {}) {
    Fields fields{{"name", name},
                  {"version", version},
                  {"arch", "x86_64-linux"},
                  {"artifact_path", artifact(kind, name, version)}};
    if (start) fields["start_after_install"] = *start;
    return call("pkgmgr.install", fields);
  }

  // The entry of `name` in pkgmgr.list_installed; null when not listed.
  velmarch::json::Value listed(const std::string& name) {
    const std::optional<Reply> reply = call("pkgmgr.list_installed");
    if (!reply) return {};
    const velmarch::json::Value list = velmarch::json::Value::parse(reply->payload);
    for (const velmarch::json::Value& item : list.as_array()) {
      if (item.at("name").as_string("") == name) return item;
    }
    return {};
  }

  std::string listed_status(const std::string& name) { return listed(name).at("status").as_string(""); }

  app_test::BusProbe probe_;
  std::unique_ptr<app_test::FixtureProcess> daemon_;
};

}  // namespace daemon_test
