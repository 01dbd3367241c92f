#include "framework/app/records/crash_records.h"

#include <cstdlib>
#include <system_error>

#include "framework/app/records/lenient_number.h"
#include "framework/app/records/record_file.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {
namespace {

constexpr std::string_view K_HEADER_LEAD = "=== crash ===";
constexpr std::string_view K_ACTIVITY_LINE = "--- recent activity ---";
constexpr std::string_view K_DETAIL_PREFIX = "detail: ";

void append_text_field(std::string& line, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  line += ' ';
  line += key;
  line += '=';
  line += value;
}

}  // namespace

std::string format_crash_header_line(const CrashRecord& r) {
  std::string line = "=== crash === signum=" + std::to_string(r.signum) + " pid=" + std::to_string(r.pid) +
                     " ts=" + std::to_string(r.ts) + " ts_ms=" + std::to_string(r.ts_ms);
  append_text_field(line, "addr", r.addr);
  append_text_field(line, "version", r.version);
  append_text_field(line, "build_ts", r.build_ts);
  append_text_field(line, "build_machine", r.build_machine);
  append_text_field(line, "build_user", r.build_user);
  append_text_field(line, "commit", r.commit);
  append_text_field(line, "build_type", r.build_type);
  append_text_field(line, "compiler", r.compiler);
  return line;
}

std::vector<CrashRecord> read_crash_history(const std::string& path, std::size_t max_records,
                                            std::size_t max_backtrace_lines, std::size_t skip_from_end) {
  detail::RecordFileReader file(path);
  if (!file.is_open()) return {};
  std::vector<CrashRecord> records = detail::parse_crash_history_stream(file.stream(), 0, max_backtrace_lines);
  records.resize(records.size() - std::min(skip_from_end, records.size()));
  detail::keep_last(records, max_records);
  return records;
}

std::vector<std::string> crash_trace_for_record(const std::string& path, std::int64_t pid,
                                                std::int64_t ts) {
  detail::RecordFileReader file(path);
  std::vector<std::string> lines;
  bool found = false;
  bool in_match = false;
  bool in_activity = false;
  std::string line;
  while (std::getline(file.stream(), line)) {
    if (detail::is_crash_header_line(line)) {
      if (found) break;
      CrashRecord header;
      detail::parse_crash_header_line(line, header);
      in_match = found = header.pid == pid && header.ts == ts;
      in_activity = false;
    } else if (in_match && in_activity) {
      lines.push_back(line);
    } else if (in_match && line == K_ACTIVITY_LINE) {
      in_activity = true;
    }
  }
  return lines;
}

void trim_crash_log(const std::string& path, std::uint64_t limit, std::uint64_t keep) {
  std::error_code ec;
  const std::uint64_t size = fs_tools::file_size(path, ec);
  if (ec || size <= limit) return;
  detail::RecordFileReader file(path);
  if (!file.is_open()) return;
  std::vector<std::string> lines;
  std::vector<std::size_t> headers;
  for (std::string line; std::getline(file.stream(), line);) {
    if (detail::is_crash_header_line(line)) headers.push_back(lines.size());
    lines.push_back(std::move(line));
  }
  if (headers.size() < 2) return;
  // Bytes from each header to the end of the file, newest header first.
  std::size_t chosen = headers.back();
  std::uint64_t tail = 0;
  std::size_t next_header = headers.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    tail += lines[i].size() + 1;
    if (next_header > 0 && i == headers[next_header - 1]) {
      --next_header;
      if (tail <= keep) chosen = i;
    }
  }
  if (chosen == 0) return;
  std::string text;
  for (std::size_t i = chosen; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  replace_file(path, text, ReplaceOptions{true, true});
}

namespace detail {

bool is_crash_header_line(std::string_view line) { return line.starts_with(K_HEADER_LEAD); }

void parse_crash_header_line(std::string_view line, CrashRecord& r) {
  std::size_t pos = 0;
  while (const auto token = next_field_token(line, pos)) {
    const std::string_view key = token->key;
    const std::string_view value = token->value;
    if (key == "signum") {
      r.signum = static_cast<std::int32_t>(read_leading_int64(value));
    } else if (key == "pid") {
      r.pid = read_leading_int64(value);
    } else if (key == "ts") {
      r.ts = read_leading_int64(value);
    } else if (key == "ts_ms") {
      r.ts_ms = static_cast<std::uint32_t>(read_leading_uint64(value));
    } else if (key == "addr") {
      r.addr = value;
    } else if (key == "version") {
      r.version = value;
    } else if (key == "build_ts") {
      r.build_ts = value;
    } else if (key == "build_machine") {
      r.build_machine = value;
    } else if (key == "build_user") {
      r.build_user = value;
    } else if (key == "commit") {
      r.commit = value;
    } else if (key == "build_type") {
      r.build_type = value;
    } else if (key == "compiler") {
      r.compiler = value;
    }
  }
}

std::optional<CrashRecord> CrashRecordReader::add(std::string_view line) {
  if (is_crash_header_line(line)) {
    std::optional<CrashRecord> ended = std::move(current_);
    current_.emplace();
    parse_crash_header_line(line, *current_);
    stack_line_count_ = 0;
    in_activity_ = false;
    return ended;
  }
  if (!current_ || in_activity_) return std::nullopt;
  CrashRecord& r = *current_;
  if (line == K_ACTIVITY_LINE) {
    in_activity_ = true;
  } else if (line.starts_with(K_DETAIL_PREFIX)) {
    r.detail = line.substr(K_DETAIL_PREFIX.size());
  } else if (max_backtrace_lines_ == 0 || stack_line_count_ < max_backtrace_lines_) {
    ++stack_line_count_;
    if (stack_lines_) {
      stack_lines_(line);
    } else {
      r.backtrace.emplace_back(line);
    }
  }
  return std::nullopt;
}

std::optional<CrashRecord> CrashRecordReader::finish() {
  std::optional<CrashRecord> last = std::move(current_);
  current_.reset();
  in_activity_ = false;
  return last;
}

std::vector<CrashRecord> parse_crash_history_stream(std::istream& in, std::size_t max_records,
                                                    std::size_t max_backtrace_lines) {
  std::vector<CrashRecord> records;
  CrashRecordReader reader(max_backtrace_lines);
  std::string line;
  while (std::getline(in, line)) {
    if (std::optional<CrashRecord> record = reader.add(line)) records.push_back(std::move(*record));
  }
  if (std::optional<CrashRecord> record = reader.finish()) records.push_back(std::move(*record));
  detail::keep_last(records, max_records);
  return records;
}

std::optional<CrashRecord> find_matching_crash_record(const std::vector<CrashRecord>& records,
                                                      std::int64_t pid, RecordTime when) {
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const CrashRecord* best = nullptr;
  std::uint64_t best_distance = 0;
  for (const CrashRecord& r : records) {
    if (r.pid != pid) continue;
    // Differences of two int64 values fit an unsigned 64-bit magnitude.
    const std::uint64_t distance = r.ts >= secs ? static_cast<std::uint64_t>(r.ts) - static_cast<std::uint64_t>(secs)
                                                : static_cast<std::uint64_t>(secs) - static_cast<std::uint64_t>(r.ts);
    if (best == nullptr || distance < best_distance) {
      best = &r;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace detail
}  // namespace velmarch
