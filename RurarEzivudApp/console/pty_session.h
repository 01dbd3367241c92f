// One /bin/sh on a pseudo-terminal of its own: the browser terminal's and
// the tunnel's terminal streams' shell. The shell leads a new session with
// the terminal as its controlling terminal; its environment is the daemon's
// with TERM set to "xterm-256color", its signals at their defaults, and it
// holds no descriptor of the daemon beyond its three standard streams.
//
// Output is read and input written through the session, so that ending it
// wakes every waiting reader and writer before the master is closed: the
// master is closed exactly once, after every such call has returned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace rurarezivud {

class PtySession {
 public:
  static constexpr std::uint16_t K_INITIAL_COLS = 80;
  static constexpr std::uint16_t K_INITIAL_ROWS = 24;
  static constexpr const char* K_TERM = "xterm-256color";
  // How long a hung-up shell has to end before its process group is killed.
  static constexpr std::chrono::milliseconds K_HANGUP_GRACE{2000};

  // A shell on a new 80 x 24 terminal; empty when no pseudo-terminal or
  // process could be had.
  static std::unique_ptr<PtySession> spawn();

  // terminate().
  ~PtySession();

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // The master descriptor; -1 once terminated. For reading and writing use
  // read_output and write_input.
  int master_fd() const;
  pid_t pid() const { return pid_; }

  // Sets the window size (pixel sizes 0); ignored once terminated.
  void resize(std::uint16_t cols, std::uint16_t rows);

  // Waits for output of the shell: the count of bytes read (at most
  // `capacity`), 0 when the terminal's other side is closed (the shell has
  // ended) or the session is being terminated, -1 on an error.
  ssize_t read_output(char* buffer, std::size_t capacity);

  // Writes all `length` bytes as keyboard input, waiting while the terminal
  // is full. False when the master fails, the session is being terminated,
  // `hangup_fd` (when not negative) reports that its peer hung up or it was
  // shut down, or the terminal stays full for `limit` (when not negative),
  // so that a shell that reads no input holds nobody.
  bool write_input(const char* data, std::size_t length, int hangup_fd = -1,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(-1));

  // Ends the session: wakes every thread in read_output and write_input,
  // sends SIGHUP to the shell's process group, gives the shell
  // K_HANGUP_GRACE to end, then sends SIGKILL to the group and reaps the
  // shell; once no thread is inside read_output, write_input or resize,
  // closes the master. A second call waits for the first. Not to be called
  // from inside read_output or write_input.
  void terminate();
  // The same, giving the shell until `deadline` to end before the kill.
  void terminate(velmarch::MonotonicClock::time_point deadline);

  // Begins the end without waiting: wakes every thread in read_output and
  // write_input, refuses later callers and sends SIGHUP to the shell's
  // process group. terminate() completes it. Many sessions hung up first
  // and then terminated with one deadline end within one grace period.
  void hang_up();

 private:
  PtySession(int master, pid_t pid, int wake_fd);

  // Counts a caller in while the session is not being terminated.
  bool enter();
  void leave();
  // Refuses later callers and wakes those inside.
  void stop_callers_locked() REQUIRES(mutex_);

  const pid_t pid_;
  mutable platform::Mutex mutex_;
  platform::CondVar changed_;
  // Closed under mutex_ once no caller is inside (users_ is 0); callers
  // counted in by enter() read them without it.
  int master_;               // -1 once closed
  int wake_fd_;              // eventfd, readable once terminating_ is set
  int users_ GUARDED_BY(mutex_) = 0;            // threads inside read_output, write_input or resize
  bool terminating_ GUARDED_BY(mutex_) = false;  // callers are refused
  bool hung_up_ GUARDED_BY(mutex_) = false;      // SIGHUP has gone to the shell
  bool ending_ GUARDED_BY(mutex_) = false;       // a terminate() ends the shell and closes the master
};

}  // namespace rurarezivud
