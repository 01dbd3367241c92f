#include "framework/app/records/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "framework/app/records/build_info.h"
#include "framework/app/records/record_file.h"
#include "framework/app/records/signal_safe_format.h"
#include "fs_tools/fs_tools.h"
#include "platform/stack_trace.h"

namespace velmarch {

namespace {
constexpr int K_MAX_STACK_FRAMES = 32;
}  // namespace

CrashLog::CrashLog(std::string path) : path_(std::move(path)) {}

void CrashLog::enforce_max_size() const { trim_crash_log(path_); }

void CrashLog::open_signal_safe() {
  fs_tools::make_dir_once(fs_tools::dir_name(path_), 0755);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void CrashLog::write_record_signal_safe(int signum, const siginfo_t* info, std::int64_t ts,
                                        std::uint32_t ts_ms) const noexcept {
  using namespace detail;
  if (fd_ < 0) return;
  write_literal_signal_safe(fd_, "=== crash === signum=");
  write_unsigned_signal_safe(fd_, static_cast<std::uint64_t>(static_cast<std::int64_t>(signum)));
  write_literal_signal_safe(fd_, " pid=");
  write_unsigned_signal_safe(fd_, static_cast<std::uint64_t>(::getpid()));
  write_literal_signal_safe(fd_, " ts=");
  write_unsigned_signal_safe(fd_, static_cast<std::uint64_t>(ts));
  write_literal_signal_safe(fd_, " ts_ms=");
  write_unsigned_signal_safe(fd_, ts_ms);
  if (info != nullptr) {
    write_literal_signal_safe(fd_, " addr=0x");
    write_hex_signal_safe(fd_, reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  write_literal_signal_safe(fd_, build_info::crash_header_fields());
  write_literal_no_spaces_signal_safe(fd_, build_info::compiler());
  write_literal_signal_safe(fd_, "\n");
  void* frames[K_MAX_STACK_FRAMES];
  const int count = platform::capture_stack(frames, K_MAX_STACK_FRAMES);
  platform::write_stack_symbols(frames, count, fd_);
}

void CrashLog::write_activity_heading_signal_safe() const noexcept {
  detail::write_literal_signal_safe(fd_, "--- recent activity ---\n");
}

namespace {

// A fixed-width text field of a trace entry, up to its NUL.
void write_field_signal_safe(int fd, const char* text, std::size_t width) noexcept {
  detail::write_sanitized_signal_safe(fd, text, detail::bounded_length(text, width));
}

}  // namespace

void CrashLog::write_log_trace_entry_signal_safe(const LogTraceEntry& e) const noexcept {
  using namespace detail;
  if (fd_ < 0) return;
  write_literal_signal_safe(fd_, "[LOG ");
  write_literal_signal_safe(fd_, log_level_name_signal_safe(e.level));
  write_literal_signal_safe(fd_, "] ts=");
  write_unsigned_signal_safe(fd_, e.ts_us);
  write_literal_signal_safe(fd_, " ");
  write_field_signal_safe(fd_, e.text, sizeof(e.text));
  write_literal_signal_safe(fd_, "\n");
}

void CrashLog::write_bus_trace_entry_signal_safe(const bus::BusTraceEntry& e) const noexcept {
  using namespace detail;
  if (fd_ < 0) return;
  write_literal_signal_safe(fd_, "[BUS ");
  write_literal_signal_safe(fd_, bus_message_type_name_signal_safe(e.type));
  write_literal_signal_safe(fd_, e.direction == 'T' ? " TX] ts=" : " RX] ts=");
  write_unsigned_signal_safe(fd_, e.timestamp_us);
  write_literal_signal_safe(fd_, " ");
  write_unsigned_signal_safe(fd_, e.source);
  write_literal_signal_safe(fd_, " -> ");
  write_unsigned_signal_safe(fd_, e.destination);
  if (e.msg_id != 0) {
    write_literal_signal_safe(fd_, " msg_id=");
    write_unsigned_signal_safe(fd_, e.msg_id);
  }
  if (e.topic[0] != '\0') {
    write_literal_signal_safe(fd_, " topic=\"");
    write_field_signal_safe(fd_, e.topic, sizeof(e.topic));
    write_literal_signal_safe(fd_, "\"");
  }
  write_literal_signal_safe(fd_, " data=[");
  write_field_signal_safe(fd_, e.data, sizeof(e.data));
  write_literal_signal_safe(fd_, "] (");
  write_unsigned_signal_safe(fd_, e.length);
  write_literal_signal_safe(fd_, "b)\n");
}

void CrashLog::write_detail(std::string_view what) const {
  if (fd_ < 0) return;
  const std::string line = "detail: " + detail::sanitize_record_text(what) + "\n";
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

std::vector<CrashRecord> CrashLog::history(std::size_t max_records, std::size_t max_backtrace_lines,
                                           std::size_t skip_from_end) const {
  return read_crash_history(path_, max_records, max_backtrace_lines, skip_from_end);
}

}  // namespace velmarch
