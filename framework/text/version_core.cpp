#include "framework/text/version_core.h"

#include <cctype>
#include <limits>

namespace velmarch {
namespace {

constexpr long long K_MAGNITUDE_LIMIT = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;

bool is_digit(std::string_view text, std::size_t pos) {
  return pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]));
}

// The digits at `pos`, their value held at K_MAGNITUDE_LIMIT; `pos` moved
// past them.
long long read_magnitude(std::string_view text, std::size_t& pos) {
  long long value = 0;
  for (; is_digit(text, pos); ++pos) {
    if (value < K_MAGNITUDE_LIMIT) value = value * 10 + (text[pos] - '0');
  }
  return value;
}

std::int32_t held(long long value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

bool scan_decimal(std::string_view text, std::size_t& pos, std::int32_t& out) {
  std::size_t i = pos;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (!is_digit(text, i)) return false;
  const long long magnitude = read_magnitude(text, i);
  out = held(negative ? -magnitude : magnitude);
  pos = i;
  return true;
}

VersionCore read_version_core(std::string_view text, VersionReading reading) {
  VersionCore core;
  std::int32_t* const places[] = {&core.major, &core.minor, &core.patch};
  std::size_t pos = 0;
  for (std::size_t place = 0; place < 3; ++place) {
    if (reading == VersionReading::kDigits) {
      if (is_digit(text, pos)) {
        *places[place] = held(read_magnitude(text, pos));
        ++core.numbers;
      }
      if (pos < text.size() && text[pos] == '.') ++pos;
      continue;
    }
    if (place > 0) {
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
    }
    if (!scan_decimal(text, pos, *places[place])) break;
    ++core.numbers;
  }
  core.end = pos;
  return core;
}

}  // namespace velmarch
