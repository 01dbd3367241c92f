// The one way this system runs a shell command: /bin/sh -c in a clean child
// (see process.h), waited for by its own pid. Every value placed in a
// command goes in as shell_word(value), so no value can change what the
// command does.
#pragma once

#include <string>
#include <string_view>

namespace velmarch {

// The text with every single quote written as '\'' (quote, backslash, quote,
// quote); meant to stand between single quotes.
std::string shell_quote(std::string_view text);

// "'" + shell_quote(text) + "'": the text as exactly one shell word.
std::string shell_word(std::string_view text);

struct ShellResult {
  // Exit status of the shell; 128 + N when signal N ended it; -1 when no
  // shell could be started or waited for.
  int status = -1;
  // The command's standard output; filled only when it was captured.
  std::string output;

  bool ok() const { return status == 0; }
};

// Runs `command` through /bin/sh -c with this process's environment and
// standard streams and waits for it. With capture_output the command's
// standard output is read through a pipe into the result instead.
ShellResult run_shell(const std::string& command, bool capture_output = false);

}  // namespace velmarch
