#include "framework/app/records/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "framework/app/records/signal_safe_format.h"
#include "fs_tools/fs_tools.h"
#include "platform/monotonic_clock.h"

namespace velmarch {

static_assert(std::atomic<std::int64_t>::is_always_lock_free);

SessionLog::SessionLog(std::string path) : path_(std::move(path)) {}

void SessionLog::open_signal_safe() {
  fs_tools::make_dir_once(fs_tools::dir_name(path_), 0755);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void SessionLog::record_start(RecordTime now, std::int64_t pid, std::string_view exe,
                              std::string_view user, const std::vector<std::string>& args,
                              LogPosition log, std::string_view runtime) {
  start_us_.store(now.time_since_epoch().count());
  append(format_session_start(now, pid, exe, user, args, log.line_count, current_working_directory(),
                              log.generation, runtime));
}

std::chrono::seconds SessionLog::duration_until(RecordTime now) const noexcept {
  const RecordTime start{std::chrono::microseconds(start_us_.load())};
  return std::chrono::duration_cast<std::chrono::seconds>(now - start);
}

void SessionLog::record_stop(RecordTime now, std::int64_t pid, std::string_view reason, LogPosition log,
                             std::string_view runtime) {
  append(format_session_stop(now, pid, duration_until(now), reason, log.line_count, log.generation,
                             runtime));
}

void SessionLog::record_stop_signal_safe(const char* signal_name, const char* runtime,
                                         std::size_t runtime_size, bool manual_test) const noexcept {
  using namespace detail;
  if (fd_ < 0) return;
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(
                               velmarch::MonotonicClock::process().wall_now().time_since_epoch())
                               .count();
  const std::int64_t start = start_us_.load() / 1'000'000;
  write_literal_signal_safe(fd_, "event=stop ts=");
  write_unsigned_signal_safe(fd_, static_cast<std::uint64_t>(now));
  write_literal_signal_safe(fd_, " pid=");
  write_unsigned_signal_safe(fd_, static_cast<std::uint64_t>(::getpid()));
  write_literal_signal_safe(fd_, " duration_s=");
  write_unsigned_signal_safe(fd_, start < now ? static_cast<std::uint64_t>(now - start) : 0);
  write_literal_signal_safe(fd_, " log_line=0 generation=0 runtime=");
  if (runtime != nullptr && runtime_size != 0) write_sanitized_signal_safe(fd_, runtime, runtime_size);
  write_literal_signal_safe(fd_, manual_test ? " reason=crash: manual test - signal " : " reason=crash: signal ");
  write_literal_signal_safe(fd_, signal_name);
  write_literal_signal_safe(fd_, "\n");
}

std::vector<SessionRecord> SessionLog::history(std::size_t max_records) const {
  return read_session_history(path_, max_records);
}

void SessionLog::append(std::string_view line) const {
  fs_tools::make_dir_once(fs_tools::dir_name(path_), 0755);
  append_session_line(path_, line);
}

}  // namespace velmarch
