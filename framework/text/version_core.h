// The numbers "major.minor.patch" at the start of a version text, in the two
// readings the system gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmarch {

enum class VersionReading {
  // Decimal digits only. A place without digits reads 0, and one "." after
  // each place is stepped over: "1..3" is 1.0.3, " 1.2.3" and "v1.2.3" 0.0.0.
  kDigits,
  // As the scan format "%d.%d.%d": blanks and a sign before each number, a
  // "." between them; reading stops at the first mismatch and keeps the
  // numbers read before it: "1..3" is 1.0.0, " -1.2.3" is -1.2.3.
  kScanFormat,
};

struct VersionCore {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  // How many of the three places held a number.
  int numbers = 0;
  // Where reading stopped; just after the patch's digits when a kScanFormat
  // reading read all three.
  std::size_t end = 0;
};

// The core of `text` as `reading` reads it, each number held within the
// range of a signed 32-bit integer.
VersionCore read_version_core(std::string_view text, VersionReading reading);

// The decimal integer at `pos` as "%d" reads it (blanks and a sign accepted
// before the digits), held within the range of a signed 32-bit integer, and
// `pos` moved past its digits; false, both left alone, without digits.
bool scan_decimal(std::string_view text, std::size_t& pos, std::int32_t& out);

}  // namespace velmarch
