// The settings-file codec interface and the notes a decode leaves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/config/config.h"

namespace velmarch::config {

// One problem found while reading a settings file; `field` is empty for a
// problem of the whole file.
struct DecodeIssue {
  std::string field;
  std::string message;
};

struct DecodeReport {
  std::vector<DecodeIssue> issues;

  // True when the decode found anything to repair.
  bool healed() const { return !issues.empty(); }
};

class IConfigCodec {
 public:
  virtual ~IConfigCodec() = default;

  // The whole file text for `table`. May throw when a text cannot be
  // written in the file's format.
  virtual std::string encode(const Config& table) const = 0;

  // Unsets every field of `table`, then sets those `text` gives a usable
  // value; every other problem becomes a note and leaves its field unset.
  virtual DecodeReport decode(std::string_view text, Config& table) const = 0;
};

}  // namespace velmarch::config
