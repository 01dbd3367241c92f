#include "framework/app/shell/app_shell.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

#include "framework/system/errno_text.h"

namespace velmarch::app_shell_detail {

namespace {

constexpr const char* K_EXEC_FAILURE_PREFIX = "--instance-policy reboot: execv(";
constexpr const char* K_EXEC_FAILURE_MIDDLE = ") failed: ";
constexpr const char* K_EXEC_FAILURE_SUFFIX = " - staying exited instead of restarting";

}  // namespace

std::string make_env_var_name(const std::string& shell_name, const std::string& suffix) {
  std::string name;
  for (const char c : shell_name) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name + suffix;
}

void fail_assertion(const char* text) noexcept {
  detail::write_literal_signal_safe(STDERR_FILENO, "Assertion failed: ");
  detail::write_literal_signal_safe(STDERR_FILENO, text);
  detail::write_literal_signal_safe(STDERR_FILENO, "\n");
  std::abort();
}

void write_exec_failure_signal_safe(const char* path, int error) noexcept {
  for (const char* piece : {K_EXEC_FAILURE_PREFIX, path, K_EXEC_FAILURE_MIDDLE, errno_description(error), K_EXEC_FAILURE_SUFFIX,
                            "\n"}) {
    detail::write_literal_signal_safe(STDERR_FILENO, piece);
  }
}

std::string exec_failure_message(const char* path, int error) {
  return std::string(K_EXEC_FAILURE_PREFIX) + path + K_EXEC_FAILURE_MIDDLE + errno_description(error) + K_EXEC_FAILURE_SUFFIX;
}

}  // namespace velmarch::app_shell_detail
