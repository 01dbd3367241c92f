// sessions.log: one line when a process starts and one when it ends,
// appended to the application's own directory and never rewritten.
//
//   event=start ts=<s> pid=<n> exe=<path> user=<name> cwd=<dir> log_line=<n>
//       generation=<n> runtime=<text> args=<a|b|...>
//   event=stop ts=<s> pid=<n> duration_s=<s> log_line=<n> generation=<n>
//       runtime=<text> reason=<text to the end of the line>
//
// Values are written as they are; control bytes in them are written as
// blanks, so no value can start a line of its own. Readers report no errors:
// a missing file is an empty history and a line without "event=" is skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monotonic_clock.h"

namespace velmarch {

// Time stamps of the records: system clock at microsecond resolution.
using RecordTime = velmarch::MonotonicClock::wall_time;

// One parsed line of sessions.log, start or stop; fields that the line does
// not carry keep their defaults.
struct SessionRecord {
  bool is_start = false;
  RecordTime timestamp{};
  std::int64_t pid = 0;
  std::string executable_path;
  std::string user;
  std::string working_dir;
  std::string args;  // the '|'-joined list as stored
  std::chrono::seconds duration_seconds{0};
  std::string reason;
  std::string runtime_snapshot;
  std::uint64_t log_line = 0;
  std::uint64_t generation = 0;
};

// The start line, without its line feed.
std::string format_session_start(RecordTime ts, std::int64_t pid, std::string_view exe,
                                 std::string_view user, const std::vector<std::string>& args,
                                 std::uint64_t log_line, std::string_view cwd,
                                 std::uint64_t generation, std::string_view runtime);

// The stop line of a normal end, without its line feed.
std::string format_session_stop(RecordTime ts, std::int64_t pid, std::chrono::seconds duration,
                                std::string_view reason, std::uint64_t log_line,
                                std::uint64_t generation, std::string_view runtime);

// The line a record was read from: the start or stop form of its fields, the
// argument text split at each '|' (a trailing empty argument is not written).
std::string format_session_record(const SessionRecord& record);

// Appends `line` and a line feed to `path`; a file that cannot be opened loses
// the line, silently.
void append_session_line(const std::string& path, std::string_view line);

// Reads one line; empty when it holds no "event=" token.
std::optional<SessionRecord> parse_session_line(std::string_view line);

// The records of the file in file order; with `max_records` above 0 only the
// last `max_records`. A file that cannot be opened gives an empty list.
std::vector<SessionRecord> read_session_history(const std::string& path, std::size_t max_records);

// The current working directory, or an empty text when it cannot be read
// within 1,024 bytes.
std::string current_working_directory();

namespace detail {

// Whole seconds since the epoch (truncated toward zero), decimal.
std::string format_session_timestamp(RecordTime ts);

// That many seconds after the epoch from a decimal text: leading blanks and a
// sign accepted, reading stops at the first non-digit, no digits gives 0; a
// value beyond the range of the time point is held at its limit.
RecordTime parse_session_timestamp(std::string_view text);

// True when a stop reason begins with "crash:".
bool is_crash_session_reason(std::string_view reason);

// Milliseconds since the epoch of an application log line
// ("[label] [LEVEL] [%Y-%m-%d_%H:%M:%S.mmm] message"), its third bracketed
// group read as local time; empty when the line has no such time.
std::optional<std::int64_t> parse_app_log_line_timestamp_ms(std::string_view line);

}  // namespace detail
}  // namespace velmarch
