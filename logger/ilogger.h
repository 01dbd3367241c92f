// The logging interface every component receives. log() turns its arguments
// into one message on the calling thread, offers every call to on_log_call()
// and hands calls at or above the minimum level, with a time stamp, to
// log_impl().
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "logger/log_level.h"
#include "platform/monotonic_clock.h"
#include "logger/time_stamp.h"

class ILogger {
 public:
  // The minimum level starts at INFO. `clock` stamps the lines with its wall
  // time; it is not owned and must outlive the logger.
  ILogger(std::string label, const velmarch::MonotonicClock& clock);
  virtual ~ILogger() = default;

  ILogger(const ILogger&) = delete;
  ILogger& operator=(const ILogger&) = delete;

  // Calls below `level` no longer reach log_impl(). Any byte value is taken.
  void set_level(LogLevel level);
  LogLevel get_level() const;

  std::string get_label() const;
  const velmarch::MonotonicClock& clock() const;

  // Concatenates to_string() of every argument, without separators, into the
  // message; safe to call from any thread.
  template <typename... Args>
  void log(LogLevel level, Args&&... args) noexcept;

  // Text form of one log() argument: character arrays and C strings up to
  // their NUL (a null pointer gives ""), std::string whole (rvalues moved),
  // integers in decimal, anything else through its stream operator.
  template <typename T>
  static std::string to_string(T&& value) noexcept;

  // The stream the implementation writes to or offers.
  virtual std::ostream& get_stream() = 0;

 protected:
  // One call that passed the level test; both texts are handed over.
  virtual void log_impl(LogLevel level, std::string time_stamp, std::string message) = 0;

  // Every call of log(), whatever its level, before the level test. Runs on
  // the calling thread and must not throw.
  virtual void on_log_call(LogLevel level, const std::string& message);

  // The label without a copy; it never changes.
  const std::string& label() const { return label_; }

 private:
  const std::string label_;
  std::atomic<std::uint8_t> min_level_;
  const velmarch::MonotonicClock& clock_;
};

template <typename T>
std::string ILogger::to_string(T&& value) noexcept {
  using Bare = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<Bare> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<Bare>>, char>) {
    return std::string(value, ::strnlen(value, std::extent_v<Bare>));
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    return value != nullptr ? std::string(value) : std::string();
  } else if constexpr (std::is_same_v<Bare, std::string>) {
    return std::string(std::forward<T>(value));
  } else if constexpr (std::is_integral_v<Bare> && !std::is_same_v<Bare, bool> &&
                       !std::is_same_v<Bare, char> && !std::is_same_v<Bare, signed char> &&
                       !std::is_same_v<Bare, unsigned char> && !std::is_same_v<Bare, wchar_t> &&
                       !std::is_same_v<Bare, char8_t> && !std::is_same_v<Bare, char16_t> &&
                       !std::is_same_v<Bare, char32_t>) {
    // Same digits as the classic-locale stream insertion, without a stream.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, result.ptr);
  } else {
    std::ostringstream out;
    out << value;
    return std::move(out).str();
  }
}

template <typename... Args>
void ILogger::log(LogLevel level, Args&&... args) noexcept {
  std::string message;
  if constexpr (sizeof...(Args) == 1) {
    message = to_string(std::forward<Args>(args)...);
  } else {
    (message.append(to_string(std::forward<Args>(args))), ...);
  }
  on_log_call(level, message);
  if (static_cast<std::uint8_t>(level) < min_level_.load(std::memory_order_relaxed)) return;
  log_impl(level, time_stamp(clock_), std::move(message));
}
