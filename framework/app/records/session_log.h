// The writer side of sessions.log that a process keeps for its whole life:
// the start time of the session and a descriptor opened in advance, so that
// the fatal-signal path can append its stop line with write() alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/records/session_records.h"

namespace velmarch {

// Where the log file stood when a line was written.
struct LogPosition {
  std::uint64_t line_count = 0;
  std::uint64_t generation = 0;
};

class SessionLog {
 public:
  explicit SessionLog(std::string path);
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Creates the file's directory (one level, 0755) and opens the file for
  // appending (0644, close-on-exec). The descriptor stays open for the life of
  // the process, also past this object; a failure leaves none, silently.
  void open_signal_safe();
  int descriptor() const noexcept { return fd_; }

  // Stores `now` as the session start and appends the start line, with the
  // current working directory.
  void record_start(RecordTime now, std::int64_t pid, std::string_view exe, std::string_view user,
                    const std::vector<std::string>& args, LogPosition log, std::string_view runtime);

  // Whole seconds from the session start to `now`, truncated toward zero
  // (negative when the clock stepped back); the time since the epoch before
  // any start was recorded.
  std::chrono::seconds duration_until(RecordTime now) const noexcept;

  // Appends the stop line of a normal end at `now`.
  void record_stop(RecordTime now, std::int64_t pid, std::string_view reason, LogPosition log,
                   std::string_view runtime);

  // The fatal-signal stop line, written piecewise on the pre-opened
  // descriptor with time(), getpid() and write() only; reason "crash: signal
  // <name>", or "crash: manual test - signal <name>" for a provoked crash.
  // Does nothing without a descriptor.
  void record_stop_signal_safe(const char* signal_name, const char* runtime, std::size_t runtime_size,
                               bool manual_test) const noexcept;

  // The records of the file, oldest first; `max_records` 0 means all.
  std::vector<SessionRecord> history(std::size_t max_records) const;

 private:
  void append(std::string_view line) const;

  const std::string path_;
  int fd_ = -1;
  // Microseconds since the epoch; read by the signal path, hence atomic.
  std::atomic<std::int64_t> start_us_{0};
};

}  // namespace velmarch
