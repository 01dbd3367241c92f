// Process-level probes for the transport tests: the process's open sockets and
// threads as the kernel lists them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace transport_test {

// Descriptors of this process that are sockets.
inline std::vector<int> open_sockets() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, size_t(n)).rfind("socket:", 0) == 0) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// True when every socket of the process is close-on-exec.
inline bool all_sockets_close_on_exec() {
  for (int fd : open_sockets()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) return false;
  }
  return true;
}

// Threads of this process.
inline int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
    std::getline(status, key);
  }
  return -1;
}

// Waits until the process has `count` threads. A joined thread leaves the
// count a moment after the join returns (the kernel releases it after waking
// the joiner), so a fall in the count must be waited for.
inline bool thread_count_reaches(int count) {
  return test_support::eventually([count] { return thread_count() == count; });
}

}  // namespace transport_test
