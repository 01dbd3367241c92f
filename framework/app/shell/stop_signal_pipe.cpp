#include "framework/app/shell/stop_signal_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/mutex.h"

namespace velmarch::detail {

namespace {

std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
platform::Mutex g_open_mutex;  // serialises open()

}  // namespace

bool StopSignalPipe::open() {
  platform::MutexLock lock(g_open_mutex);
  if (g_write_fd.load() >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_read_fd.store(fds[0]);
  g_write_fd.store(fds[1]);
  return true;
}

void StopSignalPipe::notify() noexcept {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void StopSignalPipe::wait_readable() {
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  pollfd waiting{fd, POLLIN, 0};
  while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
}

void StopSignalPipe::wait_and_drain() {
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  wait_readable();
  char buffer[64];
  while (::read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

}  // namespace velmarch::detail
