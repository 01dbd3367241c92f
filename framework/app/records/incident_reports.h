// Incident reports: a snapshot of the process taken when it logs an error,
// one file "incident-<epoch ms>.txt" per report in the incidents directory,
// of which the newest 20 are kept:
//
//   === incident report ===
//   app: <name> <version>
//   pid: <pid>
//   ts: <seconds>
//   triggered by: [<LEVEL>] <message>
//   (empty line)
//   Backtrace:
//   <one line per frame of the logging thread>
//   (empty line)
//   === recent activity (logs + bus traffic, merged by time, regardless of active log level) ===
//   <activity lines>
//   [(empty line), === runtime state ===, <text>]
//
// Writing and reading report nothing: a report that cannot be written is
// lost, a file that cannot be read is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "framework/bus/diagnostics/bus_trace.h"
#include "framework/log/log_trace_ring.h"
#include "logger/log_level.h"

namespace velmarch {

constexpr std::size_t K_INCIDENT_REPORTS_KEPT = 20;

// The summary of one report.
struct IncidentRecord {
  std::int64_t ts = 0;
  std::int64_t pid = 0;
  std::string level;
  std::string message;
};

// What one report is made of, besides the stack of the calling thread.
struct IncidentReport {
  std::string app_name;
  std::string version;
  std::int64_t pid = 0;
  LogLevel level = LogLevel::ERROR;
  std::string message;
  std::uint64_t time_us = 0;  // wall clock, microseconds since the epoch
  // Writes the activity lines; called after the stack was captured.
  std::function<void(std::ostream&)> append_activity;
  // The runtime-state text, when the application keeps one; called last.
  std::function<std::string()> runtime_state;
};

// Writes one report into `dir` (created, one level, 0755), with the calling
// thread's stack, then prunes the directory to the newest 20 reports.
// Returns the path written, or an empty text when the report was lost.
std::string write_incident_report(const std::string& dir, const IncidentReport& report);

// Writes the activity lines of a report: copies of the log and bus trace
// rings with their write counts, merged by time (merge_log_and_bus_trace).
//   [LOG <LEVEL>] ts=<us> <text>
//   [BUS <TYPE(0xNN)> TX|RX] ts=<us> <src> -> <dst>[ msg_id=<n>][ topic="<t>"] data=[<d>] (<n>b)
void append_merged_trace(std::ostream& out, std::span<const LogTraceEntry> log_ring, std::uint64_t log_write_count,
                         std::span<const bus::BusTraceEntry> bus_ring, std::uint64_t bus_write_count);

// Deletes all but the newest 20 "incident-*.txt" files of `dir` (by name);
// failures are ignored.
void prune_old_incident_reports(const std::string& dir);

// The time in the name of the newest report of `dir`, in milliseconds since
// the epoch; empty when it holds none.
std::optional<std::uint64_t> newest_incident_report_ms(const std::string& dir);

// The summary of one report file; empty only when it cannot be opened.
std::optional<IncidentRecord> parse_incident_report_file(const std::string& path);

// The summaries of the reports of `dir`, oldest first; with `max_records`
// above 0 only the newest `max_records`. A missing directory gives none.
std::vector<IncidentRecord> read_incident_history(const std::string& dir, std::size_t max_records);

}  // namespace velmarch
