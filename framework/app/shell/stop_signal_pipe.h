// The process's self-pipe for stop signals: the signal handler writes one
// byte with write() (no lock, nothing unsafe), and the shell's dispatch
// thread, which may take locks, waits for it. The threads that end a run
// write to it too, so the dispatch thread wakes and can be joined.
#pragma once

namespace velmarch::detail {

class StopSignalPipe {
 public:
  // Creates the pipe once per process (both ends close-on-exec and
  // non-blocking); later calls do nothing. False when it cannot be made.
  static bool open();

  // One byte into the pipe; async-signal-safe. A full pipe already holds a
  // wake-up, so a failed write is dropped.
  static void notify() noexcept;

  // Blocks until the pipe holds a byte (or open() failed), then empties it.
  static void wait_and_drain();

  // Blocks until the pipe holds a byte (or open() failed) and leaves it
  // there for the dispatch thread.
  static void wait_readable();
};

}  // namespace velmarch::detail
