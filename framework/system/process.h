// Child processes of a daemon that runs many threads: starting one with an
// argument vector or through the shell, in a session of its own or not;
// running one to its end under a deadline and an output cap; ending one
// together with its process group. Everything a child needs is prepared
// before the fork, so that between fork and exec the child makes only
// async-signal-safe calls.
//
// A child that leads a process group (new_session) is never collected before
// its group is signalled for the last time: until it is, its pid and the id
// of its group stay its own, so no signal can reach an unrelated process
// that took the number over.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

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
  // With new_session: the child's standard input, a terminal, becomes the
  // controlling terminal of its session; a failure ends the child.
  bool controlling_terminal = false;
  // When not 0, the child gets this signal when the thread that started it
  // ends, and so whenever this process ends, however. Only for a child that
  // the starting thread waits for: a detached thread's child would die with
  // the thread.
  int parent_death_signal = 0;
  // When >= 3: a failed change of directory or exec writes its errno (one
  // int) here before the child exits; a successful exec closes it unwritten.
  int error_report_fd = -1;
};

// Whether spawn_child's child shares this process's memory until its exec.
// The sanitizers' runtimes follow each thread's memory and cannot tell such
// a child from the thread that made it, so their builds fork a copy.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool K_SPAWN_SHARES_MEMORY = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool K_SPAWN_SHARES_MEMORY = false;
#else
inline constexpr bool K_SPAWN_SHARES_MEMORY = true;
#endif
#else
inline constexpr bool K_SPAWN_SHARES_MEMORY = true;
#endif

// "/bin/sh -c <command>" with this process's environment.
ChildLaunch shell_launch(const std::string& command);

// A shell command that runs `command`, a simple command, in the background
// with the standard input kept, waits for it and exits with its status, and
// on SIGTERM kills its own process group: at once, or with `grace` by
// SIGTERM to the group first and SIGKILL once `command` has ended or the
// grace has passed. Run as a child that leads a group and gets SIGTERM as its
// parent-death signal, it ends what `command` started in turn when the
// parent ends. What moved itself into another group or session is beyond it.
std::string group_guard_command(const std::string& command,
                                std::optional<std::chrono::seconds> grace = std::nullopt);

// The file `name` runs as when searched on PATH the way the shell does (a
// name holding a slash is taken as it is): a regular file this process may
// execute. Nothing when there is none.
std::optional<std::string> find_program(const std::string& name);

// This process's environment without the variables named in `drop`.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> drop);

// Starts a child that restores the default disposition of every signal and
// an empty signal mask, keeps only descriptors 0 to 2 (after placing the
// given standard streams), changes into working_dir and executes the
// program; a failure there ends the child with K_CHILD_FAILURE_STATUS. The
// child shares this process's memory until then, as with vfork, so a start
// costs the same however large the process is; it returns once the child
// has executed its program or has ended (without K_SPAWN_SHARES_MEMORY it is a
// forked copy, and may not have yet). Returns the child's pid, or -errno
// when no process could be created.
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

// Whether the child `pid` has ended, without collecting it (a pid that is no
// child of this process counts as ended).
bool child_ended(pid_t pid);

// Sends `sig` to every process of the group `group`; true when the group
// exists (signal 0 only asks that), also when a member may not be signalled.
bool signal_group(pid_t group, int sig);

// Ends the child `pid`: `first` to it or, with `whole_group`, to the group
// it leads (to the child alone while it has not formed the group yet); up to
// `grace` for the child to end; then SIGKILL to the child when it has not,
// and with `whole_group` to what is left of its group in any case. Collects
// the child and returns its status as wait_child does.
int end_child(pid_t pid, int first, std::chrono::milliseconds grace, bool whole_group);

class ChildGroups;

struct RunOptions {
  // Which of the child's standard output and error go, through one pipe,
  // into the result's output; a stream not captured is as the launch says.
  bool capture_output = false;
  bool capture_error = false;
  // Bytes of output kept; what comes beyond is read and dropped (truncated),
  // or with kill_at_cap the child is killed at once. With keep_last the
  // last output_cap bytes are kept instead of the first.
  std::size_t output_cap = SIZE_MAX;
  bool kill_at_cap = false;
  bool keep_last = false;
  // When >= 0, all of the captured output is also written here as it comes
  // (write errors are ignored).
  int copy_fd = -1;
  // When set, the child is killed once it has run this long (timed_out).
  std::optional<std::chrono::milliseconds> time_limit;
  // Output is read until it closes; with end_with_child also only until the
  // child has ended and nothing is waiting in the pipe, so that what the
  // child left running cannot hold the run.
  bool end_with_child = false;
  // Once the child has ended, what is left of its process group is killed.
  bool kill_group_at_end = false;
  // A socket: when its peer hangs up or shuts down its sending side while
  // the output is read, the child is killed (hung_up).
  int hangup_fd = -1;
  // The set the child is entered into while it runs.
  ChildGroups* groups = nullptr;
  // The signal the child gets when the calling thread ends (see run()); a
  // child that ends its process group on it can take the group along.
  int parent_death_signal = SIGKILL;
};

struct RunResult {
  enum class Failure {
    kNone,
    kPipe,  // no pipe could be made: nothing ran
    kFork,  // no process could be created: nothing ran
    kExec,  // the child's change of directory or exec failed (status 127)
  };
  Failure failure = Failure::kNone;
  int error = 0;  // the errno of the failure
  int exit_status = -1;  // the child's exit status; -1 when a signal ended it or nothing ran
  int signal = 0;        // the signal that ended the child
  std::string output;
  bool truncated = false;  // output beyond the cap came and was dropped
  bool timed_out = false;
  bool hung_up = false;

  // As wait_child reports it: the exit status, 128 + the signal, or -1.
  int status() const { return signal != 0 ? 128 + signal : exit_status; }
};

// Starts `launch` and waits for it to end as `options` say; a child killed
// here gets SIGKILL, and with new_session its whole group does. The child
// always gets an error report descriptor of run's own, and ends with the
// calling thread (parent_death_signal from the options), so that it never
// outlives this process.
RunResult run(const ChildLaunch& launch, const RunOptions& options = {});

// Children run by run() that another thread may end at once. A child is
// entered as it starts and leaves once it has ended, before it is collected.
class ChildGroups {
 public:
  // SIGKILL to the child and to the process group of every child entered now.
  void kill_running();
  // kill_running(), and from now on no child starts: run() reports
  // Failure::kFork with ECANCELED and nothing runs.
  void abort_all();
  // As abort_all(), but SIGTERM first to the group of every child entered
  // now, and SIGKILL only to those that have not ended after `grace`.
  // Returns once every child has left or been killed.
  void abort_all(std::chrono::milliseconds grace);
  bool aborted() const;

 private:
  friend RunResult run(const ChildLaunch& launch, const RunOptions& options);
  // spawn_child under the lock, entering the child; -ECANCELED once aborted.
  pid_t start(const ChildLaunch& launch);
  void leave(pid_t pid);
  // Kills every child entered now; with `abort` marks the set aborted.
  void end(bool abort);

  mutable platform::Mutex mutex_;
  platform::CondVar left_;  // a child has left
  std::set<pid_t> running_ GUARDED_BY(mutex_);
  bool aborted_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmarch
