// The one place an error number becomes text.
#pragma once

#include <string.h>

#include <string>
#include <system_error>

namespace velmarch {

// The system's text for the error number `error`, as strerror(3) gives it;
// safe from any thread.
inline std::string errno_text(int error) { return std::system_category().message(error); }

// The same text as a static string, so safe in a signal handler; "unknown
// error" for a number the system has no text for.
inline const char* errno_description(int error) noexcept {
  const char* text = ::strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

}  // namespace velmarch
