#include "RurarEzivudApp/registry/self_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "framework/json/json_value.h"
#include "framework/services/package_artifact.h"
#include "framework/services/package_files.h"
#include "framework/system/errno_text.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "framework/text/version_core.h"
#include "fs_tools/fs_tools.h"
#include "platform/executable_path.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

using velmarch::json::Value;

int order(std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

constexpr const char* K_STOPPING = "the daemon is stopping";
constexpr const char* K_WORK_DIR_WHAT = "the self-update work directory";

// What of a --version answer is read; the rest is drained unread.
constexpr std::size_t K_VERSION_OUTPUT_LIMIT = 4096;

// Runs "<path> --version" in a process group of its own, standard input and
// error on /dev/null, entered into `children`, and reads its standard output
// until it has ended and its output is read, or `limit` has passed, when the
// group is killed. Every process left in the group is killed. Returns why
// the answer is not a clean exit whose first line begins with the word
// `program_name`; ok when it is.
velmarch::Status why_it_does_not_run(const std::string& path, const std::string& program_name,
                                     std::chrono::seconds limit, velmarch::ChildGroups& children) {
  const velmarch::UniqueFd null_fd = velmarch::open_cloexec("/dev/null", O_RDWR);
  if (!null_fd) return velmarch::Status::error("couldn't start it: " + velmarch::errno_text(errno));
  velmarch::ChildLaunch launch;
  launch.program = path;
  launch.args = {path, "--version"};
  launch.env = velmarch::environment_without({});
  launch.stdin_fd = null_fd.get();
  launch.stderr_fd = null_fd.get();
  launch.new_session = true;
  velmarch::RunOptions options;
  options.capture_output = true;
  options.output_cap = K_VERSION_OUTPUT_LIMIT;
  options.time_limit = limit;
  options.end_with_child = true;
  options.kill_group_at_end = true;
  options.groups = &children;
  const velmarch::RunResult ran = velmarch::run(launch, options);

  using Failure = velmarch::RunResult::Failure;
  if (ran.failure == Failure::kPipe) {
    return velmarch::Status::error("couldn't create a pipe: " + velmarch::errno_text(ran.error));
  }
  if (ran.failure == Failure::kFork) {
    return velmarch::Status::error("couldn't start it: " + velmarch::errno_text(ran.error));
  }
  if (ran.failure == Failure::kExec) return velmarch::Status::error(velmarch::errno_text(ran.error));
  if (children.aborted()) return velmarch::Status::error(K_STOPPING);
  if (ran.timed_out) return velmarch::Status::error("killed after " + std::to_string(limit.count()) + " s");
  if (ran.signal != 0) return velmarch::Status::error("it was ended by signal " + std::to_string(ran.signal));
  if (ran.exit_status < 0) return velmarch::Status::error("it could not be waited for");
  if (ran.exit_status != 0) return velmarch::Status::error("it exited with status " + std::to_string(ran.exit_status));
  const std::string first_line = ran.output.substr(0, ran.output.find('\n'));
  if (first_line.substr(0, first_line.find(' ')) != program_name) {
    return velmarch::Status::error("it does not name " + program_name);
  }
  return velmarch::Status();
}

}  // namespace

SemverKey parse_semver_key(const std::string& text) {
  const velmarch::VersionCore core = velmarch::read_version_core(text, velmarch::VersionReading::kScanFormat);
  SemverKey key{.major = core.major, .minor = core.minor, .patch = core.patch};
  if (core.numbers < 3) return key;
  const std::size_t dev = text.find("dev.", core.end);
  if (dev != std::string::npos) {
    key.is_dev = true;
    std::size_t number = dev + 4;
    if (!velmarch::scan_decimal(text, number, key.dev_number)) key.dev_number = 0;
  }
  return key;
}

int compare_semver(const SemverKey& a, const SemverKey& b) {
  if (a.major != b.major) return order(a.major, b.major);
  if (a.minor != b.minor) return order(a.minor, b.minor);
  if (a.patch != b.patch) return order(a.patch, b.patch);
  if (a.is_dev != b.is_dev) return a.is_dev ? -1 : 1;
  if (a.is_dev) return order(a.dev_number, b.dev_number);
  return 0;
}

int compare_semver(const std::string& a, const std::string& b) {
  return compare_semver(parse_semver_key(a), parse_semver_key(b));
}

bool is_semver_newer(const std::string& candidate, const std::string& reference) {
  return compare_semver(candidate, reference) > 0;
}

std::string latest_build(const std::string& body, const std::string& arch, std::string* error) {
  Value reply;
  try {
    reply = Value::parse(body);
  } catch (const std::exception& e) {
    *error = std::string("malformed registry response: ") + e.what();
    return "";
  }
  std::string best;
  const Value versions = reply.at("versions");
  for (const Value& build : versions.as_array()) {
    if (build.at("arch").as_string("") != arch) continue;
    const std::string version = build.at("version").as_string("");
    if (best.empty() || is_semver_newer(version, best)) best = version;
  }
  if (best.empty()) *error = "no build for arch \"" + arch + "\" found in registry";
  return best;
}

SelfUpdater::Paths SelfUpdater::default_paths() { return Paths{platform::executable_path(), K_WORK_DIR_PREFIX}; }

SelfUpdater::SelfUpdater(RegistryClient& registry, std::string package_name, std::string program_name,
                         std::string arch, std::string current_version, RebootCallback reboot, Paths paths)
    : registry_(registry),
      package_name_(std::move(package_name)),
      program_name_(std::move(program_name)),
      arch_(std::move(arch)),
      current_version_(std::move(current_version)),
      reboot_(std::move(reboot)),
      paths_(std::move(paths)),
      guard_(paths_.executable) {}

std::string SelfUpdater::work_dir() const { return paths_.work_dir_prefix + std::to_string(::getpid()); }

SelfUpdater::CheckResult SelfUpdater::check() const {
  CheckResult result;
  result.current_version = current_version_;
  result.arch = arch_;
  RegistryClient::ListingFailure failure;
  const std::optional<std::string> body = registry_.list_versions(package_name_, K_CHANNEL, &failure);
  if (!body) {
    if (failure.kind == RegistryClient::ListingFailure::Kind::kUnreachable) {
      result.error = "couldn't reach registry at " + RegistryClient::without_credentials(registry_.base_url()) +
                     ", so there was no check for updates" + (failure.reason.empty() ? "" : ": " + failure.reason);
    } else {
      result.error = RegistryClient::describe(failure);
    }
    return result;
  }
  const std::string best = latest_build(*body, arch_, &result.error);
  if (best.empty()) return result;
  result.latest_version = best;
  result.available = is_semver_newer(best, current_version_);
  return result;
}

void SelfUpdater::abort() { children_.abort_all(); }

velmarch::Status SelfUpdater::update_to(const std::string& version) {
  Installed installed = install(version);
  if (!installed.status.ok()) return installed.status;
  reboot(installed.reboot_reason);
  return velmarch::Status();
}

SelfUpdater::Installed SelfUpdater::install(const std::string& version) {
  if (children_.aborted()) return {velmarch::Status::error(K_STOPPING), ""};
  if (!install_mutex_.try_lock()) return {velmarch::Status::error("self-update already in progress"), ""};
  platform::MutexLock lock(install_mutex_, std::adopt_lock);
  if (paths_.executable.empty()) {
    return {velmarch::Status::error("couldn't resolve this process's own executable path"), ""};
  }
  if (const std::optional<std::string> proving = guard_.pending()) {
    return {velmarch::Status::error(*proving + " has not proven itself yet: try again once it has run for " +
                                    std::to_string(guard_.commit_window_seconds()) + " s"),
            ""};
  }
  const std::string dir = work_dir();
  const velmarch::Status installed = install_locked(version, dir);
  velmarch::remove_tree(dir);
  if (!installed.ok()) return {installed, ""};
  return {velmarch::Status(), "self-update " + current_version_ + " -> " + version};
}

velmarch::Status SelfUpdater::install_locked(const std::string& version, const std::string& dir) {
  const std::string extract = dir + "/extract";
  const std::string artifact = dir + "/artifact.tar.gz";
  // A leftover of this exact name goes; a name another user holds stays and
  // makes the mkdir below fail.
  velmarch::remove_tree(dir);
  if (velmarch::Status made = velmarch::make_private_dir(dir, K_WORK_DIR_WHAT); !made.ok()) return made;
  if (velmarch::Status made = velmarch::make_private_dir(extract, K_WORK_DIR_WHAT); !made.ok()) return made;

  const velmarch::Result<velmarch::PackageRequest> request =
      velmarch::PackageRequest::make(package_name_, K_CHANNEL, version, arch_);
  if (!request.ok()) return request.status();
  if (velmarch::Status failed = registry_.fetch_artifact(*request, artifact); !failed.ok()) {
    return children_.aborted() ? velmarch::Status::error(K_STOPPING) : failed;
  }
  if (children_.aborted()) return velmarch::Status::error(K_STOPPING);
  Value manifest;
  if (const std::optional<velmarch::ArtifactFailure> refused = velmarch::unpack_artifact(artifact, extract, &manifest)) {
    return velmarch::Status::error(velmarch::describe_refusal(*refused, velmarch::ArtifactReader::kSelfUpdater));
  }
  if (children_.aborted()) return velmarch::Status::error(K_STOPPING);
  const std::string executable_name = manifest.at("executable").as_string("");
  if (executable_name.empty()) return velmarch::Status::error("manifest has no \"executable\" field");
  const std::string new_executable = extract + "/" + executable_name;
  if (!velmarch::stays_inside(executable_name) || !fs_tools::is_reg(new_executable)) {
    return velmarch::Status::error("manifest's \"executable\" (" + executable_name + ") not found in the artifact");
  }

  const std::string& target = paths_.executable;
  const std::string staged = target + ".new";
  velmarch::FileLayer& files = velmarch::file_layer();
  files.remove(staged);
  if (!velmarch::run_shell("cp " + velmarch::shell_word(new_executable) + " " + velmarch::shell_word(staged)).ok()) {
    files.remove(staged);
    return velmarch::Status::error("couldn't stage the new binary next to " + target);
  }
  ::chmod(staged.c_str(), 0755);
  // The new file's content is on disk before its name replaces the running
  // one, and the rename before the update is told done.
  if (const velmarch::Status flushed = files.sync_file(staged); !flushed.ok()) {
    files.remove(staged);
    return velmarch::Status::error("couldn't flush " + staged + ": " + flushed.text());
  }
  if (const velmarch::Status runs = why_it_does_not_run(
          staged, program_name_, std::chrono::seconds(K_VERSION_RUN_LIMIT_SECONDS), children_);
      !runs.ok()) {
    files.remove(staged);
    if (children_.aborted()) return velmarch::Status::error(K_STOPPING);
    return velmarch::Status::error("the new executable does not run: " + runs.text());
  }
  if (velmarch::Status kept = guard_.keep_previous(); !kept.ok()) {
    files.remove(staged);
    return kept;
  }
  if (const velmarch::Status renamed = files.rename(staged, target); !renamed.ok()) {
    files.remove(staged);
    guard_.drop_previous();
    return velmarch::Status::error("rename() failed: " + renamed.text());
  }
  if (const velmarch::Status flushed = files.sync_dir(fs_tools::dir_name(target)); !flushed.ok()) {
    guard_.restore_previous();
    return velmarch::Status::error("couldn't flush " + fs_tools::dir_name(target) + ": " + flushed.text());
  }
  return velmarch::Status();
}

}  // namespace rurarezivud
