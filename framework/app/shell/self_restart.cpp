#include "framework/app/shell/self_restart.h"

#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>

#include "framework/app/records/signal_safe_format.h"
#include "platform/executable_path.h"
#include "platform/monotonic_clock.h"

extern char** environ;

namespace velmarch::detail {

namespace {

constexpr std::size_t K_VALUE_ROOM = K_UNSIGNED_DIGITS_MAX + 1;

char g_count_name[CrashRestartEnvironment::K_MAX_NAME];
char g_window_name[CrashRestartEnvironment::K_MAX_NAME];
char g_count_entry[CrashRestartEnvironment::K_MAX_NAME + K_VALUE_ROOM + 1];
char g_window_entry[CrashRestartEnvironment::K_MAX_NAME + K_VALUE_ROOM + 1];
char* g_environment[CrashRestartEnvironment::K_MAX_ENTRIES + 3];

void copy_name(char* out, const std::string& name) {
  const std::size_t n = std::min(name.size(), CrashRestartEnvironment::K_MAX_NAME - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

// True when `entry` is "<name>=...".
bool names_variable(const char* entry, const char* name) noexcept {
  const std::size_t n = std::strlen(name);
  return n > 0 && std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// "<name>=<value>" into `out`.
void format_entry(char* out, const char* name, std::uint64_t value) noexcept {
  const std::size_t n = std::strlen(name);
  std::memcpy(out, name, n);
  out[n] = '=';
  const std::size_t digits = format_unsigned_signal_safe(value, out + n + 1);
  out[n + 1 + digits] = '\0';
}

// Marks every descriptor above standard error close-on-exec.
void close_descriptors_on_exec() noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

CrashLoopDecision count_crash(const char* count_text, const char* window_text, std::int64_t now) noexcept {
  CrashLoopDecision decision;
  decision.window_start = static_cast<std::uint64_t>(now);
  if (count_text != nullptr && window_text != nullptr) {
    decision.count = parse_unsigned_signal_safe(count_text);
    decision.window_start = parse_unsigned_signal_safe(window_text);
  }
  if (now - static_cast<std::int64_t>(decision.window_start) > K_CRASH_RESTART_WINDOW_SECONDS) {
    decision.count = 0;
    decision.window_start = static_cast<std::uint64_t>(now);
  }
  ++decision.count;
  decision.allowed = decision.count <= K_MAX_CRASH_RESTARTS;
  return decision;
}

void CrashRestartEnvironment::set_names(const std::string& count_name, const std::string& window_name) {
  copy_name(g_count_name, count_name);
  copy_name(g_window_name, window_name);
}

const char* CrashRestartEnvironment::count_name() noexcept { return g_count_name; }
const char* CrashRestartEnvironment::window_name() noexcept { return g_window_name; }

CrashLoopDecision CrashRestartEnvironment::decide() noexcept {
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(MonotonicClock::process().wall_now().time_since_epoch()).count();
  const CrashLoopDecision decision = count_crash(::getenv(g_count_name), ::getenv(g_window_name), now);
  format_entry(g_count_entry, g_count_name, decision.count);
  format_entry(g_window_entry, g_window_name, decision.window_start);
  std::size_t n = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr && n < K_MAX_ENTRIES; ++entry) {
    if (names_variable(*entry, g_count_name) || names_variable(*entry, g_window_name)) continue;
    g_environment[n++] = *entry;
  }
  g_environment[n++] = g_count_entry;
  g_environment[n++] = g_window_entry;
  g_environment[n] = nullptr;
  return decision;
}

char* const* CrashRestartEnvironment::prepared_environment() noexcept { return g_environment; }

const char* self_executable_path(char** argv) noexcept {
  const char* path = platform::executable_path();
  if (path[0] == '\0' && argv != nullptr && argv[0] != nullptr) path = argv[0];
  return path;
}

int exec_self(char** argv, char* const* envp) noexcept {
  close_descriptors_on_exec();
  sigset_t crash_signals;
  ::sigemptyset(&crash_signals);
  for (const int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGILL, SIGBUS}) ::sigaddset(&crash_signals, sig);
  ::sigprocmask(SIG_UNBLOCK, &crash_signals, nullptr);
  ::execve(self_executable_path(argv), argv, envp != nullptr ? envp : environ);
  return errno;
}

}  // namespace velmarch::detail
