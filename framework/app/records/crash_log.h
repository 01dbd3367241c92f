// The writer side of crash.log that a process keeps for its whole life: a
// descriptor opened at start-up and writers that use nothing but write() on
// it, so that a fatal-signal handler can leave a record behind.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/records/crash_records.h"
#include "framework/app/records/trace_merge.h"

namespace velmarch {

class CrashLog {
 public:
  explicit CrashLog(std::string path);
  CrashLog(const CrashLog&) = delete;
  CrashLog& operator=(const CrashLog&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Trims the file to its newest whole records (trim_crash_log); run once at
  // start-up, before the file is opened.
  void enforce_max_size() const;

  // Creates the file's directory (one level, 0755) and opens the file for
  // appending (0644, close-on-exec). The descriptor stays open for the life of
  // the process, also past this object; a failure leaves none, silently.
  void open_signal_safe();
  int descriptor() const noexcept { return fd_; }

  // Writes the header line (with " addr=0x..." when `info` is given) and up
  // to 32 stack lines of the calling thread. `signum` is 0 for an uncaught
  // exception. Async-signal-safe; does nothing without a descriptor.
  void write_record_signal_safe(int signum, const siginfo_t* info, std::int64_t ts,
                                std::uint32_t ts_ms) const noexcept;

  // Writes "--- recent activity ---" and the merged lines of both trace
  // rings (merge_log_and_bus_trace), read in place. Async-signal-safe.
  template <class LogRing, class BusRing>
  void write_trace_signal_safe(const LogRing& log_ring, std::uint64_t log_write_count, const BusRing& bus_ring,
                               std::uint64_t bus_write_count) const noexcept;

  // One activity line each; texts end at their NUL or their field's width,
  // control bytes written as blanks. Async-signal-safe.
  //   [LOG <LEVEL>] ts=<us> <text>
  //   [BUS <TYPE> TX|RX] ts=<us> <src> -> <dst>[ msg_id=<n>][ topic="<t>"] data=[<d>] (<n>b)
  void write_log_trace_entry_signal_safe(const LogTraceEntry& entry) const noexcept;
  void write_bus_trace_entry_signal_safe(const bus::BusTraceEntry& entry) const noexcept;

  // Appends "detail: " and the exception text (control bytes as blanks) with
  // one write; for the record of an uncaught exception. Allocates.
  void write_detail(std::string_view what) const;

  // The records of the file (read_crash_history).
  std::vector<CrashRecord> history(std::size_t max_records, std::size_t max_backtrace_lines,
                                   std::size_t skip_from_end) const;

 private:
  void write_activity_heading_signal_safe() const noexcept;

  const std::string path_;
  int fd_ = -1;
};

template <class LogRing, class BusRing>
void CrashLog::write_trace_signal_safe(const LogRing& log_ring, std::uint64_t log_write_count, const BusRing& bus_ring,
                                       std::uint64_t bus_write_count) const noexcept {
  if (fd_ < 0) return;
  write_activity_heading_signal_safe();
  merge_log_and_bus_trace(
      log_ring, log_write_count, bus_ring, bus_write_count,
      [this](const LogTraceEntry& entry) { write_log_trace_entry_signal_safe(entry); },
      [this](const bus::BusTraceEntry& entry) { write_bus_trace_entry_signal_safe(entry); });
}

}  // namespace velmarch
