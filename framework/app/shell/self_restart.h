// Re-executing the running program (reboot, crash restart) and the crash-loop
// count that limits crash restarts to 5 within 60 s. The count and the start
// of its window travel to the new image in two environment variables. All of
// it runs inside a fatal-signal handler too: nothing here allocates or locks.
#pragma once

#include <cstdint>
#include <string>

namespace velmarch::detail {

inline constexpr std::uint64_t K_MAX_CRASH_RESTARTS = 5;
inline constexpr std::int64_t K_CRASH_RESTART_WINDOW_SECONDS = 60;

struct CrashLoopDecision {
  bool allowed = false;
  std::uint64_t count = 0;         // crashes in the window, this one included
  std::uint64_t window_start = 0;  // seconds since the epoch
};

// The counting rule: the counters are read only when both texts are given
// (leading digits, none read as 0); a window older than 60 s starts anew at
// `now`; the crash adds one; at most 5 are allowed.
CrashLoopDecision count_crash(const char* count_text, const char* window_text, std::int64_t now) noexcept;

// The two crash-loop variables and the environment of the next image.
class CrashRestartEnvironment {
 public:
  static constexpr std::size_t K_MAX_NAME = 96;
  static constexpr std::size_t K_MAX_ENTRIES = 4096;

  // Stores the variable names (cut to K_MAX_NAME - 1 bytes); before any
  // signal handler may run.
  static void set_names(const std::string& count_name, const std::string& window_name);
  static const char* count_name() noexcept;
  static const char* window_name() noexcept;

  // Counts this crash from the current variables and prepares the next
  // image's environment: this one's, with both variables set to the new
  // values. Async-signal-safe.
  static CrashLoopDecision decide() noexcept;

  // The environment prepared by decide() (null-ended).
  static char* const* prepared_environment() noexcept;
};

// The executable to run again: the captured path, else argv[0].
const char* self_executable_path(char** argv) noexcept;

// Replaces the process image with the same program and arguments: every
// descriptor above standard error is marked close-on-exec (so none passes to
// the new image, while a failed exec leaves them usable), the crash signals
// are unblocked, then execve with `envp`, or this environment when null.
// Returns only on failure, with the exec's errno. Async-signal-safe.
int exec_self(char** argv, char* const* envp) noexcept;

}  // namespace velmarch::detail
