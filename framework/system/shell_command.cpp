#include "framework/system/shell_command.h"

#include <utility>

#include "framework/system/process.h"

namespace velmarch {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string shell_word(std::string_view text) { return "'" + shell_quote(text) + "'"; }

ShellResult run_shell(const std::string& command, bool capture_output) {
  RunOptions options;
  options.capture_output = capture_output;
  RunResult ran = run(shell_launch(command), options);
  return ShellResult{ran.status(), std::move(ran.output)};
}

}  // namespace velmarch
