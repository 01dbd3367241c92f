#include "fs_tools/fs_tools.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs_tools {

namespace {

bool working_dir(std::string& out) {
  char buf[1024];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return false;
  out = buf;
  return true;
}

bool lstat_mode(const std::string& path, mode_t& mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  mode = st.st_mode;
  return true;
}

bool dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls `take(name)` for every entry of `dir` but "." and "..".
template <typename F>
void for_each_entry(const std::string& dir, F take) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (!dot_or_dotdot(e->d_name)) take(e->d_name);
  }
  ::closedir(d);
}

}  // namespace

std::string join_path(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() != '/') return a + "/" + b;
  return a + b;
}

std::string dir_name(const std::string& path) {
  if (path.empty()) {
    std::string cwd;
    return working_dir(cwd) ? cwd : ".";
  }
  std::string result;
  const auto p = path.rfind('/');
  if (p == std::string::npos) {
    result = ".";
  } else if (p == 0) {
    result = "/";
  } else {
    result = path.substr(0, p);
  }
  if (result.empty()) result = ".";
  if (result[0] != '/') {
    std::string cwd;
    if (working_dir(cwd)) result = cwd + "/" + result;
  }
  return result;
}

std::string file_name(const std::string& path) {
  const auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool make_dir_once(const std::string& path, unsigned short mode) {
  if (is_dir(path)) return true;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && is_dir(path);
}

bool is_dir(const std::string& path) {
  mode_t m;
  return lstat_mode(path, m) && S_ISDIR(m);
}

bool is_reg(const std::string& path) {
  mode_t m;
  return lstat_mode(path, m) && S_ISREG(m);
}

bool path_exists(const std::string& path) {
  mode_t m;
  return lstat_mode(path, m);
}

std::uint64_t file_size(const std::string& path, std::error_code& ec) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return 0;
  }
  ec.clear();
  return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::string> list_dir_fs(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> out;
  const std::string prefix = (dir.empty() || dir.back() == '/') ? dir : dir + "/";
  for_each_entry(dir, [&](const char* name) {
    if (::fnmatch(pattern.c_str(), name, FNM_PATHNAME) == 0) out.push_back(prefix + name);
  });
  return out;
}

std::vector<std::string> list_dirs(const std::string& dir) {
  std::vector<std::string> out;
  for_each_entry(dir, [&](const char* name) { out.push_back(join_path(dir, name)); });
  return out;
}

}  // namespace fs_tools
