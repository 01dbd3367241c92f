// Starting a program in a child process from a daemon that runs many threads.
// Everything the child needs is prepared before the fork, so that between
// fork and exec the child makes only async-signal-safe calls.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarch {

// Exit status of a child whose change of directory or exec failed.
inline constexpr int K_CHILD_FAILURE_STATUS = 127;

struct ChildLaunch {
  std::string program;            // executed as given; PATH is not searched
  std::vector<std::string> args;  // the whole argument list, argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  std::string working_dir;        // empty keeps the parent's
  // Each descriptor >= 0 becomes that standard stream of the child.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;  // the child leads a session and process group of its own
  // When >= 3: a failed change of directory or exec writes its errno (one
  // int) here before the child exits; a successful exec closes it unwritten.
  int error_report_fd = -1;
};

// The file `name` runs as when searched on PATH the way the shell does (a
// name holding a slash is taken as it is): a regular file this process may
// execute. Nothing when there is none.
std::optional<std::string> find_program(const std::string& name);

// This process's environment without the variables named in `drop`.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> drop);

// Forks a child that restores the default disposition of every signal and an
// empty signal mask, keeps only descriptors 0 to 2 (after placing the given
// standard streams), changes into working_dir and executes the program; a
// failure there ends the child with K_CHILD_FAILURE_STATUS. Returns the child's pid, or -errno when
// no process could be created.
pid_t spawn_child(const ChildLaunch& launch);

// Between fork and exec, async-signal-safe: restores the default disposition
// of every signal and installs `mask` (prepared before the fork).
void restore_default_signals(const sigset_t& mask);
// Between fork and exec, async-signal-safe: closes every descriptor from
// `first` up.
void close_descriptors_from(int first);

// Waits for `pid` (retrying on EINTR) and returns its exit status, 128 + the
// signal number when a signal ended it, or -1 when it cannot be waited for.
int wait_child(pid_t pid);

// Decodes a waitpid status the way wait_child reports it.
int decode_wait_status(int status);

// Collects `pid` without blocking. True when it has ended (or is no child of
// this process, so there is nothing left to wait for).
bool child_exited(pid_t pid);

// Sends SIGTERM, checks every `poll` for the exit until `grace` has passed,
// then sends SIGKILL and waits for it without a limit.
void terminate_child(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds poll);

}  // namespace velmarch
