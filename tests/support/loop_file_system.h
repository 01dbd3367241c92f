// A file system of a given type on a loop-mounted image file, for tests of
// what reaches the disk: the image can be copied while it is mounted, which
// is what a power cut at that moment would leave on the device, and the copy
// mounted in its place. Needs root and loop devices (the test launcher's
// private mount namespace has both); open() tells why not when it cannot.
#pragma once

#include <string>

#include "framework/system/shell_command.h"

namespace test_support {

class LoopFileSystem {
 public:
  // The file systems a test runs on, each where its mkfs is installed.
  static constexpr const char* K_TYPES[] = {"ext4", "xfs", "btrfs"};

  // Makes a `type` (mkfs.<type>) file system in `image` (a sparse file of
  // `size`, as truncate takes it; btrfs takes no less than some 120 MB)
  // and mounts it on `dir`. Empty when it worked; otherwise why it did not.
  std::string open(const std::string& type, const std::string& image, const std::string& dir,
                   const std::string& size = "320M") {
    type_ = type;
    image_ = image;
    current_ = image;
    dir_ = dir;
    if (!velmarch::run_shell("command -v mkfs." + word(type) + " >/dev/null").ok()) {
      return "mkfs." + type + " is not installed";
    }
    const velmarch::ShellResult made =
        velmarch::run_shell("truncate -s " + size + " " + word(image) + " && mkfs." + type + " -q " +
                                (type == "ext4" ? "-F " : "-f ") + word(image) + " 2>&1 && mkdir -p " + word(dir),
                            true);
    if (!made.ok()) return "mkfs." + type + " failed: " + made.output;
    return mount(image);
  }

  // Copies the image as the device holds it now, and mounts the copy on the
  // directory in place of the image; a later cut copies that copy. Nothing
  // may hold a file of the directory open. Empty when it worked.
  std::string cut_power() {
    const std::string copy = image_ + ".cut" + std::to_string(++cuts_);
    const velmarch::ShellResult copied = velmarch::run_shell(
        "cp --sparse=always " + word(current_) + " " + word(copy) + " && umount " + word(dir_) + " 2>&1", true);
    mounted_ = !copied.ok();
    if (!copied.ok()) return "copying the image failed: " + copied.output;
    current_ = copy;
    return mount(copy);
  }

  ~LoopFileSystem() {
    if (mounted_) velmarch::run_shell("umount -l " + word(dir_));
  }

 private:
  static std::string word(const std::string& s) { return velmarch::shell_word(s); }

  std::string mount(const std::string& image) {
    // A copy of an xfs shares its original's UUID, which xfs refuses twice.
    const std::string options = type_ == "xfs" ? "loop,nouuid" : "loop";
    const velmarch::ShellResult mounted =
        velmarch::run_shell("mount -o " + options + " " + word(image) + " " + word(dir_) + " 2>&1", true);
    mounted_ = mounted.ok();
    return mounted.ok() ? std::string() : "mount -o loop failed: " + mounted.output;
  }

  std::string type_;
  std::string image_;
  std::string current_;  // the image mounted
  std::string dir_;
  int cuts_ = 0;
  bool mounted_ = false;
};

}  // namespace test_support
