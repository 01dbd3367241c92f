#include "framework/app/records/incident_reports.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "framework/app/records/lenient_number.h"
#include "framework/app/records/record_file.h"
#include "framework/app/records/signal_safe_format.h"
#include "framework/app/records/trace_merge.h"
#include "framework/bus/wire/topic.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"
#include "platform/stack_trace.h"

namespace velmarch {
namespace {

constexpr int K_MAX_STACK_FRAMES = 32;
constexpr char K_REPORT_GLOB[] = "incident-*.txt";
constexpr std::string_view K_REPORT_PREFIX = "incident-";
constexpr std::string_view K_REPORT_SUFFIX = ".txt";
constexpr std::string_view K_TRIGGER_PREFIX = "triggered by: [";

// A fixed-width text field up to its NUL, control bytes as blanks.
std::string field_text(const char* text, std::size_t width) {
  return detail::sanitize_record_text(std::string_view(text, detail::bounded_length(text, width)));
}

std::vector<std::string> sorted_reports(const std::string& dir) {
  std::vector<std::string> paths = fs_tools::list_dir_fs(dir, K_REPORT_GLOB);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

std::string write_incident_report(const std::string& dir, const IncidentReport& report) {
  using detail::sanitize_record_text;
  fs_tools::make_dir_once(dir, 0755);
  std::ostringstream text;
  text << "=== incident report ===\n"
       << "app: " << sanitize_record_text(report.app_name) << ' ' << sanitize_record_text(report.version)
       << '\n'
       << "pid: " << report.pid << '\n'
       << "ts: " << report.time_us / 1'000'000 << '\n'
       << K_TRIGGER_PREFIX << report.level << "] "
       << sanitize_record_text(report.message) << "\n\n"
       << "Backtrace:\n";
  void* frames[K_MAX_STACK_FRAMES];
  const int count = platform::capture_stack(frames, K_MAX_STACK_FRAMES);
  if (count <= 0) text << "(no backtrace captured)\n";
  for (const std::string& line : platform::describe_stack(frames, count)) text << line << '\n';
  text << "\n=== recent activity (logs + bus traffic, merged by time, regardless of active log level) ===\n";
  if (report.append_activity) report.append_activity(text);
  if (report.runtime_state) {
    const std::string state = report.runtime_state();
    if (!state.empty()) text << "\n=== runtime state ===\n" << state << '\n';
  }
  std::string name(K_REPORT_PREFIX);
  name += std::to_string(report.time_us / 1000);
  name += K_REPORT_SUFFIX;
  const std::string path = fs_tools::join_path(dir, name);
  // Whole or not at all under its name: readers list the directory while
  // the process is still failing.
  const bool written = replace_file(path, text.str()).ok();
  prune_old_incident_reports(dir);
  return written ? path : std::string();
}

void append_merged_trace(std::ostream& out, std::span<const LogTraceEntry> log_ring, std::uint64_t log_write_count,
                         std::span<const bus::BusTraceEntry> bus_ring, std::uint64_t bus_write_count) {
  merge_log_and_bus_trace(
      log_ring, log_write_count, bus_ring, bus_write_count,
      [&out](const LogTraceEntry& e) {
        out << "[LOG " << e.level << "] ts=" << e.ts_us << ' ' << field_text(e.text, sizeof(e.text)) << '\n';
      },
      [&out](const bus::BusTraceEntry& e) {
        out << "[BUS " << e.type << (e.direction == 'T' ? " TX" : " RX") << "] ts=" << e.timestamp_us << ' '
            << e.source << " -> " << e.destination;
        if (e.msg_id != 0) out << " msg_id=" << e.msg_id;
        const std::string topic = field_text(e.topic, sizeof(e.topic));
        if (!topic.empty()) out << " topic=\"" << topic << '"';
        out << " data=[" << field_text(e.data, sizeof(e.data)) << "] (" << e.length << "b)\n";
      });
}

void prune_old_incident_reports(const std::string& dir) {
  const std::vector<std::string> paths = sorted_reports(dir);
  if (paths.size() <= K_INCIDENT_REPORTS_KEPT) return;
  for (std::size_t i = 0; i + K_INCIDENT_REPORTS_KEPT < paths.size(); ++i) ::unlink(paths[i].c_str());
}

std::optional<std::uint64_t> newest_incident_report_ms(const std::string& dir) {
  std::optional<std::uint64_t> newest;
  for (const std::string& path : fs_tools::list_dir_fs(dir, K_REPORT_GLOB)) {
    const std::string name = fs_tools::file_name(path);
    std::uint64_t ms = 0;
    const char* first = name.data() + K_REPORT_PREFIX.size();
    const char* last = name.data() + name.size() - K_REPORT_SUFFIX.size();
    const auto [end, error] = std::from_chars(first, last, ms);
    if (error != std::errc() || end != last) continue;
    if (!newest || *newest < ms) newest = ms;
  }
  return newest;
}

std::optional<IncidentRecord> parse_incident_report_file(const std::string& path) {
  detail::RecordFileReader file(path);
  if (!file.is_open()) return std::nullopt;
  IncidentRecord record;
  std::string line;
  while (std::getline(file.stream(), line)) {
    const std::string_view view(line);
    if (view.starts_with("pid: ")) {
      record.pid = detail::read_leading_int64(view.substr(5));
    } else if (view.starts_with("ts: ")) {
      record.ts = detail::read_leading_int64(view.substr(4));
    } else if (view.starts_with(K_TRIGGER_PREFIX)) {
      const std::size_t close = view.find(']', K_TRIGGER_PREFIX.size());
      if (close != std::string_view::npos) {
        record.level = view.substr(K_TRIGGER_PREFIX.size(), close - K_TRIGGER_PREFIX.size());
        if (close + 2 <= view.size()) record.message = view.substr(close + 2);
      }
      break;
    }
  }
  return record;
}

std::vector<IncidentRecord> read_incident_history(const std::string& dir, std::size_t max_records) {
  std::vector<IncidentRecord> records;
  for (const std::string& path : sorted_reports(dir)) {
    if (auto record = parse_incident_report_file(path)) records.push_back(std::move(*record));
  }
  detail::keep_last(records, max_records);
  return records;
}

}  // namespace velmarch
