// Package manager costs beside their floors, each pair taking turns round
// by round (ROUNDS, default 5), printed as median (min-max) of the rounds
// with the ratio taken round by round:
//  - installing a 50 MB artifact against running the same tar -xzf,
//    sha256sum and tar -xf on it directly (goal: at most 1.2 times the
//    floor);
//  - from a package's exit to its restart, one kill a round at points
//    spread evenly over the supervisor's pass period, against that period:
//    a restart waits for the next pass (half a period on average);
//  - start-up of the daemon process with 20 installed packages until all
//    of them run, against a shell loop starting the same 20 programs in
//    their install directories (the supervisor's first pass comes one pass
//    period after the daemon's start).
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/packages/bench_packages
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "framework/system/shell_command.h"
#include "framework/services/package_manager_service.h"
#include "tests/support/temp_dir.h"

namespace {

using bench_support::milliseconds_of;
using bench_support::Rounds;
using bench_support::wait_for;

using velmarch::run_shell;
using velmarch::shell_word;
using Clock = std::chrono::steady_clock;
using test_support::read_file;

constexpr int K_PACKAGES = 20;
constexpr auto K_WAIT_PAST_COOLDOWN = velmarch::K_PACKAGE_MANAGER_RESPAWN_COOLDOWN + std::chrono::milliseconds(200);
// The daemon's compiled-in config.json; inside the launcher it lies in a
// private /usr/local/daemon, so a real one is never overwritten.
constexpr const char* K_DAEMON_CONFIG = "/usr/local/daemon/rurarezivud/rurarezivud/config.json";

std::string g_dir;  // work directory of the whole run

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_packages: %s\n", what.c_str());
  std::exit(1);
}

std::size_t line_count(const std::string& path) {
  std::size_t n = 0;
  for (char c : read_file(path)) n += c == '\n';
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

// A gzip tar of manifest.json (with the payload's digest) and a 50 MB payload.tar.
std::string big_artifact() {
  const std::string art = g_dir + "/big.tar.gz";
  const std::string w = shell_word(g_dir + "/big");
  const std::string cmd =
      "set -e; mkdir -p " + w + "/payload/data " + w + "/art; cd " + w +
      "; for i in $(seq 1 50); do head -c 1048576 /dev/urandom > payload/data/f$i; done"
      "; tar -cf art/payload.tar -C payload ."
      "; d=$(sha256sum < art/payload.tar | cut -d' ' -f1)"
      "; printf '{\"name\":\"big\",\"sha256\":\"%s\"}' \"$d\" > art/manifest.json"
      "; tar -czf " + shell_word(art) + " -C art .";
  if (!run_shell(cmd).ok()) fail("building the artifact failed");
  return art;
}

// The install against the tools it runs, run directly: tar -xzf, sha256sum
// (the digest tool the package manager tries first) and tar -xf.
void install_against_floor(int rounds) {
  const std::string art = big_artifact();
  velmarch::PackageManagerService service(g_dir + "/install-store");
  const velmarch::PackageInstallRequest request{"big", "1.0", "", art, false};
  const std::string d = shell_word(g_dir + "/floor");
  const std::string p = shell_word(g_dir + "/floor/payload.tar");
  const std::string floor_commands = "rm -rf " + d + " && mkdir -p " + d + " && tar -xzf " + shell_word(art) +
                                     " -C " + d + " && sha256sum " + p + " | cut -d' ' -f1 >/dev/null && tar -xf " +
                                     p + " -C " + d;
  const Rounds taken({[&] {
                        return milliseconds_of([&] {
                          const velmarch::PackageManagerReply r = service.install(request);
                          if (!r.ok) fail(r.error);
                        });
                      },
                      [&] {
                        return milliseconds_of([&] {
                          if (!run_shell(floor_commands).ok()) fail("the floor commands failed");
                        });
                      }},
                     rounds, 1);
  taken.print_ratio("install 50 MB", 0, "package manager", 1, "floor (tar -xzf + sha256sum + tar -xf)", "ms",
                    "goal <= 1.20");
}

// From SIGKILL of a running package to its next recorded start; kill k of
// `rounds` comes k/rounds of a pass period later than the last restart.
void exit_to_restart(int rounds) {
  const std::string records = record_dir("restart");
  const std::string starts = records + "/svc.starts";
  velmarch::PackageManagerService service(g_dir + "/restart-store");
  if (!service.install({"svc", "1.0", "", small_artifact("svc"), true}).ok) fail("install failed");
  const auto period = velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL;
  std::vector<double> samples;
  for (int k = 0; k < rounds; ++k) {
    if (!wait_for([&] { return line_count(starts) > 0; }, std::chrono::seconds(5))) fail("the package did not start");
    // Past the respawn cooldown, so that only the supervisor's pass decides.
    std::this_thread::sleep_for(K_WAIT_PAST_COOLDOWN + period * k / rounds);
    const std::size_t before = line_count(starts);
    const auto t0 = Clock::now();
    ::kill(last_pid(starts), SIGKILL);
    if (!wait_for([&] { return line_count(starts) > before; }, std::chrono::seconds(5))) fail("no restart");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  service.stop("svc");
  kill_recorded(records);
  const bench_support::Spread restart = bench_support::spread_of(samples);
  const double period_ms = static_cast<double>(period.count());
  std::printf("exit to restart: %s ms (median (min-max) of %d kills spread over a pass), floor: the supervisor's "
              "pass period %.0f ms (half of it on average), ratio %.2f\n",
              bench_support::show(restart).c_str(), rounds, period_ms, restart.median / period_ms);
}

// The daemon over a store of 20 installed packages until all of them run,
// against a shell loop starting the same programs; both record their starts
// in pkg.starts (every package is a copy of the one artifact).
void start_with_packages(int rounds) {
  const std::string records = record_dir("startup");
  const std::string app_dir = g_dir + "/daemon";
  const std::string store = app_dir + "/store";
  if (!read_file(K_DAEMON_CONFIG).empty()) fail("the daemon's config.json exists already: run through tools/testns");
  if (!run_shell("mkdir -p \"$(dirname " + shell_word(K_DAEMON_CONFIG) + ")\" && printf '{\"app_dir\":{\"value\":\"%s\"}}' " +
                 shell_word(app_dir) + " > " + shell_word(K_DAEMON_CONFIG))
           .ok()) {
    fail("cannot write the daemon's config.json");
  }
  {
    // No supervisor pass while installing: a package it started would run on
    // and be taken over by the daemon instead of being started by it.
    velmarch::PackageManagerService service(store, std::chrono::hours(1));
    const std::string art = small_artifact("pkg");
    for (int i = 0; i < K_PACKAGES; ++i) {
      const velmarch::PackageManagerReply r = service.install({"pkg" + std::to_string(i), "1.0", "", art, false});
      if (!r.ok) fail("install failed: " + r.error);
    }
  }
  kill_recorded(records);
  const std::string starts = records + "/pkg.starts";
  const auto all_run = [&] {
    if (!wait_for([&] { return line_count(starts) >= K_PACKAGES; }, std::chrono::seconds(20))) {
      fail("not every package started");
    }
  };
  const auto clear = [&] {
    kill_recorded(records);
    run_shell("rm -f " + shell_word(records) + "/*");
  };
  const std::string loop = "for d in " + shell_word(store + "/store") +
                           "/pkg*/1.0; do (cd \"$d\" && exec ./bin/run) </dev/null >/dev/null 2>&1 & done";
  const Rounds taken({[&] {
                        clear();
                        pid_t daemon = -1;
                        const double ms = milliseconds_of([&] {
                          daemon = bench_support::spawn_daemon(DAEMON_EXECUTABLE);
                          all_run();
                        });
                        bench_support::stop_daemon(daemon);
                        return ms;
                      },
                      [&] {
                        clear();
                        return milliseconds_of([&] {
                          if (!run_shell(loop).ok()) fail("the shell loop failed");
                          all_run();
                        });
                      }},
                     rounds);
  clear();
  taken.print_ratio("start until 20 packages run", 0, "daemon", 1, "shell loop", "ms",
                    "the daemon's first pass comes " +
                        std::to_string(velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL.count()) + " ms after its start");
}

}  // namespace

int main() {
  test_support::TempDir work;
  g_dir = work.path();
  const int rounds = bench_support::rounds_or(5);
  install_against_floor(rounds);
  exit_to_restart(rounds);
  start_with_packages(rounds);
  return 0;
}
