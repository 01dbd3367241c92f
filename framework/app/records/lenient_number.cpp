#include "framework/app/records/lenient_number.h"

#include <limits>

namespace velmarch::detail {
namespace {

struct LeadingNumber {
  bool negative = false;
  bool overflow = false;  // the magnitude did not fit 64 bits
  std::uint64_t magnitude = 0;
};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

LeadingNumber scan(std::string_view text) {
  LeadingNumber n;
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    n.negative = text[i] == '-';
    ++i;
  }
  constexpr std::uint64_t K_MAX = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (n.magnitude > (K_MAX - digit) / 10) {
      n.overflow = true;
      n.magnitude = K_MAX;
    } else if (!n.overflow) {
      n.magnitude = n.magnitude * 10 + digit;
    }
  }
  return n;
}

}  // namespace

std::int64_t read_leading_int64(std::string_view text) noexcept {
  const LeadingNumber n = scan(text);
  constexpr auto K_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (n.negative) {
    if (n.magnitude > K_MAX) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(n.magnitude);
  }
  if (n.magnitude > K_MAX) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(n.magnitude);
}

std::uint64_t read_leading_uint64(std::string_view text) noexcept {
  const LeadingNumber n = scan(text);
  if (n.overflow) return std::numeric_limits<std::uint64_t>::max();
  return n.negative ? 0 - n.magnitude : n.magnitude;
}

}  // namespace velmarch::detail
