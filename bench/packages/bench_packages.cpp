// Package manager costs against their floors:
//  - installing a 50 MB artifact against running the same tar -xzf, SHA-256
//    and tar -xf on it directly (goal: at most 1.2 times the floor);
//  - from a package's exit to its restart (the 1000 ms supervision poll sets
//    the floor: about 500 ms on average);
//  - start-up of the daemon process with 20 installed packages, until all of
//    them run (the supervisor's first pass comes one poll period after start).
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/packages/bench_packages
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_support.h"
#include "framework/app/shell/shell_command.h"
#include "framework/services/package_manager_service.h"
#include "tests/support/temp_dir.h"

namespace {

using bench_support::wait_for;

using velmarch::run_shell;
using velmarch::shell_word;
using Clock = std::chrono::steady_clock;

std::string g_dir;  // work directory of the whole run

constexpr auto K_WAIT_PAST_COOLDOWN = velmarch::K_PACKAGE_MANAGER_RESPAWN_COOLDOWN + std::chrono::milliseconds(200);

using test_support::read_file;

std::size_t line_count(const std::string& path) {
  const std::string text = read_file(path);
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

pid_t last_pid(const std::string& starts_path) {
  std::istringstream lines(read_file(starts_path));
  std::string line;
  pid_t pid = 0;
  while (std::getline(lines, line)) pid = static_cast<pid_t>(std::atol(line.c_str()));
  return pid;
}

void kill_recorded(const std::string& record_dir) {
  run_shell("cat " + shell_word(record_dir) + "/*.starts 2>/dev/null | while read pid rest; do "
            "kill -KILL $pid 2>/dev/null; done");
}

// A gzip tar of manifest.json (with the payload's digest) and a 50 MB payload.tar.
std::string big_artifact() {
  const std::string art = g_dir + "/big.tar.gz";
  static bool built = false;
  if (built) return art;
  const std::string w = shell_word(g_dir + "/big");
  const std::string cmd =
      "set -e; mkdir -p " + w + "/payload/data " + w + "/art; cd " + w +
      "; for i in $(seq 1 50); do head -c 1048576 /dev/urandom > payload/data/f$i; done"
      "; tar -cf art/payload.tar -C payload ."
      "; d=$(sha256sum < art/payload.tar | cut -d' ' -f1)"
      "; printf '{\"name\":\"big\",\"sha256\":\"%s\"}' \"$d\" > art/manifest.json"
      "; tar -czf " + shell_word(art) + " -C art .";
  if (!run_shell(cmd).ok()) std::fprintf(stderr, "building the artifact failed\n");
  built = true;
  return art;
}

void BM_InstallFloor(benchmark::State& state) {
  const std::string art = big_artifact();
  const std::string d = shell_word(g_dir + "/floor");
  const std::string p = shell_word(g_dir + "/floor/payload.tar");
  for (auto _ : state) {
    const bool ok = run_shell("rm -rf " + d + " && mkdir -p " + d + " && tar -xzf " + shell_word(art) + " -C " +
                              d + " && ( shasum -a 256 < " + p + " 2>/dev/null || sha256sum < " + p +
                              " ) | cut -d' ' -f1 >/dev/null && tar -xf " + p + " -C " + d)
                        .ok();
    if (!ok) state.SkipWithError("floor commands failed");
  }
}

void BM_Install50MB(benchmark::State& state) {
  const std::string art = big_artifact();
  velmarch::PackageManagerService service(g_dir + "/install-store");
  velmarch::PackageInstallRequest req;
  req.name = "big";
  req.version = "1.0";
  req.artifact_path = art;
  req.start_after_install = false;
  for (auto _ : state) {
    velmarch::PackageManagerReply r = service.install(req);
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
}

std::string record_dir(const std::string& name) {
  const std::string dir = g_dir + "/records-" + name;
  run_shell("mkdir -p " + shell_word(dir));
  ::setenv("PKG_RECORD_DIR", dir.c_str(), 1);
  return dir;
}

std::string small_artifact(const std::string& name) {
  const std::string out = g_dir + "/" + name + ".tar.gz";
  run_shell("sh " + shell_word(PACKAGE_ARTIFACT_SCRIPT) + " " + shell_word(out) + " good " + shell_word(name) +
            " 1.0");
  return out;
}

// From SIGKILL of a running package to its next recorded start.
void BM_ExitToRestart(benchmark::State& state) {
  const std::string records = record_dir("restart");
  const std::string starts = records + "/svc.starts";
  velmarch::PackageManagerService service(g_dir + "/restart-store");
  velmarch::PackageInstallRequest req{"svc", "1.0", "", small_artifact("svc"), true};
  if (!service.install(req).ok) state.SkipWithError("install failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Past the respawn cooldown, so that only the poll decides.
    std::this_thread::sleep_for(K_WAIT_PAST_COOLDOWN);
    wait_for([&] { return line_count(starts) > 0; }, std::chrono::seconds(5));
    const std::size_t before = line_count(starts);
    const pid_t pid = last_pid(starts);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    if (!wait_for([&] { return line_count(starts) > before; }, std::chrono::seconds(5))) {
      state.SkipWithError("no restart");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  service.stop("svc");
  kill_recorded(records);
}

// The daemon executable, started over a store of its own: config.json in the
// daemon's compiled-in directory points app_dir at `app_dir`. That directory
// belongs to the namespace launcher's private /usr/local/daemon; a real one
// is never overwritten.
constexpr const char* K_DAEMON_CONFIG = "/usr/local/daemon/rurarezivud/rurarezivud/config.json";

bool point_daemon_at(const std::string& app_dir) {
  if (!read_file(K_DAEMON_CONFIG).empty()) return false;
  return run_shell("mkdir -p \"$(dirname " + shell_word(K_DAEMON_CONFIG) + ")\" && printf '{\"app_dir\":{\"value\":\"%s\"}}' " +
                   shell_word(app_dir) + " > " + shell_word(K_DAEMON_CONFIG))
      .ok();
}

pid_t spawn_daemon() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(DAEMON_EXECUTABLE, DAEMON_EXECUTABLE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// From the start of the daemon process over 20 installed packages until all
// of them run.
void BM_StartupWith20Packages(benchmark::State& state) {
  constexpr int kPackages = 20;
  const std::string records = record_dir("startup");
  const std::string app_dir = g_dir + "/daemon";
  if (!point_daemon_at(app_dir)) {
    state.SkipWithError("the daemon's config.json exists already: run through tools/testns");
    return;
  }
  {
    // No supervisor pass while installing: a package it started would run on
    // and be taken over by the daemon instead of being started by it.
    velmarch::PackageManagerService service(app_dir + "/store", std::chrono::hours(1));
    const std::string art = small_artifact("pkg");
    for (int i = 0; i < kPackages; ++i) {
      velmarch::PackageInstallRequest req{"pkg" + std::to_string(i), "1.0", "", art, false};
      velmarch::PackageManagerReply r = service.install(req);
      if (!r.ok) std::fprintf(stderr, "install failed: %s\n", r.error.c_str());
    }
  }
  kill_recorded(records);
  for (auto _ : state) {
    state.PauseTiming();
    run_shell("rm -f " + shell_word(records) + "/*");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const pid_t daemon = spawn_daemon();
    // Every copy runs the one artifact, which records its starts in pkg.starts.
    const bool all = wait_for([&] { return line_count(records + "/pkg.starts") >= kPackages; },
                              std::chrono::seconds(20));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.PauseTiming();
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    kill_recorded(records);
    state.ResumeTiming();
    if (!all) {
      state.SkipWithError("not every package started");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_InstallFloor)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_Install50MB)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_ExitToRestart)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();
BENCHMARK(BM_StartupWith20Packages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

int main(int argc, char** argv) {
  test_support::TempDir work;
  g_dir = work.path();
  benchmark::Initialize(&argc, argv);
  bench_support::MillisecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.ms("BM_InstallFloor");
  const double install = reporter.ms("BM_Install50MB");
  if (floor > 0 && install > 0) {
    std::printf("install 50 MB: %.1f ms, floor (tar -xzf + SHA-256 + tar -xf): %.1f ms, ratio %.2f (goal <= 1.20)\n",
                install, floor, install / floor);
  }
  std::printf("exit to restart: %.1f ms (poll period %lld ms)\n", reporter.ms("BM_ExitToRestart"),
              static_cast<long long>(velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL.count()));
  std::printf("daemon start-up until 20 packages run: %.1f ms\n", reporter.ms("BM_StartupWith20Packages"));
  benchmark::Shutdown();
  return 0;
}
