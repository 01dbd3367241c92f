#include "framework/log/log_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>

#include "framework/system/files.h"

namespace velmarch {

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
