// A full file system for tests: a tmpfs of a few pages mounted on a fresh
// directory and filled until the next write fails with ENOSPC. Mounting
// needs the private mount namespace the test launcher gives every test;
// outside it available() is false and the test skips.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace test_support {

class FullDisk {
 public:
  // Mounts the tmpfs on `dir` (an empty directory) and fills it.
  explicit FullDisk(std::string dir) : dir_(std::move(dir)) {
    if (std::getenv("TESTNS_INSIDE") == nullptr) return;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return;
    mounted_ = true;
    fill();
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // True once the file system is mounted and full.
  bool available() const { return mounted_ && full_; }
  const std::string& dir() const { return dir_; }

  // Frees the space again.
  void make_room() const { ::unlink(filler().c_str()); }

  // Fills what is free with the file "filler"; false when no write ended
  // in ENOSPC.
  bool fill() {
    full_ = false;
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string chunk(1024, 'f');
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n > 0) continue;
      full_ = n < 0 && errno == ENOSPC;
      break;
    }
    ::close(fd);
    return full_;
  }

 private:
  std::string filler() const { return dir_ + "/filler"; }

  std::string dir_;
  bool mounted_ = false;
  bool full_ = false;
};

}  // namespace test_support
