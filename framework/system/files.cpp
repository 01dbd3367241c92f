#include "framework/system/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "framework/system/errno_text.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

constexpr mode_t K_NEW_FILE_MODE = 0644;
constexpr std::size_t K_READ_CHUNK = 64 * 1024;


void sync_directory(const std::string& dir) {
  const UniqueFd fd = open_cloexec(dir, O_RDONLY | O_DIRECTORY);
  if (fd) ::fsync(fd.get());
}

// The temporary file replace_file writes; its name goes to `name`.
UniqueFd create_temporary(const std::string& path, bool unique, std::string& name) {
  if (!unique) {
    name = path + ".tmp";
    return open_cloexec(name, O_WRONLY | O_CREAT | O_TRUNC, K_NEW_FILE_MODE);
  }
  name = path + ".tmp.XXXXXX";
  return UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
}

}  // namespace

UniqueFd open_cloexec(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

UniqueFd open_regular_for_reading(const std::string& path, int extra_flags) {
  UniqueFd fd = open_cloexec(path, O_RDONLY | O_NONBLOCK | extra_flags);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

bool write_all(int fd, const char* data, std::size_t n, std::size_t* written) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = EIO;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  if (written != nullptr) *written = done;
  return done == n;
}

std::string read_head(int fd, std::size_t n) {
  std::string head;
  while (head.size() < n) {
    const std::size_t got = head.size();
    head.resize(got + std::min(n - got, K_READ_CHUNK));
    const ssize_t r = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) {
      head.resize(got);
      continue;
    }
    head.resize(got + static_cast<std::size_t>(std::max<ssize_t>(r, 0)));
    if (r <= 0) break;
  }
  return head;
}

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  const UniqueFd fd = open_regular_for_reading(path);
  if (!fd) return std::nullopt;
  std::string text = read_head(fd.get(), limit == SIZE_MAX ? limit : limit + 1);
  if (text.size() > limit) return std::nullopt;
  return text;
}

Status replace_file(const std::string& path, std::string_view text, ReplaceOptions options) {
  std::string tmp;
  UniqueFd fd = create_temporary(path, options.unique_temporary, tmp);
  if (!fd) return Status::error(errno_text(errno));
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : K_NEW_FILE_MODE;
  int err = 0;
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text.data(), text.size()) ||
      (options.durable && ::fsync(fd.get()) != 0)) {
    err = errno;
  }
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Status::error(errno_text(err));
  }
  if (options.durable) sync_directory(fs_tools::dir_name(path));
  return Status();
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool mkdir_recursive(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (fs_tools::is_dir(path)) return true;
  const std::string parent = fs_tools::dir_name(path);
  if (parent != path) mkdir_recursive(parent, mode);
  return fs_tools::make_dir_once(path, static_cast<unsigned short>(mode));
}

Status make_private_dir(const std::string& path, const std::string& what) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return Status::error("couldn't create " + what + " " + path + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Status::error(what + " " + path + " is not a directory of this user");
  }
  return Status();
}

}  // namespace velmarch
