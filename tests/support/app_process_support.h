// Helpers of the application process tests: the fixture application started
// as a real child process (its standard output and error collected), a bus
// node of the test process on the fixtures' multicast group, file reading and
// polling with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"
#include "tests/support/eventually.h"
#include "tests/support/record_test_support.h"
#include "tests/support/test_process.h"

namespace app_test {

using Clock = std::chrono::steady_clock;

using test_support::K_PATIENCE;

// The fixture executables, built in the test tree.
inline std::string fixture_path(const std::string& name) {
  const char* dir = std::getenv("VM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tests/fixtures/" + name;
}

// The directory of a fixture's records, config.json and app.log.
inline std::string fixture_records_dir(const std::string& name) { return "/usr/local/daemon/" + name + "/" + name; }
inline std::string fixture_log_path(const std::string& name) { return "/usr/local/daemon/" + name + "/app.log"; }

using velmarch::testing::read_text;
using velmarch::testing::split_lines;
using velmarch::testing::write_text;

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using test_support::eventually;

// Until `path` holds `needle` (`times` times).
inline bool file_gets(const std::string& path, const std::string& needle, std::size_t times = 1,
                      std::chrono::milliseconds limit = K_PATIENCE) {
  return eventually([&] { return count_of(read_text(path), needle) >= times; }, limit);
}

// The full path of an executable to run, in place of a fixture's name.
struct ProgramPath {
  std::string path;
};

using test_support::ProcessGroup;

// A fixture (or any program) run as a child process, its standard output
// and error gathered apart.
class FixtureProcess : public test_support::TestProcess {
 public:
  FixtureProcess(const std::string& name, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {})
      : FixtureProcess(ProgramPath{fixture_path(name)}, args, env) {}

  FixtureProcess(const ProgramPath& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, ProcessGroup group = ProcessGroup::kShared)
      : TestProcess(program.path, args, {.env = env, .group = group, .error = test_support::ErrorStream::kCaptured}) {}
};

// The test process's own node on the fixtures' bus (their default group and
// port) at address 900, and one client of it for requests and events. The
// node is built once, in the test support library.
class BusProbe {
 public:
  BusProbe();
  ~BusProbe();

  BusProbe(const BusProbe&) = delete;
  BusProbe& operator=(const BusProbe&) = delete;

  bool open() const { return open_; }
  velmarch::bus::LocalClient& client() { return *client_; }

  // The reply of `address` to `topic`; nothing after `timeout`.
  std::optional<std::vector<std::uint8_t>> request(std::uint32_t address, const std::string& topic,
                                                   const std::vector<std::uint8_t>& body,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return client_->request_to(address, topic, body, timeout);
  }

  // Repeats `request` until a reply comes (the fixture may still be starting).
  std::optional<std::vector<std::uint8_t>> request_when_up(std::uint32_t address, const std::string& topic,
                                                           const std::vector<std::uint8_t>& body,
                                                           std::chrono::milliseconds limit = K_PATIENCE) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto reply = request(address, topic, body, std::chrono::milliseconds(50))) return reply;
    }
    return std::nullopt;
  }

 private:
  proto::interface::MulticastUdpInterface multicast_;
  std::unique_ptr<velmarch::bus::IHub> hub_;
  bool open_ = false;
  std::shared_ptr<velmarch::bus::LocalClient> client_;
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace app_test
