#include "tests/framework/services/package_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <sstream>

#include "framework/json/json_value.h"
#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "framework/services/package_registry.h"
#include "framework/services/package_runtime.h"
#include "fs_tools/fs_tools.h"

namespace package_test {

using velmarch::run_shell;
using velmarch::shell_word;

bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

MountPoint MountPoint::tmpfs(const std::string& dir, const std::string& size) {
  const bool ok = run_shell("mkdir -p " + shell_word(dir) + " && mount -t tmpfs -o " + shell_word("size=" + size) +
                            " tmpfs " + shell_word(dir))
                      .ok();
  return MountPoint(ok ? dir : std::string());
}

MountPoint MountPoint::bind_onto_itself(const std::string& dir) {
  const bool ok = run_shell("mount --bind " + shell_word(dir) + " " + shell_word(dir)).ok();
  return MountPoint(ok ? dir : std::string());
}

void MountPoint::release() {
  if (dir_.empty()) return;
  run_shell("umount -l " + shell_word(dir_));
  dir_.clear();
}

void fill_file_system(const std::string& dir) {
  const std::string filler = shell_word(dir + "/filler");
  run_shell("dd if=/dev/zero of=" + filler + " bs=65536 2>/dev/null; dd if=/dev/zero of=" + filler +
            ".tail bs=512 2>/dev/null; true");
}

std::vector<InstallDamage> install_damages(const std::string& outside) {
  const auto shell = [](std::string command) {
    return [command](const std::string& dir) {
      ASSERT_TRUE(run_shell("cd " + shell_word(dir) + " && " + command).ok()) << command;
    };
  };
  std::string not_json;
  try {
    velmarch::json::Value::parse("{\"name\":");
  } catch (const std::exception& e) {
    not_json = e.what();
  }
  const std::string damaged = " - the install is damaged";
  const std::string mismatch = "{dir}/payload.tar does not match the sha256 its manifest names" + damaged;
  return {
      {"payload.tar truncated", shell("truncate -s 1000 payload.tar"), mismatch},
      {"payload.tar zeroed", shell("s=$(stat -c %s payload.tar) && head -c $s /dev/zero > payload.tar"), mismatch},
      {"payload.tar removed", shell("rm payload.tar"), "{dir}/payload.tar is missing" + damaged},
      {"manifest.json removed", shell("rm manifest.json"), "{dir}/manifest.json is missing" + damaged},
      {"manifest.json garbled", shell("printf '{\"name\":' > manifest.json"),
       "{dir}/manifest.json is not JSON (" + not_json + ")" + damaged},
      {"manifest.json of another version", shell("sed -i 's/\"version\":\"1.0\"/\"version\":\"2.0\"/' manifest.json"),
       "{dir}/manifest.json names version 2.0, not 1.0" + damaged},
      {"program emptied", shell(": > bin/run"), "{dir}/bin/run is empty" + damaged},
      {"program not executable", shell("chmod -x bin/run"), "{dir}/bin/run is not executable"},
      {"program removed", shell("rm bin/run"), "{dir}/bin/run is missing"},
      {"install directory removed", shell("cd .. && rm -rf 1.0"), "install directory {dir} is missing"},
      {"install directory a link out of the store",
       shell("d=" + shell_word(outside) + "/$(basename \"$(dirname \"$PWD\")\") && cd .. && mv 1.0 \"$d\" && ln -s \"$d\" 1.0"),
       "install directory {dir} is a link, not a directory of the store" + damaged},
  };
}

std::string cause_in(const InstallDamage& damage, const std::string& dir) {
  std::string cause = "start: " + damage.cause;
  for (std::size_t at = cause.find("{dir}"); at != std::string::npos; at = cause.find("{dir}", at + dir.size())) {
    cause.replace(at, 5, dir);
  }
  return cause;
}

DigestToolStandIn::DigestToolStandIn(const std::string& dir, const std::string& record, Mode mode)
    : record_(record) {
  const std::optional<std::string> real = velmarch::find_program("sha256sum");
  EXPECT_TRUE(real) << "no sha256sum on PATH";
  const std::string rec = shell_word(record);
  const std::string then = mode == Mode::kDigests ? "exec " + shell_word(real.value_or("sha256sum")) + " \"$@\""
                                                  : "trap '' TERM; exec sleep 100000";
  write_file(dir + "/sha256sum", "#!/bin/sh\n[ $# -eq 0 ] && exec " + shell_word(real.value_or("sha256sum")) +
                                     "\necho \"$*\" >> " + rec + "/sha256sum.args\necho $$ > " + rec +
                                     "/sha256sum.pid.tmp && mv " + rec + "/sha256sum.pid.tmp " + rec +
                                     "/sha256sum.pid\n" + then + "\n");
  EXPECT_EQ(::chmod((dir + "/sha256sum").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "";
  ::setenv("PATH", (dir + ":" + old_path_).c_str(), 1);
}

DigestToolStandIn::~DigestToolStandIn() { ::setenv("PATH", old_path_.c_str(), 1); }

pid_t DigestToolStandIn::last_pid() const {
  return static_cast<pid_t>(std::atol(read_file(record_ + "/sha256sum.pid").c_str()));
}

std::vector<std::string> DigestToolStandIn::runs() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(record_ + "/sha256sum.args"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::string CapturedLog::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void CapturedLog::log_impl(LogLevel level, std::string, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_ += std::string(log_level_name(level)) + " " + message + "\n";
}

void PackageFixture::SetUp() {
  dir_ = temp_.path();
  record_ = dir_ + "/records";
  outside_ = dir_ + "/outside";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(record_) + " " + shell_word(outside_) + " " +
                        shell_word(dir_ + "/artifacts"))
                  .ok());
  ::setenv("PKG_RECORD_DIR", record_.c_str(), 1);
  ::setenv("OUTSIDE_DIR", outside_.c_str(), 1);
  use_store_name("daemon");
}

void PackageFixture::TearDown() {
  // Package processes outlive the service by design; end what the test
  // started, also those that have not yet recorded their start.
  if (service_) {
    const velmarch::PackageManagerReply list = service_->list_installed();
    for (const auto& item : list.data.as_array()) service_->stop(item.at("name").as_string(""));
  }
  service_.reset();
  // A package started right before the test's end may not have noted its
  // start yet; its record in runtime.json, written at the fork, names it.
  for (const auto& [name, p] : velmarch::read_runtime_file(runtime_path()).processes) {
    if (!velmarch::process_running(p.pid, p.start_time)) continue;
    if (velmarch::leads_own_session(p.pid, p.start_time)) ::kill(-p.pid, SIGKILL);
    ::kill(p.pid, SIGKILL);
  }
  run_shell("cat " + shell_word(record_) + "/*.starts " + shell_word(record_) +
            "/*.children 2>/dev/null | while read pid rest; do kill -KILL $pid 2>/dev/null; done");
}

void PackageFixture::use_store_name(const std::string& store_name) {
  root_ = dir_ + "/" + store_name + "/store";
}

std::string PackageFixture::artifact(const std::string& kind, const std::string& name,
                                     const std::string& version) {
  build_artifacts({kind}, name, version);
  return artifact_path(kind, name, version);
}

std::string PackageFixture::artifact_path(const std::string& kind, const std::string& name,
                                          const std::string& version) const {
  // One directory a part, so that no two (name, version) pairs share a file.
  return dir_ + "/artifacts/" + kind + "/" + name + "/" + version + ".tar.gz";
}

void PackageFixture::build_artifacts(const std::vector<std::string>& kinds, const std::string& name,
                                     const std::string& version) {
  const std::string script = shell_word(std::string(PACKAGE_TEST_SOURCE_DIR) + "/make_artifact.sh");
  std::string cmd;
  for (const std::string& kind : kinds) {
    const std::string out = artifact_path(kind, name, version);
    if (exists(out) || cmd.find(shell_word(out)) != std::string::npos) continue;
    cmd += "mkdir -p " + shell_word(fs_tools::dir_name(out)) + " && sh " + script + " " + shell_word(out) + " " +
           shell_word(kind) + " " + shell_word(name) + " " + shell_word(version) + " & ";
  }
  if (cmd.empty()) return;
  run_shell(cmd + "wait");
  for (const std::string& kind : kinds) EXPECT_TRUE(exists(artifact_path(kind, name, version))) << kind;
}

velmarch::PackageManagerService& PackageFixture::service() {
  if (!service_) {
    service_ = std::make_unique<velmarch::PackageManagerService>(root_, velmarch::K_PACKAGE_MANAGER_SUPERVISE_POLL,
                                                                 &log_);
  }
  return *service_;
}

void PackageFixture::restart_service(std::chrono::milliseconds supervise_poll, const velmarch::MonotonicClock& clock) {
  service_.reset();
  manual_ = &clock == &clock_;
  // No wait of the supervisor just ended counts as one of the next.
  if (manual_) clock_.advance(std::chrono::nanoseconds(0));
  service_ = std::make_unique<velmarch::PackageManagerService>(root_, supervise_poll, &log_, clock);
}

void PackageFixture::use_manual_clock() { restart_service(K_MANUAL_POLL, clock_); }

void PackageFixture::wait_passes(std::uint64_t count) {
  if (manual_) {
    for (std::uint64_t i = 0; i < count; ++i) pass_at(clock_.now() + K_MANUAL_POLL);
    return;
  }
  const std::uint64_t seen = service().supervisor_passes();
  ASSERT_TRUE(eventually([&] { return service().supervisor_passes() >= seen + count; }));
}

void PackageFixture::pass_at(velmarch::MonotonicClock::time_point t) {
  ASSERT_TRUE(manual_);
  // Once it waits, the supervisor has counted its last pass and waits for
  // one period from now: moved on so far, it passes once.
  ASSERT_TRUE(clock_.await_waiting());
  const std::uint64_t seen = service().supervisor_passes();
  ASSERT_GE(t - clock_.now(), K_MANUAL_POLL);
  clock_.advance(t - clock_.now());
  ASSERT_TRUE(eventually([&] { return service().supervisor_passes() > seen; }));
}

velmarch::PackageInstallRequest PackageFixture::request(const std::string& kind, const std::string& name,
                                                        const std::string& version, bool start) {
  velmarch::PackageInstallRequest req;
  req.name = name;
  req.version = version;
  req.arch = "x86_64-linux";
  req.artifact_path = artifact(kind, name, version);
  req.start_after_install = start;
  return req;
}

velmarch::PackageManagerReply PackageFixture::install(const std::string& kind, const std::string& name,
                                                      const std::string& version, bool start) {
  return service().install(request(kind, name, version, start));
}

std::vector<Start> PackageFixture::starts(const std::string& name) const {
  std::vector<Start> out;
  std::istringstream lines(read_file(record_ + "/" + name + ".starts"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Start s;
    long long ns = 0;
    fields >> s.pid >> ns >> s.version >> s.cwd;
    s.time_s = static_cast<double>(ns) / 1e9;
    out.push_back(s);
  }
  return out;
}

std::size_t PackageFixture::live(const std::string& name) const {
  std::size_t n = 0;
  for (const Start& s : starts(name)) n += alive(s.pid) ? 1 : 0;
  return n;
}

std::vector<Start> PackageFixture::wait_starts(const std::string& name, std::size_t count,
                                               std::chrono::milliseconds limit) const {
  eventually([&] { return starts(name).size() >= count; }, limit);
  return starts(name);
}

std::vector<pid_t> PackageFixture::children(const std::string& name) const {
  std::vector<pid_t> out;
  std::istringstream lines(read_file(record_ + "/" + name + ".children"));
  for (pid_t pid; lines >> pid;) out.push_back(pid);
  return out;
}

std::vector<pid_t> PackageFixture::wait_children(const std::string& name, std::size_t count) const {
  eventually([&] { return children(name).size() >= count; }, std::chrono::seconds(30));
  return children(name);
}

std::vector<std::string> PackageFixture::args_of(const std::string& name, pid_t pid) const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(record_ + "/" + name + ".args." + std::to_string(pid)));
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

std::string PackageFixture::env_of(const std::string& name, pid_t pid) const {
  return read_file(record_ + "/" + name + ".env." + std::to_string(pid));
}

std::string PackageFixture::status_of(const std::string& name) {
  const velmarch::PackageManagerReply list = service().list_installed();
  for (const auto& item : list.data.as_array()) {
    if (item.at("name").as_string("") == name) return item.at("status").as_string("");
  }
  return "";
}

std::string PackageFixture::install_dir(const std::string& name, const std::string& version) const {
  return root_ + "/store/" + name + "/" + version;
}

std::vector<std::string> PackageFixture::staging_dirs() const {
  std::vector<std::string> out;
  std::istringstream lines(
      run_shell("find " + shell_word(root_) + " -name '*.staging' -o -name '*.previous' 2>/dev/null", true).output);
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

std::vector<std::string> PackageFixture::store_contents() const {
  std::vector<std::string> out;
  const std::string packages = root_ + "/store";
  std::istringstream lines(run_shell("cd " + shell_word(packages) + " && find . -mindepth 1 -maxdepth 2 | LC_ALL=C sort", true).output);
  for (std::string line; std::getline(lines, line);) out.push_back(line.substr(2));
  return out;
}

std::vector<std::string> PackageFixture::registered_contents() const {
  std::set<std::string> out;
  const std::string prefix = root_ + "/store/";
  for (const auto& [name, e] : velmarch::read_registry_file(registry_path())) {
    const std::string relative = e.install_path.compare(0, prefix.size(), prefix) == 0
                                     ? e.install_path.substr(prefix.size())
                                     : "(outside) " + e.install_path;
    out.insert(relative.substr(0, relative.find('/')));
    out.insert(relative);
  }
  return {out.begin(), out.end()};
}

}  // namespace package_test
