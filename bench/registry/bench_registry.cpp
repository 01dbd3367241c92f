// The registry road against its floor, with the registry stand-in serving
// the artifacts on 127.0.0.1; the sides of each comparison take turns round
// by round (ROUNDS, default 5), printed as median (min-max) of the rounds
// with the ratios taken round by round:
//  - pkgmgr.fetch_install of a 50 MB artifact, sent over the bus to a
//    running daemon, until the package's process has recorded its start,
//    against curl -o, tar -xzf, sha256sum and tar -xf run directly on the
//    same artifact (goal: at most 1.2 times the floor);
//  - a bootstrap list of 20 small packages: daemon start until all 20 run,
//    against 20 times the floor of one small package. A daemon start with
//    an empty list (until its web server listens) takes its turn beside
//    them: the start-up itself (bus address claims) is part of the first
//    figure.
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/registry/bench_registry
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "framework/system/shell_command.h"
#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/envelope.h"
#include "framework/json/json_value.h"
#include "RurarEzivudApp/registry/fetch_install_request.h"
#include "tests/support/app_process_support.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using bench_support::milliseconds_of;
using bench_support::Rounds;
using bench_support::spawn_daemon;
using bench_support::stop_daemon;
using bench_support::wait_for;

using velmarch::run_shell;
using velmarch::shell_word;
using Clock = std::chrono::steady_clock;
using test_support::read_file;

constexpr int K_BOOTSTRAP_PACKAGES = 20;
constexpr const char* K_ARCH = "x86_64-linux";
// The daemon's compiled-in config.json; inside the launcher it lies in a
// private /usr/local/daemon, so a real one is never overwritten.
constexpr const char* K_DAEMON_CONFIG = "/usr/local/daemon/rurarezivud/rurarezivud/config.json";

std::string g_dir;  // work directory of the whole run
std::unique_ptr<test_support::RegistryFixture> g_registry;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_registry: %s\n", what.c_str());
  std::exit(1);
}

std::size_t line_count(const std::string& path) {
  std::size_t n = 0;
  for (char c : read_file(path)) n += c == '\n';
  return n;
}

std::string records_dir() { return g_dir + "/records"; }

void kill_recorded() {
  run_shell("cat " + shell_word(records_dir()) + "/*.starts 2>/dev/null | while read pid rest; do "
            "kill -KILL $pid 2>/dev/null; done");
}

// A gzip tar of manifest.json (executable bin/run, the payload's digest) and
// payload.tar holding bin/run and `megabytes` MB of random data.
std::string build_artifact(const std::string& name, int megabytes) {
  const std::string art = g_dir + "/" + name + ".tar.gz";
  const std::string w = shell_word(g_dir + "/build-" + name);
  const std::string cmd =
      "set -e; mkdir -p " + w + "/payload/bin " + w + "/payload/data " + w + "/art; cd " + w +
      "; printf '#!/bin/sh\\necho \"$$ $(date +%%s%%N)\" >> \"$PKG_RECORD_DIR/" + name +
      ".starts\"\\nexec sleep 600\\n' > payload/bin/run; chmod 755 payload/bin/run"
      "; for i in $(seq 1 " + std::to_string(megabytes) + "); do head -c 1048576 /dev/urandom > payload/data/f$i; done"
      "; tar -cf art/payload.tar -C payload ."
      "; d=$(sha256sum < art/payload.tar | cut -d' ' -f1)"
      "; printf '{\"executable\":\"bin/run\",\"name\":\"" + name + "\",\"sha256\":\"%s\"}' \"$d\" > art/manifest.json"
      "; tar -czf " + shell_word(art) + " -C art .";
  if (!run_shell(cmd).ok()) std::fprintf(stderr, "building the %s artifact failed\n", name.c_str());
  return art;
}

std::string artifact_path(const std::string& name) {
  return std::string("/api/packages/") + name + "/main/1.0/" + K_ARCH + "/artifact";
}

void serve(const std::string& name, const std::string& file) {
  test_support::FixtureRoute route;
  route.body_file = file;
  g_registry->set(artifact_path(name), route);
}

// Download, unpack, digest and unpack the payload, as the tools do it alone.
bool floor_once(const std::string& name) {
  const std::string d = shell_word(g_dir + "/floor-" + name);
  const std::string a = shell_word(g_dir + "/floor-" + name + ".tar.gz");
  const std::string p = shell_word(g_dir + "/floor-" + name + "/payload.tar");
  return run_shell("rm -rf " + d + " && mkdir -p " + d + " && curl -fsS -o " + a + " " +
                   shell_word(g_registry->url() + artifact_path(name)) + " && tar -xzf " + a + " -C " + d +
                   " && sha256sum " + p + " | cut -d' ' -f1 >/dev/null && tar -xf " + p + " -C " + d)
      .ok();
}

// config.json of the daemon: its own app_dir, the stand-in as registry, and
// a bootstrap list when given.
bool configure_daemon(const std::string& app_dir, const std::string& bootstrap_list) {
  using velmarch::json::Value;
  Value::Object fields{{"app_dir", Value(Value::Object{{"value", app_dir}})},
                       {"registry_url", Value(Value::Object{{"value", g_registry->url()}})}};
  if (!bootstrap_list.empty()) {
    fields["bootstrap_package_list_path"] = Value(Value::Object{{"value", bootstrap_list}});
  }
  return run_shell("mkdir -p \"$(dirname " + shell_word(K_DAEMON_CONFIG) + ")\" && printf '%s' " +
                   shell_word(Value(fields).dump()) + " > " + shell_word(K_DAEMON_CONFIG))
      .ok();
}

bool web_port_open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return open;
}

// pkgmgr.fetch_install of the 50 MB artifact against the floor, with one
// daemon running throughout.
void fetch_install_against_floor(int rounds) {
  serve("big", build_artifact("big", 50));
  if (!configure_daemon(g_dir + "/fetch-daemon", "")) fail("cannot write the daemon's config.json");
  const pid_t daemon = spawn_daemon(DAEMON_EXECUTABLE);
  app_test::BusProbe probe;
  const auto call = [&](const std::string& topic, const std::vector<std::uint8_t>& body) {
    return probe.request(velmarch::bus::HubCore::BROADCAST_ADDRESS, topic, body, std::chrono::seconds(120));
  };
  // The web server starts after the registry module serves.
  if (!probe.open() || !wait_for(web_port_open, std::chrono::seconds(60)) ||
      !probe.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {})) {
    stop_daemon(daemon);
    fail("the daemon did not answer on the bus");
  }
  const std::string starts = records_dir() + "/big.starts";
  const std::vector<std::uint8_t> request = rurarezivud::FetchInstallRequest{"big", "1.0", K_ARCH, "", true}.build();
  const std::vector<std::uint8_t> uninstall =
      velmarch::bus::encode_envelope(velmarch::bus::Envelope{{{"name", "big"}}, {}});
  const Rounds taken({[&] {
                        const std::size_t before = line_count(starts);
                        std::optional<std::vector<std::uint8_t>> reply;
                        const double ms = milliseconds_of([&] {
                          reply = call("pkgmgr.fetch_install", request);
                          if (reply) wait_for([&] { return line_count(starts) > before; }, std::chrono::seconds(60));
                        });
                        if (!reply || line_count(starts) <= before) {
                          stop_daemon(daemon);
                          fail("fetch_install failed or the package did not start: " +
                               (reply ? velmarch::bus::decode_envelope(*reply).fields["error"] : "no reply"));
                        }
                        // Removed while not timed, so that the next install stops no process.
                        call("pkgmgr.uninstall", uninstall);
                        return ms;
                      },
                      [&] {
                        return milliseconds_of([&] {
                          if (!floor_once("big")) fail("the floor commands failed");
                        });
                      }},
                     rounds, 1);
  stop_daemon(daemon);
  kill_recorded();
  taken.print_ratio("fetch_install 50 MB until it runs", 0, "daemon", 1,
                    "floor (curl -o + tar -xzf + sha256sum + tar -xf)", "ms", "goal <= 1.20");
}

// The daemon's start until every package of a 20-entry bootstrap list runs
// (each copy of the one artifact records its start in small.starts), 20
// times the floor of one, and the daemon's start with nothing to bootstrap
// until its web server listens.
void bootstrap_against_floor(int rounds) {
  const std::string small = build_artifact("small", 0);
  std::string list = "[";
  for (int i = 0; i < K_BOOTSTRAP_PACKAGES; ++i) {
    serve("pkg" + std::to_string(i), small);
    list += std::string(i ? "," : "") + "{\"name\":\"pkg" + std::to_string(i) + "\",\"version\":\"1.0\",\"arch\":\"" +
            K_ARCH + "\"}";
  }
  const std::string list_path = g_dir + "/bootstrap.json";
  test_support::write_file(list_path, list + "]");
  const std::string app_dir = g_dir + "/bootstrap-daemon";
  const std::string empty_app_dir = g_dir + "/empty-daemon";
  const std::string starts = records_dir() + "/small.starts";
  const Rounds taken(
      {[&] {
         run_shell("rm -rf " + shell_word(app_dir) + " " + shell_word(starts));
         if (!configure_daemon(app_dir, list_path)) fail("cannot write the daemon's config.json");
         pid_t daemon = -1;
         bool all = false;
         // Looked at every 10 ms (at most 10 ms late, against some 3 s): a
         // tighter poll of the file would take CPU the daemon's installs need.
         const double ms = milliseconds_of([&] {
           daemon = spawn_daemon(DAEMON_EXECUTABLE);
           all = wait_for([&] { return line_count(starts) >= K_BOOTSTRAP_PACKAGES; }, std::chrono::seconds(120),
                          std::chrono::milliseconds(10));
         });
         stop_daemon(daemon);
         kill_recorded();
         if (!all) fail("not every package of the bootstrap list started");
         return ms;
       },
       [&] {
         return milliseconds_of([&] {
           for (int i = 0; i < K_BOOTSTRAP_PACKAGES; ++i) {
             if (!floor_once("pkg" + std::to_string(i))) fail("the floor commands failed");
           }
         });
       },
       [&] {
         if (!configure_daemon(empty_app_dir, "")) fail("cannot write the daemon's config.json");
         pid_t daemon = -1;
         bool up = false;
         const double ms = milliseconds_of([&] {
           daemon = spawn_daemon(DAEMON_EXECUTABLE);
           up = wait_for(web_port_open, std::chrono::seconds(60));
         });
         stop_daemon(daemon);
         if (!up) fail("the web server did not listen");
         return ms;
       }},
      rounds);
  taken.print_ratio("bootstrap of 20 packages, daemon start until all run", 0, "daemon", 1, "20 x floor", "ms",
                    "goal <= 1.20");
  std::vector<double> beyond;
  for (int r = 0; r < rounds; ++r) {
    beyond.push_back((taken.figures(0)[r] - taken.figures(2)[r]) / taken.figures(1)[r]);
  }
  std::printf("  daemon start with an empty list until it listens: %s ms; bootstrap beyond it over 20 x floor: "
              "ratio %s (goal <= 1.30)\n",
              bench_support::show(taken.spread(2)).c_str(),
              bench_support::show(bench_support::spread_of(beyond), 2).c_str());
}

}  // namespace

int main() {
  if (!read_file(K_DAEMON_CONFIG).empty()) {
    std::fprintf(stderr, "the daemon's config.json exists already: run through tools/testns\n");
    return 1;
  }
  test_support::TempDir work;
  g_dir = work.path();
  run_shell("mkdir -p " + shell_word(records_dir()));
  ::setenv("PKG_RECORD_DIR", records_dir().c_str(), 1);
  g_registry = std::make_unique<test_support::RegistryFixture>(REGISTRY_FIXTURE_SCRIPT);
  const int rounds = bench_support::rounds_or(5);
  fetch_install_against_floor(rounds);
  bootstrap_against_floor(rounds);
  g_registry.reset();
  return 0;
}
