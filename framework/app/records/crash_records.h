// crash.log: one record per crash, newest last. A record runs from its header
// line ("=== crash === signum=... pid=... ts=... ts_ms=... [addr=0x...]
// version=... compiler=...") to the next header: the crashing thread's stack
// lines, a "detail: " line for an uncaught exception, and for a fatal signal
// "--- recent activity ---" followed by the merged recent log calls and bus
// frames. These are the readers and the start-up trim; the writers that run
// inside the signal handler are CrashLog's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/records/session_records.h"

namespace velmarch {

// crash.log is trimmed at start-up once it is larger than 1 MiB, to its
// newest whole records within half of that: each rewrite then writes at most
// as much as the records grew since the one before, and a crash loop writes
// about its own records rather than the whole file at every start.
constexpr std::uint64_t K_CRASH_LOG_MAX_BYTES = 1'048'576;
constexpr std::uint64_t K_CRASH_LOG_TRIMMED_BYTES = K_CRASH_LOG_MAX_BYTES / 2;

// One record of crash.log as read back.
struct CrashRecord {
  std::int64_t ts = 0;
  std::uint32_t ts_ms = 0;
  std::int64_t pid = 0;
  std::int32_t signum = 0;
  std::string addr;    // as written, "0x..."
  std::string detail;  // the exception text of an uncaught exception
  std::vector<std::string> backtrace;
  std::string version;
  std::string build_ts;
  std::string build_machine;
  std::string build_user;
  std::string commit;
  std::string build_type;
  std::string compiler;
};

// The header line of a record, without its line feed; the texts after ts_ms
// appear only when not empty.
std::string format_crash_header_line(const CrashRecord& record);

// The records of the file, oldest first, each with at most
// `max_backtrace_lines` stack lines (0: all); then the newest `skip_from_end`
// dropped; then, with `max_records` above 0, only the last `max_records`
// kept. A file that cannot be opened gives an empty list.
std::vector<CrashRecord> read_crash_history(const std::string& path, std::size_t max_records,
                                            std::size_t max_backtrace_lines, std::size_t skip_from_end);

// The recent-activity lines of the first record whose header has exactly this
// pid and ts; empty when none matches or the record has no activity part.
std::vector<std::string> crash_trace_for_record(const std::string& path, std::int64_t pid,
                                                std::int64_t ts);

// When the file is larger than `limit` bytes and holds two records or more,
// keeps its newest whole records that fit in `keep` bytes (at most `limit`),
// at least the newest one; lines before the first header go too. The new
// content is written to a temporary file and renamed over the old one, so a
// crash during the trim loses no record. A file that cannot be read or
// replaced is left.
void trim_crash_log(const std::string& path, std::uint64_t limit = K_CRASH_LOG_MAX_BYTES,
                    std::uint64_t keep = K_CRASH_LOG_TRIMMED_BYTES);

namespace detail {

// True for a line that starts a record.
bool is_crash_header_line(std::string_view line);

// Fills the header fields of `record` from a header line; numbers that are
// not numbers read as their leading digits or 0.
void parse_crash_header_line(std::string_view line, CrashRecord& record);

// The records of a crash text, oldest first; 0 means no limit for either
// number (`max_records` keeps the last ones).
std::vector<CrashRecord> parse_crash_history_stream(std::istream& in, std::size_t max_records,
                                                    std::size_t max_backtrace_lines);

// Reads the records of a crash text line by line, as
// parse_crash_history_stream does, holding one record at a time.
class CrashRecordReader {
 public:
  // Receives each stack line of the record being read, as it comes.
  using StackLines = std::function<void(std::string_view line)>;

  // At most `max_backtrace_lines` stack lines a record (0: all). With
  // `stack_lines`, they go to it instead of into the records' backtraces,
  // so that a record of many lines is never held whole.
  explicit CrashRecordReader(std::size_t max_backtrace_lines, StackLines stack_lines = nullptr)
      : max_backtrace_lines_(max_backtrace_lines), stack_lines_(std::move(stack_lines)) {}
  // Takes the next line; the record that a header line ends, if any.
  std::optional<CrashRecord> add(std::string_view line);
  // After the last line: the last record, if any.
  std::optional<CrashRecord> finish();
  // The record being read, once its header line came.
  const CrashRecord* current() const { return current_ ? &*current_ : nullptr; }

 private:
  const std::size_t max_backtrace_lines_;
  const StackLines stack_lines_;
  std::optional<CrashRecord> current_;
  std::size_t stack_line_count_ = 0;  // of the current record
  bool in_activity_ = false;
};

// The record of `pid` whose ts is nearest to `when` in whole seconds; the
// earliest such record on equal distance. Empty when none has that pid.
std::optional<CrashRecord> find_matching_crash_record(const std::vector<CrashRecord>& records,
                                                      std::int64_t pid, RecordTime when);

}  // namespace detail
}  // namespace velmarch
