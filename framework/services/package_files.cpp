#include "framework/services/package_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/system/errno_text.h"
#include "framework/system/files.h"
#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

const char* special_kind(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

// What find_entry's visitor says of an entry: its finding, or nothing.
using EntryVisitor = std::function<std::optional<std::string>(const std::string& path, const struct stat& st)>;

// Walks the directory open at `dir_fd` (taking ownership) without following
// links, depth first, and returns the first finding of `visit`; `prefix` is
// the directory's path relative to the walk's root.
std::optional<std::string> find_entry(int dir_fd, const std::string& prefix, const EntryVisitor& visit) {
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (!found) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    found = visit(path, st);
    if (!found && S_ISDIR(st.st_mode)) {
      int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) found = find_entry(child, path, visit);
    }
  }
  ::closedir(d);
  return found;
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool resolves_inside(const std::string& dir, const std::string& path) {
  std::optional<std::string> root = real_path(dir);
  std::optional<std::string> target = real_path(path);
  if (!root || !target) return false;
  const std::string prefix = *root == "/" ? "/" : *root + "/";
  return target->size() > prefix.size() && target->compare(0, prefix.size(), prefix) == 0;
}

// The most bytes of file names one checksum run is given.
constexpr std::size_t K_DIGEST_ARGUMENT_BYTES = 64 * 1024;

// How much of a tool's output or standard error is kept; the rest is read
// and dropped.
constexpr std::size_t K_TOOL_ERROR_LIMIT = 4096;

// Runs the program args[0], found on PATH, with `args` in `dir` (empty: the
// current directory) and `stdin_fd` (when >= 0) as its standard input, and
// waits for it. With `output` its standard output is read into *output and
// its standard error dropped; without, its standard error is read into the
// result's error (its end, when long: there a tool's last reason stands) and
// its standard output is this process's. With `groups` the tool leads a
// process group of its own, entered there while it runs. A tool that is not
// found or cannot be started has status 127 and the reason as its error.
ToolResult run_tool(const std::vector<std::string>& args, const std::string& dir, int stdin_fd,
                    std::string* output = nullptr, ChildGroups* groups = nullptr,
                    std::size_t output_cap = K_TOOL_ERROR_LIMIT) {
  ToolResult result;
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      result.error = "cannot enter " + dir + ": " + errno_text(errno);
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.error = "cannot enter " + dir + ": " + errno_text(ENOTDIR);
      return result;
    }
  }
  const std::optional<std::string> program = find_program(args.front());
  if (!program) {
    result.status = K_CHILD_FAILURE_STATUS;
    result.error = args.front() + ": not found";
    return result;
  }
  const UniqueFd null_fd = output != nullptr ? open_cloexec("/dev/null", O_WRONLY) : UniqueFd();
  ChildLaunch launch;
  launch.program = *program;
  launch.args = args;
  launch.env = environment_without({});
  launch.working_dir = dir;
  launch.stdin_fd = stdin_fd;
  launch.stderr_fd = null_fd.get();
  launch.new_session = groups != nullptr;
  RunOptions options;
  options.capture_output = output != nullptr;
  options.capture_error = output == nullptr;
  options.output_cap = output != nullptr ? output_cap : K_TOOL_ERROR_LIMIT;
  options.groups = groups;
  options.keep_last = output == nullptr;
  RunResult ran = run(launch, options);
  if (ran.failure == RunResult::Failure::kPipe) {
    result.error = "cannot make a pipe: " + errno_text(ran.error);
    return result;
  }
  if (ran.failure == RunResult::Failure::kFork) {
    // ECANCELED: the set of children was aborted and nothing ran.
    result.status = ran.error == ECANCELED ? -1 : K_CHILD_FAILURE_STATUS;
    result.error = ran.error == ECANCELED ? "not run: the daemon is stopping"
                                          : "cannot run " + *program + ": " + errno_text(ran.error);
    return result;
  }
  std::string& text = output != nullptr ? *output : result.error;
  text = std::move(ran.output);
  result.status = ran.status();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return result;
}

// The file name of a line "DIGEST  NAME" as the checksum tools print it: a
// line starting with a backslash has "\\", "\n" and "\r" in its name for
// the byte each stands for.
std::string printed_name(std::string_view name, bool escaped) {
  if (!escaped) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\' || i + 1 == name.size()) {
      out += name[i];
      continue;
    }
    const char next = name[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return fs_tools::join_path(cwd, path);
}

}  // namespace

ToolResult extract_tar(const std::string& archive, const std::string& dir, bool gzip, ChildGroups* groups) {
  std::vector<std::string> args = {"tar", gzip ? "-xzf" : "-xf", absolute_path(archive)};
  if (::geteuid() == 0) args.emplace_back("--no-same-owner");
  return run_tool(args, dir, -1, nullptr, groups);
}

std::string tar_reason(const ToolResult& tar) {
  static constexpr std::string_view K_CLOSING[] = {"Exiting with failure status due to previous errors",
                                                   "Error is not recoverable: exiting now", "Child returned status "};
  const auto closing = [](std::string_view line) {
    for (const std::string_view words : K_CLOSING) {
      if (line.find(words) != std::string_view::npos) return true;
    }
    return false;
  };
  const std::string_view text = tar.error;
  std::string_view reason;
  for (std::size_t end = text.size(); end > 0;) {
    const std::size_t newline = text.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    end = newline == std::string_view::npos ? 0 : newline;
    if (line.empty()) continue;
    if (reason.empty()) reason = line;
    if (!closing(line)) {
      reason = line;
      break;
    }
  }
  std::size_t size = std::min(reason.size(), K_TAR_REASON_BYTES);
  if (size < reason.size()) {
    while (size > 0 && (static_cast<unsigned char>(reason[size]) & 0xC0) == 0x80) --size;
  }
  std::string said(reason.substr(0, size));
  for (char& c : said) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return said;
}

std::optional<std::string> sha256_of_file(const std::string& path, ChildGroups* groups) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> digest;
  for (const std::vector<std::string>& tool : {std::vector<std::string>{"sha256sum"},
                                               std::vector<std::string>{"shasum", "-a", "256"}}) {
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    std::string output;
    if (!run_tool(tool, "", fd, &output, groups).ok()) continue;
    // "DIGEST  -": the first word.
    output.resize(std::min(output.size(), output.find_first_of(" \t\n")));
    if (!output.empty()) {
      digest = std::move(output);
      break;
    }
  }
  ::close(fd);
  return digest;
}

std::optional<std::map<std::string, std::string>> sha256_of_files(const std::string& dir,
                                                                  const std::vector<std::string>& files,
                                                                  ChildGroups* groups, std::string* why) {
  std::map<std::string, std::string> digests;
  // The tool that ran last; one that is not installed is not tried again.
  std::size_t tool_index = 0;
  for (std::size_t first = 0; first < files.size();) {
    // As many names as one argument list safely takes.
    std::size_t last = first;
    std::size_t bytes = 0;
    while (last < files.size() && (last == first || bytes + files[last].size() < K_DIGEST_ARGUMENT_BYTES)) {
      bytes += files[last++].size() + 1;
    }
    const std::vector<std::string> names(files.begin() + static_cast<std::ptrdiff_t>(first),
                                         files.begin() + static_cast<std::ptrdiff_t>(last));
    first = last;
    // A line for each file: its digest, two blanks and its name.
    const std::size_t cap = 2 * bytes + 80 * names.size();
    static const std::vector<std::string> K_TOOLS[] = {{"sha256sum", "--"}, {"shasum", "-a", "256", "--"}};
    std::string output;
    for (;; ++tool_index) {
      if (tool_index == std::size(K_TOOLS)) return std::nullopt;
      std::vector<std::string> args = K_TOOLS[tool_index];
      args.insert(args.end(), names.begin(), names.end());
      const ToolResult ran = run_tool(args, dir, -1, &output, groups, cap);
      // 1: some file could not be read; the others are printed.
      if (ran.status == 0 || ran.status == 1) break;
      if (why != nullptr) {
        *why = ran.error.empty() ? args.front() + " ended with status " + std::to_string(ran.status) : ran.error;
      }
      if (ran.status != K_CHILD_FAILURE_STATUS) return std::nullopt;
    }
    std::string_view rest(output);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.size(), rest.find('\n'));
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(rest.size(), end + 1));
      const bool escaped = !line.empty() && line.front() == '\\';
      if (escaped) line.remove_prefix(1);
      // "DIGEST  NAME", or "DIGEST *NAME" in binary mode.
      const std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos || blank + 2 > line.size()) continue;
      digests[printed_name(line.substr(blank + 2), escaped)] = std::string(line.substr(0, blank));
    }
  }
  return digests;
}

ScriptRun run_lifecycle_script(const std::string& directory, const std::string& script,
                               const std::string& name, const std::string& version,
                               const std::string& arch, const std::string& install_path,
                               const std::string& action, ChildGroups* groups, std::chrono::seconds grace) {
  // The shell that reads the command guards the script's process group, so
  // that what the script starts in turn ends with this process too.
  const std::string script_command = "DOVRA_PACKAGE_NAME=" + shell_word(name) +
                                     " DOVRA_PACKAGE_VERSION=" + shell_word(version) +
                                     " DOVRA_PACKAGE_ARCH=" + shell_word(arch) +
                                     " DOVRA_INSTALL_PATH=" + shell_word(install_path) +
                                     " DOVRA_PACKAGE_ACTION=" + shell_word(action) + " sh " + shell_word(script);
  ChildLaunch launch =
      shell_launch("cd " + shell_word(directory) + " || exit; " + group_guard_command(script_command, grace));
  launch.new_session = true;
  RunOptions options;
  options.capture_output = true;
  options.capture_error = true;
  options.output_cap = K_SCRIPT_OUTPUT_TAIL;
  options.keep_last = true;
  options.copy_fd = STDERR_FILENO;
  // A server the script started in the background keeps the pipe open.
  options.end_with_child = true;
  options.parent_death_signal = SIGTERM;
  options.groups = groups;
  RunResult ran = run(launch, options);
  ScriptRun result{ran.status(), std::move(ran.output)};
  std::string& tail = result.output_tail;
  if (ran.truncated) {
    // A line cut at its start is left out whole.
    const std::size_t line_end = tail.find('\n');
    tail.erase(0, line_end == std::string::npos ? 0 : line_end + 1);
    // One long line: it starts with a whole character.
    std::size_t first = 0;
    while (first < tail.size() && (static_cast<unsigned char>(tail[first]) & 0xC0) == 0x80) ++first;
    tail.erase(0, first);
  }
  for (char& c : tail) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7F) c = ' ';
  }
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  return result;
}

std::optional<std::string> find_linked_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto linked = [](const std::string& path, const struct stat& st) -> std::optional<std::string> {
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) return path;
    return std::nullopt;
  };
  return find_entry(fd, "", linked);
}

std::optional<std::string> find_special_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto special = [](const std::string& path, const struct stat& st) -> std::optional<std::string> {
    if (const char* kind = special_kind(st.st_mode)) return path + " (" + kind + ")";
    return std::nullopt;
  };
  return find_entry(fd, "", special);
}

std::optional<std::string> program_defect(const std::string& install_dir, const std::string& program) {
  if (install_dir.empty() || !fs_tools::is_dir(install_dir)) {
    return "install directory " + (install_dir.empty() ? std::string("(none recorded)") : install_dir) + " is missing";
  }
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    return errno == ENOENT ? program + " is missing" : program + ": " + errno_text(errno);
  }
  if (!S_ISREG(st.st_mode)) return program + " is not a file";
  if (st.st_size == 0) return program + " is empty - the install is damaged";
  if (::access(program.c_str(), X_OK) != 0) return program + " is not executable";
  return std::nullopt;
}

bool stays_inside(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (;;) {
    const std::size_t slash = relative.find('/');
    if (relative.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

ScriptCheck check_lifecycle_script(const std::string& dir, const std::string& name) {
  const std::string path = fs_tools::join_path(dir, name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ScriptCheck::kAbsent;
  if (S_ISREG(st.st_mode) && resolves_inside(dir, path)) return ScriptCheck::kUsable;
  return ScriptCheck::kRefused;
}

bool lies_below(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.size() <= dir.size() + 1) return false;
  if (path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') return false;
  std::string_view rest(path);
  rest.remove_prefix(dir.size() + 1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace velmarch
