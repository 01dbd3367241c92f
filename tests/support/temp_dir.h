// A fresh directory for one test, under /tmp (a tmpfs inside the test
// launcher) or on the disk of the build tree, removed with everything in it
// when the object goes away, and small whole-file helpers.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

// Where tests put directories that must lie on a real disk (inode reuse and
// time stamps behave there as they do for the daemon's files): the build
// tree, which the launcher names in VM_BINARY_DIR, else the working directory.
inline std::string disk_parent() {
  const char* dir = std::getenv("VM_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/vm_test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + parent);
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of `path`; empty when it cannot be read. Copied by the
// stream buffer in blocks: a byte-wise iterator takes seconds for a program
// file in an unoptimised sanitizer build.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace test_support
