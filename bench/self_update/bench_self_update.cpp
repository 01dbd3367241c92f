// The daemon's self-update against its floor, with the registry stand-in
// serving a self-update artifact that holds the daemon itself:
//  - POST /api/self/update to a running copy of the daemon, until the
//    re-executed process (its new session recorded) answers HTTP again;
//  - the floor: a cold start of the same copy until it answers HTTP, plus
//    the artifact's download and extraction by the tools alone (curl -o,
//    tar -xzf, sha256sum, tar -xf).
// The two take turns round by round (ROUNDS, default 5), each update on a
// copy started untimed just before; printed as median (min-max) of the
// rounds with the ratio taken round by round. Goal: the update at most 1.5
// times the floor.
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/self_update/bench_self_update
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "framework/system/shell_command.h"
#include "framework/json/json_value.h"
#include "RurarEzivudApp/platform_arch.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using bench_support::http_status;
using bench_support::milliseconds_of;
using bench_support::spawn_daemon;
using bench_support::stop_daemon;
using bench_support::wait_for;

using velmarch::run_shell;
using velmarch::shell_word;
using Clock = std::chrono::steady_clock;
using test_support::read_file;

// The daemon's compiled-in config.json and records; inside the launcher
// they lie in a private /usr/local/daemon, so real ones are never touched.
constexpr const char* K_DAEMON_CONFIG = "/usr/local/daemon/rurarezivud/rurarezivud/config.json";
constexpr const char* K_SESSIONS = "/usr/local/daemon/rurarezivud/rurarezivud/sessions.log";
constexpr const char* K_VERSION = "2.0.0";

std::string g_dir;  // work directory of the whole run
std::unique_ptr<test_support::RegistryFixture> g_registry;
std::string g_copy;      // the daemon executable that is run and replaced
std::string g_artifact;  // the self-update artifact holding the daemon

std::size_t session_starts() {
  const std::string text = read_file(K_SESSIONS);
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("event=start", at)) != std::string::npos; ++at) ++n;
  return n;
}

bool answers_http() { return http_status(7080, "GET", "/api/self") == "HTTP/1.1 200 OK"; }

// Download and unpack the artifact as the tools do it alone.
bool download_and_extract() {
  const std::string d = shell_word(g_dir + "/floor");
  const std::string a = shell_word(g_dir + "/floor.tar.gz");
  const std::string p = shell_word(g_dir + "/floor/payload.tar");
  const std::string url = g_registry->url() + test_support::RegistryFixture::artifact_path(
                                                  "rurarezivud", "main", K_VERSION, rurarezivud::detect_platform_arch());
  return run_shell("rm -rf " + d + " && mkdir -p " + d + " && curl -fsS -o " + a + " " + shell_word(url) +
                   " && tar -xzf " + a + " -C " + d + " && sha256sum " + p + " | cut -d' ' -f1 >/dev/null && tar -xf " +
                   p + " -C " + d)
      .ok();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_self_update: %s\n", what.c_str());
  std::exit(1);
}

// A cold start of the copy until it answers (its stop untimed), plus the
// download and unpacking.
double floor_once() {
  pid_t daemon = -1;
  bool up = false;
  const double start_ms = milliseconds_of([&] {
    daemon = spawn_daemon(g_copy.c_str());
    up = wait_for(answers_http, std::chrono::seconds(60));
  });
  stop_daemon(daemon);
  if (!up) fail("the daemon did not answer HTTP");
  return start_ms + milliseconds_of([] {
           if (!download_and_extract()) fail("the floor commands failed");
         });
}

// POST /api/self/update to a copy started untimed, until the new image
// (its new session recorded) answers.
double update_once() {
  const pid_t daemon = spawn_daemon(g_copy.c_str());
  if (!wait_for(answers_http, std::chrono::seconds(60))) {
    stop_daemon(daemon);
    fail("the daemon did not answer HTTP");
  }
  const std::size_t runs = session_starts();
  std::string status;
  bool back = false;
  const double ms = milliseconds_of([&] {
    status = http_status(7080, "POST", "/api/self/update");
    back = status == "HTTP/1.1 200 OK" &&
           wait_for([&] { return session_starts() > runs && answers_http(); }, std::chrono::seconds(60));
  });
  stop_daemon(daemon);
  if (!back) fail("the update did not come back: " + status);
  return ms;
}

}  // namespace

int main() {
  if (!read_file(K_DAEMON_CONFIG).empty()) {
    std::fprintf(stderr, "the daemon's config.json exists already: run through tools/testns\n");
    return 1;
  }
  ::setenv("VM_SOURCE_DIR", SOURCE_DIR, 1);
  test_support::TempDir work;
  g_dir = work.path();
  g_copy = g_dir + "/installed/rurarezivud";
  g_artifact = g_dir + "/self-update.tar.gz";
  if (!run_shell("mkdir -p " + shell_word(g_dir + "/installed") + " && cp " + shell_word(DAEMON_EXECUTABLE) + " " +
                 shell_word(g_copy))
           .ok() ||
      !test_support::make_self_update_artifact(g_artifact, "good", DAEMON_EXECUTABLE)) {
    std::fprintf(stderr, "cannot prepare the daemon copy and its artifact\n");
    return 1;
  }
  g_registry = std::make_unique<test_support::RegistryFixture>(REGISTRY_FIXTURE_SCRIPT);
  const std::string arch = rurarezivud::detect_platform_arch();
  g_registry->serve_versions("rurarezivud", "main", {{K_VERSION, arch}});
  g_registry->serve_artifact_file("rurarezivud", "main", K_VERSION, arch, g_artifact);
  using velmarch::json::Value;
  run_shell("mkdir -p \"$(dirname " + shell_word(K_DAEMON_CONFIG) + ")\"");
  test_support::write_file(K_DAEMON_CONFIG,
                           Value(Value::Object{{"registry_url", Value(Value::Object{{"value", g_registry->url()}})}}).dump());

  const bench_support::Rounds taken({update_once, floor_once}, bench_support::rounds_or(5));
  char what[96];
  std::snprintf(what, sizeof(what), "self-update (%.1f MB artifact) from POST until the new image answers HTTP",
                static_cast<double>(read_file(g_artifact).size()) / 1e6);
  taken.print_ratio(what, 0, "update", 1,
                    "floor (cold start until it answers + curl -o + tar -xzf + sha256sum + tar -xf)", "ms",
                    "goal <= 1.50");
  g_registry.reset();
  return 0;
}
