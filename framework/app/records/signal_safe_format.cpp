#include "framework/app/records/signal_safe_format.h"

#include <signal.h>
#include <unistd.h>

namespace velmarch::detail {
namespace {

void write_bytes(int fd, const char* data, std::size_t size) noexcept {
  if (size == 0) return;
  ssize_t ignored = ::write(fd, data, size);
  (void)ignored;
}

std::size_t length_of(const char* text) noexcept {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

}  // namespace

void write_literal_signal_safe(int fd, const char* text) noexcept {
  if (text != nullptr) write_bytes(fd, text, length_of(text));
}

void write_literal_no_spaces_signal_safe(int fd, const char* text) noexcept {
  if (text == nullptr) return;
  char buf[64];
  std::size_t n = 0;
  for (; n < sizeof(buf) && text[n] != '\0'; ++n) buf[n] = text[n] == ' ' ? '_' : text[n];
  write_bytes(fd, buf, n);
}

void write_sanitized_signal_safe(int fd, const char* text, std::size_t size) noexcept {
  if (text == nullptr) return;
  char buf[256];
  while (size > 0) {
    const std::size_t chunk = size < sizeof(buf) ? size : sizeof(buf);
    for (std::size_t i = 0; i < chunk; ++i) {
      const auto u = static_cast<unsigned char>(text[i]);
      buf[i] = (u < 0x20 || u == 0x7F) ? ' ' : text[i];
    }
    write_bytes(fd, buf, chunk);
    text += chunk;
    size -= chunk;
  }
}

std::size_t bounded_length(const char* text, std::size_t width) noexcept {
  std::size_t n = 0;
  while (n < width && text[n] != '\0') ++n;
  return n;
}

std::size_t format_unsigned_signal_safe(std::uint64_t value, char* out) noexcept {
  char reversed[K_UNSIGNED_DIGITS_MAX];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

std::size_t format_hex_signal_safe(std::uint64_t value, char* out) noexcept {
  static const char K_DIGITS[] = "0123456789abcdef";
  char reversed[K_HEX_DIGITS_MAX];
  std::size_t n = 0;
  do {
    reversed[n++] = K_DIGITS[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

void write_unsigned_signal_safe(int fd, std::uint64_t value) noexcept {
  char buf[K_UNSIGNED_DIGITS_MAX];
  write_bytes(fd, buf, format_unsigned_signal_safe(value, buf));
}

void write_hex_signal_safe(int fd, std::uint64_t value) noexcept {
  char buf[K_HEX_DIGITS_MAX];
  write_bytes(fd, buf, format_hex_signal_safe(value, buf));
}

std::uint64_t parse_unsigned_signal_safe(const char* text) noexcept {
  std::uint64_t value = 0;
  if (text == nullptr) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<std::uint64_t>(*text - '0');
  return value;
}

const char* crash_signal_name_signal_safe(int signum) noexcept {
  switch (signum) {
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    default: return "unknown signal";
  }
}

const char* log_level_name_signal_safe(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::TRACE: return "TRACE";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
  }
  return "UNKNOWN";
}

const char* bus_message_type_name_signal_safe(proto::bus::MessageType type) noexcept {
  using proto::bus::MessageType;
  switch (type) {
    case MessageType::SUBSCRIBE_REQUEST: return "SUBSCRIBE_REQUEST";
    case MessageType::SUBSCRIBE_RESPONSE: return "SUBSCRIBE_RESPONSE";
    case MessageType::UNSUBSCRIBE_REQUEST: return "UNSUBSCRIBE_REQUEST";
    case MessageType::DISCOVERY_REQUEST: return "DISCOVERY_REQUEST";
    case MessageType::DISCOVERY_RESPONSE: return "DISCOVERY_RESPONSE";
    case MessageType::EVENT: return "EVENT";
    case MessageType::REQUEST: return "REQUEST";
    case MessageType::RESPONSE: return "RESPONSE";
  }
  return "UNKNOWN";
}

}  // namespace velmarch::detail
