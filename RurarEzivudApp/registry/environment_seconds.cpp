#include "RurarEzivudApp/registry/environment_seconds.h"

#include <cerrno>
#include <cstdlib>

namespace rurarezivud {

int seconds_from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 1 || seconds > 86400) return fallback;
  return static_cast<int>(seconds);
}

}  // namespace rurarezivud
