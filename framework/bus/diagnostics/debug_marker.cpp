#include "framework/bus/diagnostics/debug_marker.h"

#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velmarch::bus {

namespace {

constexpr int K_DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A link that only root can have made, such as the system's own /tmp link.
bool is_root_owned_link(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         st.st_uid == 0;
}

int open_level(int dir_fd, const std::string& part) {
  int fd = ::openat(dir_fd, part.c_str(), K_DIR_FLAGS | O_NOFOLLOW);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && is_root_owned_link(dir_fd, part.c_str())) {
    fd = ::openat(dir_fd, part.c_str(), K_DIR_FLAGS);
  }
  return fd;
}

std::string temporary_name(const std::string& marker) {
  static std::atomic<uint64_t> counter{0};
  return "." + marker + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string bus_debug_root(std::string_view app) {
  return fs_tools::join_path(fs_tools::join_path(K_DEBUG_MARKER_BASE, sanitize_debug_name(app)),
                             "bus");
}

std::string sanitize_debug_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) out += is_kept(static_cast<unsigned char>(c)) ? c : '_';
  if (out.empty()) return "unnamed";
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

std::string debug_app_name(const proto::bus::NodeIdentity& identity) {
  return sanitize_debug_name(
      identity_field_to_string(identity.binary, proto::bus::K_IDENTITY_TEXT_SIZE));
}

std::string debug_name(const proto::bus::NodeIdentity& identity) {
  return sanitize_debug_name(
      identity_field_to_string(identity.name, proto::bus::K_IDENTITY_TEXT_SIZE));
}

void touch_debug_marker(const std::string& app, const std::string& marker, uint32_t address,
                        const std::string& content) {
  if (!is_plain_file_name(marker)) return;
  const int dir_fd = detail::open_directory_chain(bus_debug_root(app), true);
  if (dir_fd < 0) return;

  const std::string text =
      "address=" + std::to_string(address) + " pid=" + std::to_string(::getpid()) + "\n" + content;
  const std::string temp = temporary_name(marker);
  const int fd =
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const bool written = write_all(fd, text.data(), text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::renameat(dir_fd, temp.c_str(), dir_fd, marker.c_str()) != 0) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
    }
  }
  ::close(dir_fd);
}

void remove_debug_marker(const std::string& app, const std::string& marker) noexcept {
  try {
    if (!is_plain_file_name(marker)) return;
    const int dir_fd = detail::open_directory_chain(bus_debug_root(app), false);
    if (dir_fd < 0) return;
    ::unlinkat(dir_fd, marker.c_str(), 0);
    ::close(dir_fd);
  } catch (...) {
  }
}

namespace detail {

int open_directory_chain(const std::string& path, bool create) {
  const bool absolute = !path.empty() && path[0] == '/';
  int fd = ::open(absolute ? "/" : ".", K_DIR_FLAGS);
  size_t start = absolute ? 1 : 0;
  while (fd >= 0 && start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (create) ::mkdirat(fd, part.c_str(), 0755);
    const int next = open_level(fd, part);
    ::close(fd);
    fd = next;
  }
  return fd;
}

bool create_directories_recursive(const std::string& path) {
  if (path.empty()) return true;
  const int fd = open_directory_chain(path, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace detail

}  // namespace velmarch::bus
