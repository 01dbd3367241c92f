#include "framework/log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include "framework/log/log_file_io.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

constexpr unsigned short K_DIR_MODE = 0755;
constexpr const char* K_LOG_FILE_NAME = "app.log";

// The fallback lies in a directory every local user can prepare: use it only
// when it is a real directory of ours that nobody else can write.
bool is_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Logger::~Logger() { stop_async(); }

bool Logger::redirect_to_directory(const std::string& dir) {
  return redirect_to_file(fs_tools::join_path(fs_tools::join_path(dir, label()), K_LOG_FILE_NAME));
}

std::unique_ptr<ResilientFileBuffer> Logger::open_fallback(const std::string& fallback) const {
  const std::string dir = fs_tools::dir_name(fallback);
  fs_tools::make_dir_once(dir, K_DIR_MODE);
  if (!is_private_dir(dir)) return nullptr;
  auto buffer = std::make_unique<ResilientFileBuffer>(fallback, ResilientFileBuffer::Links::kRefuse);
  if (!buffer->is_open()) return nullptr;
  return buffer;
}

std::unique_ptr<ResilientFileBuffer> Logger::switch_file_locked(std::unique_ptr<ResilientFileBuffer> buffer,
                                                                const std::string& path) {
  output_stream_.rdbuf(buffer.get());
  current_path_ = path;
  std::swap(file_buffer_, buffer);
  destination_changed_.store(true, std::memory_order_release);
  return buffer;
}

bool Logger::redirect_to_file(const std::string& path) {
  log_self(LogLevel::INFO, "Redirecting log output to '", path, "'");
  flush();
  fs_tools::make_dir_once(fs_tools::dir_name(path), K_DIR_MODE);
  auto buffer = std::make_unique<ResilientFileBuffer>(path);
  std::string actual = path;
  if (!buffer->is_open()) {
    const std::string fallback = tmp_fallback_path(path);
    log_self(LogLevel::WARNING, "Could not open '", path, "' - falling back to '", fallback, "'");
    flush();
    buffer = open_fallback(fallback);
    if (!buffer) {
      log_self(LogLevel::WARNING, "Could not open fallback '", fallback, "' either - staying on the current output");
      return false;
    }
    actual = fallback;
  }

  {
    platform::MutexLock lock(queue_mutex_);
    wait_until_idle(lock);
    std::unique_ptr<ResilientFileBuffer> previous = switch_file_locked(std::move(buffer), actual);
    intended_path_ = path;
    std::vector<std::string> replay;
    replay.swap(pending_lines_);
    for (const std::string& line : replay) write_line_direct(line);
    if (!replay.empty()) output_stream_.flush();
    // Replayed lines that reached neither the file nor standard output are
    // lost; the stream must not stay failed, or the writer would drop every
    // line after them.
    output_stream_.clear();
    // Counted before the writer can add a line, so that numbering stays exact.
    line_count_.store(count_lines(actual), std::memory_order_relaxed);
    generation_.store(next_generation_from_existing_backups(actual), std::memory_order_relaxed);
    lock.unlock();
  }
  line_index_.invalidate();
  log_self(LogLevel::INFO, "Log output redirected here from a previous destination");
  return true;
}

void Logger::set_verbose_console_echo(bool on) {
  // A line counts as written before its hook, which echoes it, has run.
  flush();
  platform::MutexLock lock(queue_mutex_);
  wait_until_idle(lock);
  verbose_console_echo_.store(on, std::memory_order_relaxed);
}

void Logger::set_incident_trigger_sink(IncidentSink sink) {
  auto stored = sink ? std::make_shared<const IncidentSink>(std::move(sink)) : nullptr;
  platform::MutexLock lock(sinks_mutex_);
  incident_sink_ = std::move(stored);
}

void Logger::register_line_sink(LineSink sink) {
  auto stored = sink ? std::make_shared<const LineSink>(std::move(sink)) : nullptr;
  platform::MutexLock lock(sinks_mutex_);
  line_sink_ = std::move(stored);
}

void Logger::register_self_log_sink(ILogger* sink) { self_log_sink_.store(sink, std::memory_order_release); }

void Logger::on_log_call(LogLevel level, const std::string& message) {
  const auto now_us = clock().wall_now().time_since_epoch().count();
  log_trace_.record(static_cast<std::uint64_t>(now_us), level, message);
  if (level != LogLevel::ERROR) return;
  std::shared_ptr<const IncidentSink> sink;
  {
    platform::MutexLock lock(sinks_mutex_);
    sink = incident_sink_;
  }
  if (sink) (*sink)(level, message);
}

void Logger::write_line_direct(const std::string& line) {
  output_stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
  output_stream_.put('\n');
}

void Logger::on_line_written(LogLevel level, const std::string& line) {
  // Only this thread writes to the stream while the hook runs, and a
  // redirect waits for the hook: its state can be read and reset here.
  const bool lost = output_stream_.fail();
  // The destination changes only while the writer is idle or by this thread
  // itself, and each change raises the flag: the writer's copy of it is
  // taken again under the lock only then.
  if (destination_changed_.exchange(false, std::memory_order_acquire)) {
    platform::MutexLock lock(queue_mutex_);
    line_current_ = current_path_;  // into the writer's own strings, which keep their room
    line_intended_ = intended_path_;
    line_buffer_ = file_buffer_.get();
    line_on_console_ = output_stream_.rdbuf() == &console_buffer_;
  }
  if (line_current_.empty()) {
    platform::MutexLock lock(queue_mutex_);
    if (current_path_.empty() && pending_lines_.size() < K_MAX_PENDING_LINES) pending_lines_.push_back(line);
  }
  const bool on_console = line_on_console_;
  const std::uint64_t file_size = line_buffer_ != nullptr ? line_buffer_->size() : 0;
  const std::uint64_t n = line_count_.fetch_add(1, std::memory_order_relaxed) + 1;

  if (verbose_console_echo_.load(std::memory_order_relaxed) && !on_console) {
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.put('\n');
    std::cout.flush();
  }

  if (level != LogLevel::TRACE) {
    std::shared_ptr<const LineSink> sink;
    {
      platform::MutexLock lock(sinks_mutex_);
      sink = line_sink_;
    }
    if (sink) (*sink)(n, line, generation_.load(std::memory_order_relaxed));
  }

  const TimePoint now = line_intended_.empty() ? TimePoint{} : clock().now();
  enforce_max_file_size(line_current_, file_size, now);
  maybe_recover_destination(line_current_, line_intended_, lost ? &line : nullptr, now);
  // A line that reached neither the file nor standard output leaves the
  // stream failed, and the writer would drop every later line: each line
  // tries its way out again.
  if (output_stream_.fail()) output_stream_.clear();
}

void Logger::enforce_max_file_size(const std::string& current, std::uint64_t size, TimePoint now) {
  // The buffer keeps the size in memory; the file itself is looked at when
  // that size says the limit is passed and once per check interval, so that
  // a file cut short, grown or replaced by someone else is noticed.
  if (current.empty()) return;
  const std::uint64_t limit = max_file_size_bytes_.load(std::memory_order_relaxed);
  const bool due = now >= next_file_check_;
  if (!due && (size <= limit || now < next_rotation_attempt_)) return;
  if (due) next_file_check_ = now + K_RECOVERY_CHECK_INTERVAL;
  bool reopened;
  bool open;
  {
    platform::MutexLock lock(queue_mutex_);
    if (!file_buffer_) return;
    reopened = file_buffer_->check_file();
    open = file_buffer_->is_open();
    size = file_buffer_->size();
  }
  if (reopened) {
    // A file that cannot be opened again is found by the next write, which
    // goes to standard output and leaves the buffer degraded.
    line_count_.store(count_lines(current), std::memory_order_relaxed);
    line_index_.invalidate();
    if (open) log_self(LogLevel::WARNING, "Reopened '", current, "' - the file there was not the one written to");
  }
  if (size <= limit || now < next_rotation_attempt_) return;
  rotate_no_flush();
}

bool Logger::rotate_no_flush() {
  std::string path;
  std::string backup;
  bool moved;
  {
    platform::MutexLock lock(queue_mutex_);
    if (current_path_.empty() || !file_buffer_) return false;
    const std::uint64_t g = generation_.load(std::memory_order_relaxed);
    path = current_path_;
    backup = backup_path_for_generation(path, g);
    moved = file_buffer_->rotate(backup);
    if (moved) {
      generation_.store(g + 1, std::memory_order_relaxed);
      line_count_.store(0, std::memory_order_relaxed);
    }
  }
  if (!moved) {
    // The file stays above the limit; trying again at every line would
    // rename in vain once per line.
    next_rotation_attempt_ = clock().now() + K_RECOVERY_CHECK_INTERVAL;
    if (!rotation_failure_reported_) {
      rotation_failure_reported_ = true;
      log_self(LogLevel::WARNING, "Could not rotate '", path, "' to '", backup, "' - retrying every ",
               static_cast<long long>(K_RECOVERY_CHECK_INTERVAL.count()), " s");
    }
    return false;
  }
  rotation_failure_reported_ = false;
  next_rotation_attempt_ = TimePoint{};
  line_index_.invalidate();
  prune_old_generations(path);
  return true;
}

void Logger::prune_old_generations(const std::string& path) const {
  const std::uint64_t keep = max_backup_generations_.load(std::memory_order_relaxed);
  std::vector<std::uint64_t> generations = existing_backup_generations(path);
  if (generations.size() <= keep) return;
  std::sort(generations.begin(), generations.end());
  const std::size_t drop = generations.size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < drop; ++i) ::unlink(backup_path_for_generation(path, generations[i]).c_str());
}

std::string Logger::backup_path_for_generation(const std::string& path, std::uint64_t generation) {
  return path + "." + std::to_string(generation);
}

std::vector<std::uint64_t> Logger::existing_backup_generations(const std::string& path) {
  const std::string prefix = fs_tools::file_name(path) + ".";
  std::vector<std::uint64_t> generations;
  for (const std::string& entry : fs_tools::list_dir_fs(fs_tools::dir_name(path), prefix + "*")) {
    const std::string name = fs_tools::file_name(entry);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    if (!std::all_of(first, last, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) continue;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(first, last, value);
    if (parsed.ec != std::errc() || parsed.ptr != last) continue;  // beyond 64 bits
    generations.push_back(value);
  }
  return generations;
}

std::uint64_t Logger::next_generation_from_existing_backups(const std::string& path) {
  const std::vector<std::uint64_t> generations = existing_backup_generations(path);
  if (generations.empty()) return 0;
  return *std::max_element(generations.begin(), generations.end()) + 1;
}

std::uint64_t Logger::count_lines(const std::string& path) {
  const UniqueFd fd = open_regular_for_reading(path);
  if (!fd) return 0;
  std::uint64_t n = 0;
  scan_lines(fd.get(), 0, [&n](std::uint64_t, std::string_view) { ++n; });
  return n;
}

std::string Logger::tmp_fallback_path(const std::string& path) const {
  return "/tmp/" + label() + "/" + fs_tools::file_name(path);
}

void Logger::maybe_recover_destination(const std::string& current, const std::string& intended,
                                       const std::string* lost_line, TimePoint now) {
  // The first line lost after lines got out calls for a check at once; while
  // lines stay lost, checks keep their interval, so that a failing check,
  // which logs itself, cannot feed on its own lines.
  const bool forced = lost_line != nullptr && !losing_lines_;
  losing_lines_ = lost_line != nullptr;
  if (intended.empty()) return;
  if (!forced && now < next_recovery_check_) return;
  next_recovery_check_ = now + K_RECOVERY_CHECK_INTERVAL;
  if (current != intended) {
    try_recover_to_intended_path(current, intended, lost_line);
    return;
  }
  bool degraded;
  {
    platform::MutexLock lock(queue_mutex_);
    degraded = file_buffer_ && file_buffer_->is_degraded_to_console();
  }
  if (degraded) fall_back_to_tmp(intended, lost_line);
}

void Logger::try_recover_to_intended_path(const std::string& current, const std::string& intended,
                                          const std::string* lost_line) {
  output_stream_.flush();
  const std::string previous = current;
  fs_tools::make_dir_once(fs_tools::dir_name(intended), K_DIR_MODE);
  auto buffer = std::make_unique<ResilientFileBuffer>(intended);
  if (!buffer->is_open()) return;

  // Copy the fallback's lines back first; when that fails the fallback keeps
  // them and stays in use, and the wanted file is cut back to its old size.
  {
    const UniqueFd from = open_regular_for_reading(previous, O_NOFOLLOW);
    if (!from && fs_tools::path_exists(previous)) return;
    if (from) {
      const UniqueFd to = open_cloexec(intended, O_WRONLY | O_APPEND);
      if (!to || !append_file_contents(from.get(), to.get())) return;
    }
  }

  std::unique_ptr<ResilientFileBuffer> fallback_buffer;
  {
    platform::MutexLock lock(queue_mutex_);
    fallback_buffer = switch_file_locked(std::move(buffer), intended);
  }
  if (lost_line != nullptr) {
    write_line_direct(*lost_line);
    output_stream_.flush();
  }
  line_count_.store(count_lines(intended), std::memory_order_relaxed);
  line_index_.invalidate();
  log_self(LogLevel::INFO, "Recovered '", intended, "' - migrated buffered lines from '", previous, "' here");
  if (fallback_buffer) fallback_buffer->truncate();
}

void Logger::fall_back_to_tmp(const std::string& intended, const std::string* lost_line) {
  const std::string fallback = tmp_fallback_path(intended);
  log_self(LogLevel::WARNING, "Lost '", intended, "' mid-run - falling back to '", fallback, "'");
  output_stream_.flush();
  std::unique_ptr<ResilientFileBuffer> buffer = open_fallback(fallback);
  if (!buffer) {
    log_self(LogLevel::WARNING, "Could not open fallback '", fallback, "' either - staying on console");
    return;
  }
  std::unique_ptr<ResilientFileBuffer> degraded;
  {
    platform::MutexLock lock(queue_mutex_);
    degraded = switch_file_locked(std::move(buffer), fallback);
  }
  if (lost_line != nullptr) {
    write_line_direct(*lost_line);
    output_stream_.flush();
  }
  line_count_.store(count_lines(fallback), std::memory_order_relaxed);
  line_index_.invalidate();
}

LogStats Logger::stats() {
  flush();
  LogStats stats;
  std::string path;
  {
    platform::MutexLock lock(queue_mutex_);
    path = current_path_;
    stats.generation = generation_.load(std::memory_order_relaxed);
  }
  if (path.empty()) return stats;
  std::error_code ec;
  stats.file_size_bytes = fs_tools::file_size(path, ec);
  if (ec) stats.file_size_bytes = 0;
  stats.line_count = line_count_.load(std::memory_order_relaxed);
  stats.path = std::move(path);
  return stats;
}

LogRange Logger::read_lines(std::uint64_t generation, std::uint64_t from_line, std::uint64_t to_line) {
  flush();
  // A rotation can replace the current file between looking up its path and
  // opening it; the file is only read once the path and generation held
  // still across the open, so that no line is given under a wrong number.
  constexpr int K_ATTEMPTS = 4;
  for (int attempt = 1;; ++attempt) {
    std::string current;
    std::uint64_t current_generation;
    {
      platform::MutexLock lock(queue_mutex_);
      current = current_path_;
      current_generation = generation_.load(std::memory_order_relaxed);
    }
    if (current.empty()) return LogRange{};
    const bool is_current = generation == current_generation;
    const std::string file = is_current ? current : backup_path_for_generation(current, generation);
    LogRange missing;
    missing.available = is_current;
    if (!is_current && !fs_tools::is_reg(file)) return missing;

    const std::uint64_t epoch = line_index_.epoch();
    const UniqueFd fd = open_regular_for_reading(file);
    bool unchanged;
    {
      platform::MutexLock lock(queue_mutex_);
      unchanged = current_path_ == current && generation_.load(std::memory_order_relaxed) == current_generation;
    }
    if (!unchanged && attempt < K_ATTEMPTS) continue;
    if (!fd) return missing;
    return line_index_.read(fd.get(), file, epoch, from_line, to_line);
  }
}

LogRange Logger::read_lines_from_path(const std::string& path, std::uint64_t from_line, std::uint64_t to_line) const {
  if (path.empty()) return LogRange{};
  const std::uint64_t epoch = line_index_.epoch();
  const UniqueFd fd = open_regular_for_reading(path);
  if (!fd) return LogRange{};
  return line_index_.read(fd.get(), path, epoch, from_line, to_line);
}

std::pair<Logger::TraceRing::Entries, std::uint64_t> Logger::log_trace_snapshot() const {
  return log_trace_.snapshot();
}

const Logger::TraceRing::Slots& Logger::log_trace_raw_entries() const { return log_trace_.raw_entries(); }

std::uint64_t Logger::log_trace_raw_write_index() const { return log_trace_.raw_write_index(); }

}  // namespace velmarch
