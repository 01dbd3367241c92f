// A private directory for the files of one fuzzing process: made under /tmp
// on first use and removed, with everything in it, when the process exits.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/system/files.h"

namespace fuzz_support {

inline const std::string& work_dir() {
  static const std::string* const dir = [] {
    char pattern[] = "/tmp/fuzz-work-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] { velmarch::remove_tree(work_dir()); });
    return new std::string(pattern);
  }();
  return *dir;
}

}  // namespace fuzz_support
