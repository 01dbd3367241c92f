// A Status as the text it tells, for a test that compares it with what is
// expected: nothing when it is ok.
#pragma once

#include <optional>
#include <string>

#include "framework/system/status.h"

namespace test_support {

inline std::optional<std::string> failure_text(const velmarch::Status& status) {
  if (status.ok()) return std::nullopt;
  return status.text();
}

}  // namespace test_support
