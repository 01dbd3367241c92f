// Package manager costs beside their floors, each pair taking turns round
// by round (ROUNDS, default 5), printed as median (min-max) of the rounds
// with the ratio taken round by round:
//  - installing a 50 MB artifact against running the same tar -xzf,
//    sha256sum and tar -xf on it directly (goal: at most 1.2 times the
//    floor);
//  - from a package's exit to its restart, one kill a round at points
//    spread evenly over the supervisor's pass period, against that period:
//    a restart waits for the next pass (half a period on average);
//  - start-up of the daemon process with 20, 200 and 500 installed packages
//    (PACKAGES, a comma-separated list of counts) until all of them run,
//    against a shell loop starting the same programs in their install
//    directories: from exec until all run (the supervisor's first pass
//    comes one pass period after the daemon's start), and from the first
//    package's start to the last (goal: 500 within 3 s). DAEMON names
//    another daemon executable to start.
//  - the flushes an install makes durable with, on a 50 MB artifact and on
//    one of 2000 small files: one syncfs of the store's file system (what
//    the daemon does), and each file and directory flushed on its own, each
//    against the same install without flushes (goal: at most 1.1 times).
//  - the start-up check of the installs at 500 packages (CHECK_PACKAGES):
//    the service's start-up with it against the same start-up without it,
//    until the service serves (the checks of the directories, manifests and
//    programs run there) and until every install is checked (the one
//    digest run over every payload.tar, which runs after it serves, included).
// PARTS (install,restart,startup,flush,check; default all) picks the comparisons.
// Run by hand inside the namespace launcher (the daemon opens the bus):
//   tools/testns --keep "$PWD" -- build/bench/packages/bench_packages
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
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

// A gzip tar of manifest.json (named `name`, with the payload's digest) and
// payload.tar, whose files `fill` (shell commands run in payload/) makes;
// made once a run.
std::string artifact_of(const std::string& name, const std::string& fill) {
  const std::string art = g_dir + "/" + name + ".tar.gz";
  if (std::filesystem::exists(art)) return art;
  const std::string w = shell_word(g_dir + "/" + name);
  const std::string cmd =
      "set -e; mkdir -p " + w + "/payload " + w + "/art; cd " + w + "/payload; " + fill + "; cd .."
      "; tar -cf art/payload.tar -C payload ."
      "; d=$(sha256sum < art/payload.tar | cut -d' ' -f1)"
      "; printf '{\"name\":\"" + name + "\",\"sha256\":\"%s\"}' \"$d\" > art/manifest.json"
      "; tar -czf " + shell_word(art) + " -C art .";
  if (!run_shell(cmd).ok()) fail("building the artifact " + name + " failed");
  return art;
}

// 50 files of 1 MB.
std::string big_artifact() {
  return artifact_of("big", "mkdir data; for i in $(seq 1 50); do head -c 1048576 /dev/urandom > data/f$i; done");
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

// The start times every package recorded, in nanoseconds since the epoch
// (the second word of each line of `starts_path`).
std::vector<long long> start_stamps(const std::string& starts_path) {
  std::istringstream lines(read_file(starts_path));
  std::vector<long long> stamps;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    long long pid = 0;
    long long stamp = 0;
    if (words >> pid >> stamp) stamps.push_back(stamp);
  }
  return stamps;
}

// Milliseconds from the first recorded start to the last.
double start_spread_ms(const std::string& starts_path) {
  const std::vector<long long> stamps = start_stamps(starts_path);
  if (stamps.empty()) return 0;
  const auto [first, last] = std::minmax_element(stamps.begin(), stamps.end());
  return static_cast<double>(*last - *first) / 1e6;
}

// The package counts to start: the environment's PACKAGES ("50,200,500"),
// else `fallback`.
std::vector<int> package_counts(const char* fallback) {
  const char* env = std::getenv("PACKAGES");
  std::istringstream list(env != nullptr && *env != '\0' ? env : fallback);
  std::vector<int> counts;
  for (std::string item; std::getline(list, item, ',');) {
    const int n = std::atoi(item.c_str());
    if (n <= 0) fail("PACKAGES holds no positive count: " + item);
    counts.push_back(n);
  }
  return counts;
}

// The daemon over a store of N installed packages until all of them run,
// against a shell loop starting the same programs in their install
// directories; both record their starts in pkg.starts (every package is a
// copy of the one artifact). Two figures each: from the daemon's exec (the
// loop's start) until all run, and from the first recorded start to the
// last, which for the daemon is its first supervisor pass at work. The
// stores grow from one count to the next.
void start_with_packages(int rounds) {
  const std::string records = record_dir("startup");
  const std::string app_dir = g_dir + "/daemon";
  const std::string store = app_dir + "/store";
  const char* daemon_env = std::getenv("DAEMON");
  const std::string daemon_path = daemon_env != nullptr && *daemon_env != '\0' ? daemon_env : DAEMON_EXECUTABLE;
  if (!read_file(K_DAEMON_CONFIG).empty()) fail("the daemon's config.json exists already: run through tools/testns");
  if (!run_shell("mkdir -p \"$(dirname " + shell_word(K_DAEMON_CONFIG) + ")\" && printf '{\"app_dir\":{\"value\":\"%s\"}}' " +
                 shell_word(app_dir) + " > " + shell_word(K_DAEMON_CONFIG))
           .ok()) {
    fail("cannot write the daemon's config.json");
  }
  const std::string art = small_artifact("pkg");
  const std::string starts = records + "/pkg.starts";
  const auto clear = [&] {
    kill_recorded(records);
    run_shell("rm -f " + shell_word(records) + "/*");
  };
  const std::string loop = "for d in " + shell_word(store + "/store") +
                           "/pkg*/1.0; do (cd \"$d\" && exec ./bin/run) </dev/null >/dev/null 2>&1 & done";
  int installed = 0;
  for (const int count : package_counts("20,200,500")) {
    {
      // No supervisor pass while installing: a package it started would run
      // on and be taken over by the daemon instead of being started by it.
      velmarch::PackageManagerService service(store, std::chrono::hours(1));
      for (; installed < count; ++installed) {
        const velmarch::PackageManagerReply r =
            service.install({"pkg" + std::to_string(installed), "1.0", "", art, false});
        if (!r.ok) fail("install failed: " + r.error);
      }
    }
    clear();
    const auto all_run = [&] {
      if (!wait_for([&] { return line_count(starts) >= static_cast<std::size_t>(count); }, std::chrono::seconds(120),
                    std::chrono::milliseconds(2))) {
        fail("not every package started");
      }
    };
    std::vector<std::vector<double>> spreads(2);
    const Rounds taken({[&] {
                          clear();
                          pid_t daemon = -1;
                          const double ms = milliseconds_of([&] {
                            daemon = bench_support::spawn_daemon(daemon_path.c_str());
                            all_run();
                          });
                          bench_support::stop_daemon(daemon);
                          spreads[0].push_back(start_spread_ms(starts));
                          return ms;
                        },
                        [&] {
                          clear();
                          const double ms = milliseconds_of([&] {
                            if (!run_shell(loop).ok()) fail("the shell loop failed");
                            all_run();
                          });
                          spreads[1].push_back(start_spread_ms(starts));
                          return ms;
                        }},
                       rounds);
    clear();
    const std::string what = "start until " + std::to_string(count) + " packages run";
    taken.print_ratio(what.c_str(), 0, "daemon", 1, "shell loop", "ms",
                      "the daemon's first pass comes " +
                          std::to_string(velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL.count()) + " ms after its start");
    const std::string spread_what = "first to last start of " + std::to_string(count) + " packages";
    Rounds::of_figures(spreads).print_ratio(spread_what.c_str(), 0, "daemon", 1, "shell loop", "ms",
                                            "goal: the daemon within 3000 ms");
  }
}

// The package manager's start-up over a store of installs, with and without
// its check of them, round by round.
void check_cost(int rounds) {
  record_dir("check");
  const char* env = std::getenv("CHECK_PACKAGES");
  const int count = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 500;
  const std::string store = g_dir + "/check-store";
  const std::string art = small_artifact("chk");
  {
    velmarch::PackageManagerService service(store, std::chrono::hours(1), nullptr, velmarch::MonotonicClock::steady(),
                                            false);
    for (int i = 0; i < count; ++i) {
      const velmarch::PackageManagerReply r = service.install({"chk" + std::to_string(i), "1.0", "", art, false});
      if (!r.ok) fail("install failed: " + r.error);
    }
  }
  // No supervisor pass: every package would start.
  const auto start_up = [&](bool check, bool until_checked) {
    return [&store, check, until_checked] {
      std::unique_ptr<velmarch::PackageManagerService> service;
      const double ms = milliseconds_of([&] {
        service = std::make_unique<velmarch::PackageManagerService>(store, std::chrono::hours(1), nullptr,
                                                                    velmarch::MonotonicClock::steady(), check);
        if (until_checked && !wait_for([&] { return service->installs_checked(); }, std::chrono::seconds(600),
                                       std::chrono::milliseconds(1))) {
          fail("the check of the installs did not end");
        }
      });
      return ms;
    };
  };
  const Rounds taken({start_up(true, false), start_up(true, true), start_up(false, false)}, rounds, 1);
  const std::string payloads = run_shell("du -cb " + shell_word(store) + "/store/*/1.0/payload.tar | tail -1", true).output;
  const std::string n = std::to_string(count);
  taken.print_ratio(("start-up over " + n + " installs, until it serves").c_str(), 0, "with the check", 2, "without",
                    "ms", "the digests run after it serves");
  taken.print_ratio(("start-up over " + n + " installs, until every one is checked").c_str(), 1, "with the check", 2,
                    "without (serving)", "ms", "payload.tar bytes in all: " + payloads.substr(0, payloads.find('\t')));
}

// The system's calls without a single flush.
class UnflushedFileLayer : public velmarch::SystemFileLayer {
 public:
  velmarch::Status sync_file(const std::string&) override { return {}; }
  velmarch::Status sync_dir(const std::string&) override { return {}; }
  velmarch::Status sync_tree(const std::string&) override { return {}; }
};

// A tree made durable file by file: write-back of every file started first,
// then each file and directory flushed.
class PerFileFileLayer : public velmarch::SystemFileLayer {
 public:
  velmarch::Status sync_tree(const std::string& path) override {
    std::vector<velmarch::UniqueFd> files;
    std::vector<velmarch::UniqueFd> dirs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      const bool dir = entry.is_directory();
      if (!dir && !entry.is_regular_file()) continue;
      velmarch::UniqueFd fd = velmarch::open_cloexec(entry.path().string(), O_RDONLY | (dir ? O_DIRECTORY : 0));
      if (!fd) return velmarch::Status::error("open failed");
      if (!dir) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      (dir ? dirs : files).push_back(std::move(fd));
    }
    dirs.push_back(velmarch::open_cloexec(path, O_RDONLY | O_DIRECTORY));
    for (const auto* group : {&files, &dirs}) {
      for (const velmarch::UniqueFd& fd : *group) {
        if (::fsync(fd.get()) != 0) return velmarch::Status::error("fsync failed");
      }
    }
    return {};
  }
};

// 2000 files of 4 KiB in 20 directories.
std::string many_files_artifact() {
  return artifact_of("many", "for d in $(seq 1 20); do mkdir d$d; for f in $(seq 1 100); do"
                             " head -c 4096 /dev/urandom > d$d/f$f; done; done");
}

// Installs `art` with each layer in turn, round by round.
void install_flush_cost(const char* what, const std::string& name, const std::string& art, int rounds) {
  UnflushedFileLayer unflushed;
  PerFileFileLayer per_file;
  const auto install_with = [&](velmarch::FileLayer& layer, const std::string& store) {
    return [&layer, store, &name, &art] {
      velmarch::PackageManagerService service(store);
      const velmarch::PackageInstallRequest request{name, "1.0", "", art, false};
      // The file system's earlier writes are not this install's to flush.
      ::sync();
      const velmarch::ScopedFileLayer scoped(layer);
      return milliseconds_of([&] {
        const velmarch::PackageManagerReply r = service.install(request);
        if (!r.ok) fail(r.error);
      });
    };
  };
  const Rounds taken({install_with(per_file, g_dir + "/flush-store-" + name),
                      install_with(velmarch::real_file_layer(), g_dir + "/syncfs-store-" + name),
                      install_with(unflushed, g_dir + "/unflushed-store-" + name)},
                     rounds, 1);
  taken.print_ratio(what, 0, "each file flushed", 2, "no flushes", "ms", "goal <= 1.10");
  taken.print_ratio(what, 1, "one syncfs (the daemon's)", 2, "no flushes", "ms", "goal <= 1.10");
}

void flush_cost(int rounds) {
  install_flush_cost("install 50 MB, flushed", "big", big_artifact(), rounds);
  install_flush_cost("install 2000 files, flushed", "many", many_files_artifact(), rounds);
}

}  // namespace

int main() {
  // On the disk of the working directory (the build tree's, under
  // VM_BINARY_DIR), as the daemon's store lies on a disk in the field: its
  // writes are flushed there.
  test_support::TempDir work(std::filesystem::absolute(test_support::disk_parent()).string());
  g_dir = work.path();
  const int rounds = bench_support::rounds_or(5);
  const char* parts_env = std::getenv("PARTS");
  const std::string parts =
      parts_env != nullptr && *parts_env != '\0' ? parts_env : "install,restart,startup,flush,check";
  const auto wanted = [&](const char* part) { return ("," + parts + ",").find("," + std::string(part) + ",") != std::string::npos; };
  if (wanted("install")) install_against_floor(rounds);
  if (wanted("restart")) exit_to_restart(rounds);
  if (wanted("startup")) start_with_packages(rounds);
  if (wanted("flush")) flush_cost(rounds);
  if (wanted("check")) check_cost(rounds);
  return 0;
}
