#include "framework/app/shell/shell_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/app/shell/child_process.h"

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
  ShellResult result;
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"sh", "-c", command};
  launch.env = environment_without({});

  int pipe_fds[2] = {-1, -1};
  if (capture_output) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    launch.stdout_fd = pipe_fds[1];
  }
  pid_t pid = spawn_child(launch);
  if (capture_output) ::close(pipe_fds[1]);
  if (pid < 0) {
    if (capture_output) ::close(pipe_fds[0]);
    return result;
  }
  if (capture_output) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  result.status = wait_child(pid);
  return result;
}

}  // namespace velmarch
