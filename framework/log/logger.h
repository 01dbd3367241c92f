// The process's file logger: an AsyncOstreamLogger that writes to standard
// output until redirected to "app.log" in a directory of its own, rotates
// that file above 1,000,000 bytes into numbered backups (the five newest
// remain), moves to a fallback under /tmp when the file becomes unusable (at
// once when standard output fails as well) and returns by itself, numbers the lines of each generation so that they can
// be read back, hands written lines and ERROR calls to hooks, and keeps the
// last 500 log calls in a lock-free ring.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/log/console_stream_buffer.h"
#include "framework/log/log_line_index.h"
#include "framework/log/log_trace_ring.h"
#include "framework/log/resilient_file_buffer.h"
#include "logger/async_ostream_logger.h"
#include "platform/mutex.h"

namespace velmarch {

struct LogStats {
  std::string path;                  // the current file; empty while on the console
  std::uint64_t line_count = 0;      // the logger's count of the current file's lines
  std::uint64_t file_size_bytes = 0;  // 0 without a file or when unreadable
  std::uint64_t generation = 0;      // the current generation
};

class Logger : public AsyncOstreamLogger {
 public:
  static constexpr std::chrono::seconds K_RECOVERY_CHECK_INTERVAL{30};
  static constexpr std::size_t K_MAX_PENDING_LINES = 200;
  static constexpr std::size_t K_TRACE_CAPACITY = 500;

  using LineSink = std::function<void(std::uint64_t line_number, const std::string& line, std::uint64_t generation)>;
  using IncidentSink = std::function<void(LogLevel level, const std::string& message)>;
  using LineIndexCheckpoint = LogLineIndex::Checkpoint;
  using TraceRing = LogTraceRingBuffer<K_TRACE_CAPACITY>;

  // Writes to standard output; opens no file. `clock` must outlive the logger.
  Logger(std::string label, const MonotonicClock& clock)
      : AsyncOstreamLogger(std::move(label), clock, output_stream_), output_stream_(&console_buffer_) {}

  // Writes what is queued, stops the writer, then closes the file.
  ~Logger() override;

  // redirect_to_file(dir + "/" + label + "/app.log").
  bool redirect_to_directory(const std::string& dir);

  // Moves the output to `path` (creating its directory, one level), or to
  // "/tmp/<label>/app.log" when `path` cannot be opened. Lines written before
  // the first file (at most 200) are replayed into it. False only when both
  // cannot be opened; the previous output then stays in use.
  bool redirect_to_file(const std::string& path);

  // Also writes every file line logged from now on to standard output; the
  // lines already queued are written first, under the previous setting.
  void set_verbose_console_echo(bool on);

  // Called on the logging thread with every ERROR call, before it is queued.
  void set_incident_trigger_sink(IncidentSink sink);

  // Called on the writer thread with every written non-TRACE line, its
  // number in its generation and the generation.
  void register_line_sink(LineSink sink);

  // Where the logger's own messages go; null logs them into this logger.
  void register_self_log_sink(ILogger* sink);

  // The current file's statistics, after waiting for the queue to drain.
  LogStats stats();

  // Lines from_line..to_line (1-based, inclusive, 0 meaning first and last)
  // of `generation`: the current file, or its backup. A generation that is
  // not on disk gives available false.
  LogRange read_lines(std::uint64_t generation, std::uint64_t from_line, std::uint64_t to_line);

  // The same for one named file, using and filling the line index.
  LogRange read_lines_from_path(const std::string& path, std::uint64_t from_line, std::uint64_t to_line) const;

  // The ring of the last 500 calls: a copy, or the live slots and write
  // count for readers that cannot allocate (signal handlers).
  std::pair<TraceRing::Entries, std::uint64_t> log_trace_snapshot() const;
  const TraceRing::Slots& log_trace_raw_entries() const;
  std::uint64_t log_trace_raw_write_index() const;

  // `path` + "." + generation.
  static std::string backup_path_for_generation(const std::string& path, std::uint64_t generation);

  // Generation numbers of the backups beside `path` (names of `path`'s file
  // name, a dot and only digits that fit 64 bits), in listing order.
  static std::vector<std::uint64_t> existing_backup_generations(const std::string& path);

  // One above the largest backup generation beside `path`; 0 without any.
  static std::uint64_t next_generation_from_existing_backups(const std::string& path);

  // Number of lines of the file (a last line without newline counts); 0 when
  // it cannot be opened.
  static std::uint64_t count_lines(const std::string& path);

  // "/tmp/" + label + "/" + file name of `path`.
  std::string tmp_fallback_path(const std::string& path) const;

 protected:
  void on_log_call(LogLevel level, const std::string& message) override;
  void on_line_written(LogLevel level, const std::string& line) override;

 private:
  using TimePoint = MonotonicClock::time_point;

  // Writer-thread work after each line; `current` and `intended` are the
  // paths at that line. A redirect waits until it is done (wait_until_idle).
  // `size` is the file buffer's size after the line, `now` the line's clock
  // reading.
  void enforce_max_file_size(const std::string& current, std::uint64_t size, TimePoint now);
  bool rotate_no_flush();
  void prune_old_generations(const std::string& path) const;
  // `lost_line`, when not null, is the line just written that reached
  // neither the file nor standard output: it calls for a check at once
  // (unless the line before was lost too) and is written again into the
  // destination that a switch moves to.
  void maybe_recover_destination(const std::string& current, const std::string& intended,
                                 const std::string* lost_line, TimePoint now);
  void try_recover_to_intended_path(const std::string& current, const std::string& intended,
                                    const std::string* lost_line);
  void fall_back_to_tmp(const std::string& intended, const std::string* lost_line);

  // Writes `line` and a newline straight into output_stream_, past the queue
  // and the per-line work. Writer thread, or a holder of the queue mutex after wait_until_idle.
  void write_line_direct(const std::string& line);

  // A buffer on `fallback` when its directory is ours alone and the file is
  // no symbolic link; null otherwise.
  std::unique_ptr<ResilientFileBuffer> open_fallback(const std::string& fallback) const;

  // Points output_stream_ at `buffer` as the file `path`; returns the buffer
  // it replaces. Caller holds queue_mutex_ with no write in progress.
  std::unique_ptr<ResilientFileBuffer> switch_file_locked(std::unique_ptr<ResilientFileBuffer> buffer,
                                                          const std::string& path) REQUIRES(queue_mutex_);

  template <typename... Args>
  void log_self(LogLevel level, Args&&... args) {
    ILogger* sink = self_log_sink_.load(std::memory_order_acquire);
    (sink != nullptr ? *sink : static_cast<ILogger&>(*this)).log(level, std::forward<Args>(args)...);
  }

  mutable LogLineIndex line_index_;
  ConsoleStreamBuffer console_buffer_;
  std::unique_ptr<ResilientFileBuffer> file_buffer_ GUARDED_BY(queue_mutex_);
  std::ostream output_stream_;                         // buffer switched under queue_mutex_

  platform::Mutex sinks_mutex_;
  std::shared_ptr<const LineSink> line_sink_ GUARDED_BY(sinks_mutex_);
  std::shared_ptr<const IncidentSink> incident_sink_ GUARDED_BY(sinks_mutex_);
  std::atomic<ILogger*> self_log_sink_{nullptr};

  // Raised under queue_mutex_ by every change of the destination below.
  std::atomic<bool> destination_changed_{true};
  std::string current_path_ GUARDED_BY(queue_mutex_);
  std::string intended_path_ GUARDED_BY(queue_mutex_);
  std::vector<std::string> pending_lines_ GUARDED_BY(queue_mutex_);

  // Writer thread only.
  // The writer's copy of the destination, taken again whenever
  // destination_changed_ is raised.
  std::string line_current_;                      // current_path_
  std::string line_intended_;                     // intended_path_
  const ResilientFileBuffer* line_buffer_ = nullptr;  // file_buffer_
  bool line_on_console_ = true;                   // output_stream_ writes to console_buffer_
  TimePoint next_recovery_check_{};
  TimePoint next_file_check_{};
  TimePoint next_rotation_attempt_{};
  bool rotation_failure_reported_ = false;
  bool losing_lines_ = false;  // the last line reached no destination

  std::atomic<std::uint64_t> line_count_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> max_file_size_bytes_{1000000};
  std::atomic<std::uint64_t> max_backup_generations_{5};
  std::atomic<bool> verbose_console_echo_{false};
  TraceRing log_trace_;
};

}  // namespace velmarch
