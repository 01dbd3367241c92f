#include "framework/log/log_file_io.h"

#include <sys/stat.h>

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
