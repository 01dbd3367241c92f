// An ILogger that formats each line on the calling thread, queues it without
// bound and writes it on its own writer thread to an output stream, flushing
// after every line. A call copies its line into memory the queue reuses, so
// that under a steady load it allocates nothing beyond its message and time
// stamp.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "logger/ilogger.h"
#include "logger/log_line_queue.h"
#include "platform/mutex.h"

class AsyncOstreamLogger : public ILogger {
 public:
  // Starts the writer thread last. Neither this constructor nor the idle
  // writer touches `out`, so it may be a member a derived class builds later.
  AsyncOstreamLogger(std::string label, const velmarch::MonotonicClock& clock, std::ostream& out)
      : ILogger(std::move(label), clock), out_(out) {
    start_writer();
  }

  // Stops the writer after it has written every queued line.
  ~AsyncOstreamLogger() override;

  // The output stream itself; text written to it bypasses the queue.
  std::ostream& get_stream() override;

  // Blocks until every line queued before the call has been written (or
  // dropped); lines queued meanwhile do not hold it up. Returns at once once
  // the writer has stopped.
  void flush();

  // Writes every queued line, then ends and joins the writer. Lines logged
  // afterwards are never written. A second call returns at once.
  void stop_async();

 protected:
  // Formats "[label] [LEVEL] [time stamp] message" and queues it.
  void log_impl(LogLevel level, std::string time_stamp, std::string message) override;

  // Called on the writer thread, without the queue mutex, after each line it
  // wrote (the line without its newline). Must not throw.
  virtual void on_line_written(LogLevel level, const std::string& line);

  // Waits, under `lock` of the queue mutex, until the writer neither writes a
  // line nor runs on_line_written for one (between two batches: a batch is
  // every line queued when the writer came for it); the writer takes no
  // further line until the lock is released. Whoever changes what the output
  // stream writes to, other than the writer itself in on_line_written, does so
  // under this lock.
  void wait_until_idle(platform::MutexLock& lock) REQUIRES(queue_mutex_);

  platform::CondVar wake_;
  platform::Mutex queue_mutex_;
  bool write_in_progress_ GUARDED_BY(queue_mutex_) = false;

 private:
  void start_writer();
  void log_loop();

  // Lines in the order they were queued. The writer takes all of them at
  // once and hands the emptied blocks back after writing them.
  LogLineQueue queue_ GUARDED_BY(queue_mutex_);
  std::ostream& out_;
  std::thread writer_;
  std::atomic<bool> running_{true};  // changed under queue_mutex_
  bool writer_exited_ GUARDED_BY(queue_mutex_) = false;
  std::uint64_t lines_queued_ GUARDED_BY(queue_mutex_) = 0;
  std::atomic<std::uint64_t> lines_done_{0};  // written or dropped; see log_loop
  bool hook_in_progress_ GUARDED_BY(queue_mutex_) = false;  // on_line_written running
  int idle_waiters_ GUARDED_BY(queue_mutex_) = 0;  // callers of wait_until_idle
  // The counts of lines done that callers of flush wait for, and the
  // smallest of them not yet reached (changed under queue_mutex_).
  static constexpr std::uint64_t K_NO_FLUSH_TARGET = UINT64_MAX;
  std::multiset<std::uint64_t> flush_targets_ GUARDED_BY(queue_mutex_);
  std::atomic<std::uint64_t> next_flush_target_{K_NO_FLUSH_TARGET};
  bool writer_waiting_ GUARDED_BY(queue_mutex_) = false;  // the writer waits for a line
};
