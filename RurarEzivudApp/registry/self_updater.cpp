#include "RurarEzivudApp/registry/self_updater.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "framework/app/shell/child_process.h"
#include "framework/app/shell/shell_command.h"
#include "framework/json/json_value.h"
#include "framework/services/package_files.h"
#include "platform/executable_path.h"

namespace rurarezivud {

namespace {

using velmarch::json::Value;

// "%d" at `pos`: blanks, a sign, then digits; false when there are no
// digits. A value beyond the 32-bit range is clamped to its nearest limit.
bool read_int(const std::string& text, std::size_t& pos, std::int32_t& out) {
  std::size_t i = pos;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long value = 0;
  constexpr long long K_LIMIT = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value < K_LIMIT) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) value = std::numeric_limits<std::int32_t>::min();
  out = static_cast<std::int32_t>(value);
  pos = i;
  return true;
}

int order(std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The text member `key` of `object`; empty when it is missing or no text.
std::string text_member(const Value& object, const std::string& key) {
  const Value member = object.at(key);
  const std::string text = member.as_string("");
  return Value(text).dump() == member.dump() ? text : std::string();
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates `path` with mode 0700; an existing entry of that name is refused.
// The new entry must be a directory of this user and no link.
std::optional<std::string> make_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return "couldn't create the self-update work directory " + path + ": " + std::strerror(errno);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return "the self-update work directory " + path + " is not a directory of this user";
  }
  return std::nullopt;
}

constexpr const char* K_STOPPING = "the daemon is stopping";

// What of a --version answer is read; the rest is drained unread.
constexpr std::size_t K_VERSION_OUTPUT_LIMIT = 4096;

// Runs "<path> --version" in a process group of its own, standard input and
// error on /dev/null, and reads its standard output until it has ended and
// its output is read, or `limit` has passed or `aborted` is set, when the
// group is killed. Every process left in the group is killed. Returns why the answer is not a clean
// exit whose first line begins with the word `program_name`; nothing when
// it is.
std::optional<std::string> why_it_does_not_run(const std::string& path, const std::string& program_name,
                                               std::chrono::seconds limit, const std::atomic<bool>& aborted) {
  int out[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("couldn't create a pipe: ") + std::strerror(errno);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::string("couldn't create a pipe: ") + std::strerror(err);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  velmarch::ChildLaunch launch;
  launch.program = path;
  launch.args = {path, "--version"};
  launch.env = velmarch::environment_without({});
  launch.stdin_fd = null_fd;
  launch.stdout_fd = out[1];
  launch.stderr_fd = null_fd;
  launch.new_session = true;
  launch.error_report_fd = report[1];
  const pid_t pid = null_fd < 0 ? -EMFILE : velmarch::spawn_child(launch);
  ::close(out[1]);
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(out[0]);
    ::close(report[0]);
    return std::string("couldn't start it: ") + std::strerror(-pid);
  }

  // End of file here means the exec succeeded.
  int exec_errno = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &exec_errno, sizeof(exec_errno))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(exec_errno))) {
    ::close(out[0]);
    velmarch::wait_child(pid);
    return std::string(std::strerror(exec_errno));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool output_open = true;
  bool ended = false;
  bool killed = false;
  for (;;) {
    if (aborted.load()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killed = true;
      break;
    }
    // Short waits, so that an end of the child is seen while something it
    // left behind still holds its output open.
    pollfd readable{out[0], POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 50));
    const int ready = ::poll(output_open ? &readable : nullptr, output_open ? 1 : 0, wait_ms);
    bool pending = false;
    if (ready > 0) {
      char chunk[1024];
      const ssize_t n = ::read(out[0], chunk, sizeof(chunk));
      if (n > 0) {
        output.append(chunk, std::min(static_cast<std::size_t>(n), K_VERSION_OUTPUT_LIMIT - output.size()));
        pending = true;
      } else if (n == 0 || errno != EINTR) {
        output_open = false;
      }
    }
    if (!ended) {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    if (ended && !pending && (!output_open || ready == 0)) break;
  }
  // The child is not yet collected, so its group's id is still its own.
  ::kill(-pid, SIGKILL);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (aborted.load()) return std::string(K_STOPPING);
  if (killed) return "killed after " + std::to_string(limit.count()) + " s";
  if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return std::string("it could not be waited for");
  if (WEXITSTATUS(status) != 0) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  const std::string first_line = output.substr(0, output.find('\n'));
  if (first_line.substr(0, first_line.find(' ')) != program_name) return "it does not name " + program_name;
  return std::nullopt;
}

}  // namespace

SemverKey parse_semver_key(const std::string& text) {
  SemverKey key;
  std::size_t pos = 0;
  if (!read_int(text, pos, key.major)) return key;
  if (pos >= text.size() || text[pos] != '.') return key;
  ++pos;
  if (!read_int(text, pos, key.minor)) return key;
  if (pos >= text.size() || text[pos] != '.') return key;
  ++pos;
  if (!read_int(text, pos, key.patch)) return key;
  const std::size_t dev = text.find("dev.", pos);
  if (dev != std::string::npos) {
    key.is_dev = true;
    std::size_t number = dev + 4;
    if (!read_int(text, number, key.dev_number)) key.dev_number = 0;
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
    result.error = failure.kind == RegistryClient::ListingFailure::Kind::kUnreachable ? "couldn't reach registry"
                                                                                     : RegistryClient::describe(failure);
    return result;
  }
  Value reply;
  try {
    reply = Value::parse(*body);
  } catch (const std::exception& e) {
    result.error = std::string("malformed registry response: ") + e.what();
    return result;
  }
  std::string best;
  const Value versions = reply.at("versions");
  for (const Value& build : versions.as_array()) {
    if (text_member(build, "arch") != arch_) continue;
    const std::string version = text_member(build, "version");
    if (best.empty() || is_semver_newer(version, best)) best = version;
  }
  if (best.empty()) {
    result.error = "no build for arch \"" + arch_ + "\" found in registry";
    return result;
  }
  result.latest_version = best;
  result.available = is_semver_newer(best, current_version_);
  return result;
}

void SelfUpdater::abort() { aborted_.store(true); }

std::optional<std::string> SelfUpdater::update_to(const std::string& version) {
  Installed installed = install(version);
  if (installed.error) return installed.error;
  reboot(installed.reboot_reason);
  return std::nullopt;
}

SelfUpdater::Installed SelfUpdater::install(const std::string& version) {
  if (aborted_.load()) return {K_STOPPING, ""};
  std::unique_lock<std::mutex> lock(install_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {"self-update already in progress", ""};
  if (paths_.executable.empty()) return {"couldn't resolve this process's own executable path", ""};
  const std::string dir = work_dir();
  std::optional<std::string> error = install_locked(version, dir);
  velmarch::remove_tree(dir);
  if (error) return {std::move(error), ""};
  return {std::nullopt, "self-update " + current_version_ + " -> " + version};
}

std::optional<std::string> SelfUpdater::install_locked(const std::string& version, const std::string& dir) {
  const std::string extract = dir + "/extract";
  const std::string artifact = dir + "/artifact.tar.gz";
  // A leftover of this exact name goes; a name another user holds stays and
  // makes the mkdir below fail.
  velmarch::remove_tree(dir);
  if (std::optional<std::string> refused = make_private_dir(dir)) return refused;
  if (std::optional<std::string> refused = make_private_dir(extract)) return refused;

  if (std::optional<std::string> failed = registry_.fetch_artifact(package_name_, K_CHANNEL, version, arch_, artifact)) {
    return aborted_.load() ? std::string(K_STOPPING) : *failed;
  }
  if (aborted_.load()) return std::string(K_STOPPING);
  // Outside input: no link may come out of either archive, or a later member
  // or the copy below could be written or read through it.
  if (!velmarch::is_regular_file(artifact) || !velmarch::extract_tar(artifact, extract, true).ok() ||
      velmarch::tree_holds_link(extract)) {
    return "tar extraction failed";
  }

  Value manifest;
  try {
    manifest = Value::parse(read_whole_file(extract + "/manifest.json").value_or(""));
  } catch (const std::exception& e) {
    return std::string("malformed manifest: ") + e.what();
  }
  const std::string payload = extract + "/payload.tar";
  if (!velmarch::is_regular_file(payload)) return "archive has no payload.tar";
  const std::string expected_digest = text_member(manifest, "sha256");
  if (!expected_digest.empty()) {
    const std::optional<std::string> digest = velmarch::sha256_of_file(payload);
    if (!digest || *digest != expected_digest) {
      return "checksum mismatch - refusing to install a corrupt/tampered update";
    }
  }
  const std::string executable_name = text_member(manifest, "executable");
  if (executable_name.empty()) return "manifest has no \"executable\" field";
  if (aborted_.load()) return std::string(K_STOPPING);
  if (!velmarch::extract_tar(payload, extract, false).ok() || velmarch::tree_holds_link(extract)) {
    return "payload.tar extraction failed";
  }
  if (aborted_.load()) return std::string(K_STOPPING);
  const std::string new_executable = extract + "/" + executable_name;
  if (!velmarch::stays_inside(executable_name) || !velmarch::is_regular_file(new_executable)) {
    return "manifest's \"executable\" (" + executable_name + ") not found in the artifact";
  }

  const std::string& target = paths_.executable;
  const std::string staged = target + ".new";
  ::unlink(staged.c_str());
  if (!velmarch::run_shell("cp " + velmarch::shell_word(new_executable) + " " + velmarch::shell_word(staged)).ok()) {
    ::unlink(staged.c_str());
    return "couldn't stage the new binary next to " + target;
  }
  ::chmod(staged.c_str(), 0755);
  if (std::optional<std::string> reason = why_it_does_not_run(
          staged, program_name_, std::chrono::seconds(K_VERSION_RUN_LIMIT_SECONDS), aborted_)) {
    ::unlink(staged.c_str());
    if (aborted_.load()) return std::string(K_STOPPING);
    return "the new executable does not run: " + *reason;
  }
  if (std::optional<std::string> refused = guard_.keep_previous()) {
    ::unlink(staged.c_str());
    return refused;
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    guard_.drop_previous();
    return std::string("rename() failed: ") + std::strerror(err);
  }
  return std::nullopt;
}

}  // namespace rurarezivud
