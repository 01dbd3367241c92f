#include "framework/system/files.h"

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/system/errno_text.h"
#include "framework/system/file_layer.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

constexpr mode_t K_NEW_FILE_MODE = 0644;
constexpr std::size_t K_READ_CHUNK = 64 * 1024;


// The six characters mkostemp puts in place of "XXXXXX".
constexpr std::size_t K_UNIQUE_SUFFIX_BYTES = 6;

// flock(2) with EINTR retried.
int lock_file(int fd, int operation) {
  for (;;) {
    const int r = ::flock(fd, operation);
    if (r == 0 || errno != EINTR) return r;
  }
}

// The name of a unique temporary file of `path`: path + ".tmp." and six
// letters or digits.
std::string unique_temporary_name(const std::string& path) {
  static constexpr char K_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[K_UNIQUE_SUFFIX_BYTES] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(std::rand());
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string name = path + ".tmp.";
  for (const unsigned char c : random) name += K_CHARS[c % (sizeof K_CHARS - 1)];
  return name;
}

// Writes the temporary file replace_file renames; its name goes to `name`.
Status write_temporary(FileLayer& files, const std::string& path, bool unique, std::string_view text, mode_t mode,
                       std::string& name) {
  if (!unique) {
    name = path + ".tmp";
    return files.write_file(name, text, mode, false);
  }
  for (;;) {
    name = unique_temporary_name(path);
    Status written = files.write_file(name, text, mode, true);
    if (!written.is_already_exists()) return written;
  }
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

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  const UniqueFd fd = open_cloexec(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Status::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Status::invalid("not a regular file");
  std::string text = read_head(fd.get(), limit == SIZE_MAX ? limit : limit + 1);
  if (text.size() > limit) return Status::invalid("larger than " + std::to_string(limit) + " bytes");
  return text;
}

Status replace_file(const std::string& path, std::string_view text, ReplaceOptions options) {
  FileLayer& files = file_layer();
  // Held until the temporary file is renamed or removed (remove_stale_temporaries).
  UniqueFd dir_lock;
  if (options.unique_temporary) {
    dir_lock = open_cloexec(fs_tools::dir_name(path), O_RDONLY | O_DIRECTORY);
    if (dir_lock) lock_file(dir_lock.get(), LOCK_SH);
  }
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : K_NEW_FILE_MODE;
  std::string tmp;
  Status done = write_temporary(files, path, options.unique_temporary, text, mode, tmp);
  if (done.ok() && options.durable) done = files.sync_file(tmp);
  if (done.ok()) done = files.rename(tmp, path);
  if (!done.ok()) {
    files.remove(tmp);
    return done;
  }
  if (options.durable) files.sync_dir(fs_tools::dir_name(path));
  return Status();
}

void remove_stale_temporaries(const std::string& path) {
  const std::string dir = fs_tools::dir_name(path);
  const UniqueFd dir_lock = open_cloexec(dir, O_RDONLY | O_DIRECTORY);
  if (!dir_lock || lock_file(dir_lock.get(), LOCK_EX | LOCK_NB) != 0) return;
  const std::string prefix = fs_tools::file_name(path) + ".tmp.";
  for (const std::string& entry : fs_tools::list_dir_fs(dir, "*")) {
    const std::string name = fs_tools::file_name(entry);
    if (name.size() != prefix.size() + K_UNIQUE_SUFFIX_BYTES || name.compare(0, prefix.size(), prefix) != 0) continue;
    const bool generated = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    if (generated) file_layer().remove(entry);
  }
}

void remove_tree(const std::string& path) { file_layer().remove_tree(path); }

bool mkdir_recursive(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (fs_tools::is_dir(path)) return true;
  const std::string parent = fs_tools::dir_name(path);
  if (parent != path) mkdir_recursive(parent, mode);
  if (!file_layer().make_dir(path, mode).ok()) return fs_tools::is_dir(path);
  file_layer().sync_dir(parent);
  return true;
}

Status make_private_dir(const std::string& path, const std::string& what) {
  if (const Status made = file_layer().make_dir(path, 0700); !made.ok()) {
    return Status::error("couldn't create " + what + " " + path + ": " + made.text());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Status::error(what + " " + path + " is not a directory of this user");
  }
  return Status();
}

}  // namespace velmarch
