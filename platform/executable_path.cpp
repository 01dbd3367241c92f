#include "platform/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

constexpr std::size_t K_PATH_CAPACITY = 4096;
constexpr char K_DELETED_SUFFIX[] = " (deleted)";

char g_executable_path[K_PATH_CAPACITY];

// Forces the capture during static initialisation, on the one thread that
// exists before main.
const char* const g_captured_at_start = executable_path();

}  // namespace

const char* executable_path() noexcept {
  // After the first call this is one load of the guard byte: no lock, no
  // allocation, so it stays usable inside a signal handler.
  static const bool captured = [] {
    detail::read_executable_link("/proc/self/exe", g_executable_path, sizeof(g_executable_path));
    return true;
  }();
  (void)captured;
  (void)g_captured_at_start;
  return g_executable_path;
}

namespace detail {

std::size_t read_executable_link(const char* link, char* out, std::size_t size) noexcept {
  if (size == 0) return 0;
  out[0] = '\0';
  const ssize_t n = ::readlink(link, out, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return 0;
  }
  std::size_t len = static_cast<std::size_t>(n);
  out[len] = '\0';
  // A file whose real name ends in the suffix still exists under that name.
  const std::size_t suffix_len = sizeof(K_DELETED_SUFFIX) - 1;
  struct stat st;
  if (len > suffix_len && std::memcmp(out + len - suffix_len, K_DELETED_SUFFIX, suffix_len) == 0 &&
      ::lstat(out, &st) != 0) {
    len -= suffix_len;
    out[len] = '\0';
  }
  return len;
}

}  // namespace detail
}  // namespace platform
