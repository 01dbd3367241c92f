// Helpers shared by the record tests: a private scratch directory and whole
// file reads and writes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velmarch::testing {

class ScratchDir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  test_support::TempDir scratch_;
  const std::string dir_ = scratch_.path();
};

inline std::string read_text(const std::string& path) { return test_support::read_file(path); }

inline void write_text(const std::string& path, const std::string& text) { test_support::write_file(path, text); }

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace velmarch::testing
