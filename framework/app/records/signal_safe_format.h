// Text and number writers for the fatal-signal path: no allocation, no lock,
// no locale, no standard I/O; output goes straight to a descriptor with
// write(), whose result is ignored (a failed write is not repeated).
#pragma once

#include <cstddef>
#include <cstdint>

#include "logger/log_level.h"
#include "proto/bus/message_type.h"

namespace velmarch::detail {

// Room a caller's stack buffer needs for the two formatters.
constexpr std::size_t K_UNSIGNED_DIGITS_MAX = 20;
constexpr std::size_t K_HEX_DIGITS_MAX = 16;

// One write() of `text` up to its NUL.
void write_literal_signal_safe(int fd, const char* text) noexcept;

// At most the first 64 characters of `text`, each blank written as '_', in
// one write().
void write_literal_no_spaces_signal_safe(int fd, const char* text) noexcept;

// Exactly `size` bytes of `text` with every control byte (NUL included)
// written as a blank, so that the text cannot start a record line of its own.
void write_sanitized_signal_safe(int fd, const char* text, std::size_t size) noexcept;

// The length of `text` up to its first NUL, never more than `width`: the text
// of a fixed-width field that may lack its terminator.
std::size_t bounded_length(const char* text, std::size_t width) noexcept;

// Decimal digits of `value` into `out` (room for K_UNSIGNED_DIGITS_MAX), most
// significant first, at least one; returns the count.
std::size_t format_unsigned_signal_safe(std::uint64_t value, char* out) noexcept;

// Lowercase hexadecimal digits of `value` into `out` (room for
// K_HEX_DIGITS_MAX), no prefix, at least one; returns the count.
std::size_t format_hex_signal_safe(std::uint64_t value, char* out) noexcept;

// One write() of the decimal, resp. hexadecimal, digits of `value`.
void write_unsigned_signal_safe(int fd, std::uint64_t value) noexcept;
void write_hex_signal_safe(int fd, std::uint64_t value) noexcept;

// The leading decimal digits of `text` (no sign, no blanks, wrapping on
// overflow); 0 when it does not begin with a digit or is null.
std::uint64_t parse_unsigned_signal_safe(const char* text) noexcept;

// "SIGILL", "SIGABRT", "SIGFPE", "SIGBUS", "SIGSEGV" by this platform's signal
// numbers; "unknown signal" for any other number.
const char* crash_signal_name_signal_safe(int signum) noexcept;

// "TRACE", "INFO", "WARNING", "ERROR"; "UNKNOWN" for any other value.
const char* log_level_name_signal_safe(LogLevel level) noexcept;

// The bus message type names ("SUBSCRIBE_REQUEST" for 0x10 ... "RESPONSE" for
// 0x41); "UNKNOWN" for any other value.
const char* bus_message_type_name_signal_safe(proto::bus::MessageType type) noexcept;

}  // namespace velmarch::detail
