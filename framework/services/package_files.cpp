#include "framework/services/package_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "framework/app/shell/shell_command.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

// Walks the directory open at `dir_fd` (taking ownership) without following links.
bool dir_holds_link(int dir_fd) {
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return false;
  }
  bool found = false;
  while (!found) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
      found = true;
    } else if (S_ISDIR(st.st_mode)) {
      int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) found = dir_holds_link(child);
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

}  // namespace

void mkdir_recursive(const std::string& path) { run_shell("mkdir -p -- " + shell_word(path)); }

void remove_tree(const std::string& path) { run_shell("rm -rf -- " + shell_word(path)); }

bool extract_tar(const std::string& archive, const std::string& dir, bool gzip) {
  std::string cmd = gzip ? "tar -xzf " : "tar -xf ";
  cmd += shell_word(archive) + " -C " + shell_word(dir);
  if (::geteuid() == 0) cmd += " --no-same-owner";
  return run_shell(cmd).ok();
}

std::optional<std::string> sha256_of_file(const std::string& path) {
  const std::string in = shell_word(path);
  ShellResult r = run_shell("( shasum -a 256 < " + in + " 2>/dev/null || sha256sum < " + in +
                                " 2>/dev/null ) | cut -d' ' -f1",
                            true);
  std::string digest = std::move(r.output);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  if (digest.empty()) return std::nullopt;
  return digest;
}

int run_lifecycle_script(const std::string& directory, const std::string& script,
                         const std::string& name, const std::string& version,
                         const std::string& arch, const std::string& install_path,
                         const std::string& action) {
  const std::string cmd = "cd " + shell_word(directory) +
                          " && DOVRA_PACKAGE_NAME=" + shell_word(name) +
                          " DOVRA_PACKAGE_VERSION=" + shell_word(version) +
                          " DOVRA_PACKAGE_ARCH=" + shell_word(arch) +
                          " DOVRA_INSTALL_PATH=" + shell_word(install_path) +
                          " DOVRA_PACKAGE_ACTION=" + shell_word(action) + " sh " + shell_word(script);
  return run_shell(cmd).status;
}

bool tree_holds_link(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  return dir_holds_link(fd);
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

bool is_regular_file(const std::string& path, bool follow_links) {
  struct stat st;
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISREG(st.st_mode);
}

bool has_control_byte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace velmarch
