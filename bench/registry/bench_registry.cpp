// The registry road against its floor, with the registry stand-in serving
// the artifacts on 127.0.0.1:
//  - pkgmgr.fetch_install of a 50 MB artifact, sent over the bus to a
//    running daemon, until the package's process has recorded its start,
//    against curl -o, tar -xzf, sha256sum and tar -xf run directly on the
//    same artifact (goal: at most 1.2 times the floor);
//  - a bootstrap list of 20 small packages: daemon start until all 20 run,
//    against 20 times the floor of one small package. A daemon start with
//    an empty list (until its web server listens) is printed beside it: the
//    start-up itself (bus address claims) is part of the first figure.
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_support.h"
#include "framework/app/shell/shell_command.h"
#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/envelope.h"
#include "framework/json/json_value.h"
#include "RurarEzivudApp/registry/fetch_install_request.h"
#include "tests/support/app_process_support.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using bench_support::spawn_daemon;
using bench_support::stop_daemon;
using bench_support::wait_for;

using velmarch::run_shell;
using velmarch::shell_word;
using Clock = std::chrono::steady_clock;
using test_support::read_file;

constexpr int kBootstrapPackages = 20;
constexpr const char* kArch = "x86_64-linux";
// The daemon's compiled-in config.json; inside the launcher it lies in a
// private /usr/local/daemon, so a real one is never overwritten.
constexpr const char* kDaemonConfig = "/usr/local/daemon/rurarezivud/rurarezivud/config.json";

std::string g_dir;  // work directory of the whole run
std::unique_ptr<test_support::RegistryFixture> g_registry;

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
  return std::string("/api/packages/") + name + "/main/1.0/" + kArch + "/artifact";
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
  return run_shell("mkdir -p \"$(dirname " + shell_word(kDaemonConfig) + ")\" && printf '%s' " +
                   shell_word(Value(fields).dump()) + " > " + shell_word(kDaemonConfig))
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

std::string big_artifact() {
  static const std::string art = build_artifact("big", 50);
  return art;
}

void BM_FetchInstallFloor50MB(benchmark::State& state) {
  serve("big", big_artifact());
  for (auto _ : state) {
    if (!floor_once("big")) state.SkipWithError("floor commands failed");
  }
}

void BM_FetchInstall50MB(benchmark::State& state) {
  serve("big", big_artifact());
  const std::string app_dir = g_dir + "/fetch-daemon";
  if (!configure_daemon(app_dir, "")) {
    state.SkipWithError("cannot write the daemon's config.json");
    return;
  }
  const pid_t daemon = spawn_daemon(DAEMON_EXECUTABLE);
  app_test::BusProbe probe;
  const auto call = [&](const std::string& topic, const std::vector<std::uint8_t>& body) {
    return probe.request(velmarch::bus::HubCore::BROADCAST_ADDRESS, topic, body, std::chrono::seconds(120));
  };
  // The web server starts after the registry module serves.
  if (!probe.open() || !wait_for(web_port_open, std::chrono::seconds(60)) ||
      !probe.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {})) {
    state.SkipWithError("the daemon did not answer on the bus");
    stop_daemon(daemon);
    return;
  }
  const std::string starts = records_dir() + "/big.starts";
  const std::vector<std::uint8_t> request = rurarezivud::FetchInstallRequest{"big", "1.0", kArch, "", true}.build();
  const std::vector<std::uint8_t> uninstall =
      velmarch::bus::encode_envelope(velmarch::bus::Envelope{{{"name", "big"}}, {}});
  for (auto _ : state) {
    const std::size_t before = line_count(starts);
    const auto reply = call("pkgmgr.fetch_install", request);
    const bool ran = reply && wait_for([&] { return line_count(starts) > before; }, std::chrono::seconds(60));
    state.PauseTiming();
    if (!ran) {
      const std::string error = reply ? velmarch::bus::decode_envelope(*reply).fields["error"] : "no reply";
      state.SkipWithError(("fetch_install failed or the package did not start: " + error).c_str());
      break;
    }
    // Removed while not timed, so that the next install stops no process.
    call("pkgmgr.uninstall", uninstall);
    state.ResumeTiming();
  }
  stop_daemon(daemon);
  kill_recorded();
}

void BM_BootstrapFloor20x(benchmark::State& state) {
  static const std::string small = build_artifact("small", 0);
  for (int i = 0; i < kBootstrapPackages; ++i) serve("pkg" + std::to_string(i), small);
  for (auto _ : state) {
    for (int i = 0; i < kBootstrapPackages; ++i) {
      if (!floor_once("pkg" + std::to_string(i))) state.SkipWithError("floor commands failed");
    }
  }
}

// From the daemon's start until every package of a 20-entry bootstrap list
// runs (each copy of the one artifact records its start in small.starts).
void BM_Bootstrap20(benchmark::State& state) {
  static const std::string small = build_artifact("small", 0);
  std::string list = "[";
  for (int i = 0; i < kBootstrapPackages; ++i) {
    serve("pkg" + std::to_string(i), small);
    list += std::string(i ? "," : "") + "{\"name\":\"pkg" + std::to_string(i) + "\",\"version\":\"1.0\",\"arch\":\"" +
            kArch + "\"}";
  }
  const std::string list_path = g_dir + "/bootstrap.json";
  test_support::write_file(list_path, list + "]");
  const std::string app_dir = g_dir + "/bootstrap-daemon";
  const std::string starts = records_dir() + "/small.starts";
  if (!configure_daemon(app_dir, list_path)) {
    state.SkipWithError("cannot write the daemon's config.json");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    run_shell("rm -rf " + shell_word(app_dir) + " " + shell_word(starts));
    state.ResumeTiming();
    const pid_t daemon = spawn_daemon(DAEMON_EXECUTABLE);
    // Looked at every 10 ms (at most 10 ms late, against some 3 s): a
    // tighter poll of the file would take CPU the daemon's installs need.
    const bool all = wait_for([&] { return line_count(starts) >= kBootstrapPackages; }, std::chrono::seconds(120),
                              std::chrono::milliseconds(10));
    state.PauseTiming();
    stop_daemon(daemon);
    kill_recorded();
    state.ResumeTiming();
    if (!all) {
      state.SkipWithError("not every package started");
      break;
    }
  }
}

// From the daemon's start with nothing to bootstrap until its web server listens.
void BM_DaemonStartEmptyList(benchmark::State& state) {
  const std::string app_dir = g_dir + "/empty-daemon";
  if (!configure_daemon(app_dir, "")) {
    state.SkipWithError("cannot write the daemon's config.json");
    return;
  }
  for (auto _ : state) {
    const pid_t daemon = spawn_daemon(DAEMON_EXECUTABLE);
    const bool up = wait_for(web_port_open, std::chrono::seconds(60));
    state.PauseTiming();
    stop_daemon(daemon);
    state.ResumeTiming();
    if (!up) {
      state.SkipWithError("the web server did not listen");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_FetchInstallFloor50MB)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_FetchInstall50MB)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_BootstrapFloor20x)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Bootstrap20)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DaemonStartEmptyList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  if (!read_file(kDaemonConfig).empty()) {
    std::fprintf(stderr, "the daemon's config.json exists already: run through tools/testns\n");
    return 1;
  }
  test_support::TempDir work;
  g_dir = work.path();
  run_shell("mkdir -p " + shell_word(records_dir()));
  ::setenv("PKG_RECORD_DIR", records_dir().c_str(), 1);
  g_registry = std::make_unique<test_support::RegistryFixture>(REGISTRY_FIXTURE_SCRIPT);
  benchmark::Initialize(&argc, argv);
  bench_support::MillisecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.ms("BM_FetchInstallFloor50MB");
  const double fetch = reporter.ms("BM_FetchInstall50MB");
  if (floor > 0 && fetch > 0) {
    std::printf("fetch_install 50 MB until it runs: %.1f ms, floor (curl -o + tar -xzf + sha256sum + tar -xf): "
                "%.1f ms, ratio %.2f (goal <= 1.20)\n",
                fetch, floor, fetch / floor);
  }
  const double floor20 = reporter.ms("BM_BootstrapFloor20x");
  const double boot = reporter.ms("BM_Bootstrap20");
  const double start = reporter.ms("BM_DaemonStartEmptyList");
  if (floor20 > 0 && boot > 0) {
    std::printf("bootstrap of 20 packages, daemon start until all run: %.1f ms, 20 x floor: %.1f ms, ratio %.2f "
                "(goal <= 1.20)\n",
                boot, floor20, boot / floor20);
    if (start > 0) {
      std::printf("  daemon start with an empty list until it listens: %.1f ms; bootstrap beyond it: %.1f ms, "
                  "ratio %.2f (goal <= 1.30)\n",
                  start, boot - start, (boot - start) / floor20);
    }
  }
  g_registry.reset();
  benchmark::Shutdown();
  return 0;
}
