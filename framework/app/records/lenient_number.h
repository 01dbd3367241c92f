// Decimal readers that never fail, for numbers in record lines and envelope
// fields written by other processes.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmarch::detail {

// Skips leading white space, takes an optional '+' or '-' and the decimal
// digits that follow, up to the first other character. No digits gives 0; a
// value beyond the signed 64-bit range is held at the nearest limit.
std::int64_t read_leading_int64(std::string_view text) noexcept;

// The same reading into an unsigned 64-bit value: a magnitude beyond the
// range is held at the largest value, and a '-' sign wraps the result around
// ("-1" reads as the largest value), as strtoull does.
std::uint64_t read_leading_uint64(std::string_view text) noexcept;

}  // namespace velmarch::detail
