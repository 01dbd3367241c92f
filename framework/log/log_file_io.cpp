#include "framework/log/log_file_io.h"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>

namespace velmarch {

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

bool file_identity(int fd, FileIdentity& out) {
  out = FileIdentity{};
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_BTIME, &stx) == 0) {
    out.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out.inode = static_cast<ino_t>(stx.stx_ino);
    out.size = stx.stx_size;
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      out.has_birth = true;
      out.birth_seconds = stx.stx_btime.tv_sec;
      out.birth_nanoseconds = stx.stx_btime.tv_nsec;
    }
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  out.has_birth = true;
  out.birth_seconds = st.st_birthtimespec.tv_sec;
  out.birth_nanoseconds = static_cast<std::uint32_t>(st.st_birthtimespec.tv_nsec);
#endif
  return true;
}

std::string read_head(int fd, std::size_t n) {
  std::string head(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, head.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  head.resize(got);
  return head;
}

bool write_all(int fd, const char* data, std::size_t n, std::size_t* written) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  if (written != nullptr) *written = done;
  return done == n;
}

bool append_file_contents(int from_fd, int to_fd) {
  struct stat before {};
  if (::fstat(to_fd, &before) != 0) return false;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from_fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return true;
    if (got < 0 || !write_all(to_fd, buf, static_cast<std::size_t>(got))) break;
  }
  while (::ftruncate(to_fd, before.st_size) != 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace velmarch
