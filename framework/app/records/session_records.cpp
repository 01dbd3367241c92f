#include "framework/app/records/session_records.h"

#include <unistd.h>

#include <ctime>
#include <deque>
#include <limits>

#include "framework/app/records/lenient_number.h"
#include "framework/app/records/record_file.h"

namespace velmarch {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

void append_field(std::string& line, std::string_view key, std::string_view value) {
  line += key;
  line += detail::sanitize_record_text(value);
}

void append_number(std::string& line, std::string_view key, std::uint64_t value) {
  line += key;
  line += std::to_string(value);
}

void append_signed(std::string& line, std::string_view key, std::int64_t value) {
  line += key;
  line += std::to_string(value);
}

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> args;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t bar = text.find('|', begin);
    if (bar == std::string_view::npos) {
      args.emplace_back(text.substr(begin));
      break;
    }
    args.emplace_back(text.substr(begin, bar - begin));
    begin = bar + 1;
  }
  return args;
}

}  // namespace

std::string format_session_start(RecordTime ts, std::int64_t pid, std::string_view exe,
                                 std::string_view user, const std::vector<std::string>& args,
                                 std::uint64_t log_line, std::string_view cwd,
                                 std::uint64_t generation, std::string_view runtime) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += '|';
    joined += args[i];
  }
  std::string line = "event=start ts=" + detail::format_session_timestamp(ts);
  append_signed(line, " pid=", pid);
  append_field(line, " exe=", exe);
  append_field(line, " user=", user);
  append_field(line, " cwd=", cwd);
  append_number(line, " log_line=", log_line);
  append_number(line, " generation=", generation);
  append_field(line, " runtime=", runtime);
  append_field(line, " args=", joined);
  return line;
}

std::string format_session_stop(RecordTime ts, std::int64_t pid, seconds duration,
                                std::string_view reason, std::uint64_t log_line,
                                std::uint64_t generation, std::string_view runtime) {
  std::string line = "event=stop ts=" + detail::format_session_timestamp(ts);
  append_signed(line, " pid=", pid);
  append_signed(line, " duration_s=", duration.count());
  append_number(line, " log_line=", log_line);
  append_number(line, " generation=", generation);
  append_field(line, " runtime=", runtime);
  append_field(line, " reason=", reason);
  return line;
}

std::string format_session_record(const SessionRecord& r) {
  if (r.is_start) {
    return format_session_start(r.timestamp, r.pid, r.executable_path, r.user, split_args(r.args),
                                r.log_line, r.working_dir, r.generation, r.runtime_snapshot);
  }
  return format_session_stop(r.timestamp, r.pid, r.duration_seconds, r.reason, r.log_line,
                             r.generation, r.runtime_snapshot);
}

void append_session_line(const std::string& path, std::string_view line) {
  std::string text(line);
  text += '\n';
  detail::append_to_file(path, text);
}

std::optional<SessionRecord> parse_session_line(std::string_view line) {
  SessionRecord record;
  bool seen_event = false;
  std::size_t pos = 0;
  while (const auto token = detail::next_field_token(line, pos)) {
    const std::string_view key = token->key;
    const std::string_view value = token->value;
    if (key == "event") {
      record.is_start = value == "start";
      seen_event = true;
    } else if (key == "ts") {
      record.timestamp = detail::parse_session_timestamp(value);
    } else if (key == "pid") {
      record.pid = detail::read_leading_int64(value);
    } else if (key == "exe") {
      record.executable_path = value;
    } else if (key == "user") {
      record.user = value;
    } else if (key == "cwd") {
      record.working_dir = value;
    } else if (key == "args") {
      record.args = value;
    } else if (key == "runtime") {
      // The snapshot may hold blanks: it runs up to the field that follows it,
      // and the tokens inside it belong to it, not to the record.
      const std::size_t start = token->begin + key.size() + 1;
      std::size_t end = line.find(record.is_start ? " args=" : " reason=", start);
      if (end == std::string_view::npos) end = line.size();
      record.runtime_snapshot = line.substr(start, end - start);
      pos = end;
    } else if (key == "duration_s") {
      record.duration_seconds = seconds(detail::read_leading_int64(value));
    } else if (key == "log_line") {
      record.log_line = detail::read_leading_uint64(value);
    } else if (key == "generation") {
      record.generation = detail::read_leading_uint64(value);
    } else if (key == "reason") {
      record.reason = line.substr(token->begin + key.size() + 1);
      break;
    }
  }
  if (!seen_event) return std::nullopt;
  return record;
}

std::vector<SessionRecord> read_session_history(const std::string& path, std::size_t max_records) {
  detail::RecordFileReader file(path);
  std::deque<SessionRecord> kept;
  std::string line;
  while (std::getline(file.stream(), line)) {
    auto record = parse_session_line(line);
    if (!record) continue;
    kept.push_back(std::move(*record));
    if (max_records != 0 && kept.size() > max_records) kept.pop_front();
  }
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

std::string current_working_directory() {
  char buf[1024];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

namespace detail {

std::string format_session_timestamp(RecordTime ts) {
  return std::to_string(std::chrono::duration_cast<seconds>(ts.time_since_epoch()).count());
}

RecordTime parse_session_timestamp(std::string_view text) {
  constexpr std::int64_t K_LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  std::int64_t s = read_leading_int64(text);
  if (s > K_LIMIT) s = K_LIMIT;
  if (s < -K_LIMIT) s = -K_LIMIT;
  return RecordTime(seconds(s));
}

bool is_crash_session_reason(std::string_view reason) { return reason.starts_with("crash:"); }

std::optional<std::int64_t> parse_app_log_line_timestamp_ms(std::string_view line) {
  std::string_view token;
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t open = line.find('[', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    token = line.substr(open + 1, close - open - 1);
    pos = close + 1;
  }
  const std::string text(token);
  std::tm tm{};
  tm.tm_isdst = -1;
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%d_%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  const std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  std::uint64_t ms = 0;
  if (*rest == '.' && rest[1] >= '0' && rest[1] <= '9') ms = read_leading_uint64(rest + 1);
  constexpr std::int64_t K_MAX = std::numeric_limits<std::int64_t>::max();
  const std::int64_t base = static_cast<std::int64_t>(secs) * 1000;
  if (ms > static_cast<std::uint64_t>(K_MAX)) ms = static_cast<std::uint64_t>(K_MAX);
  if (base > 0 && ms > static_cast<std::uint64_t>(K_MAX - base)) return K_MAX;
  return base + static_cast<std::int64_t>(ms);
}

}  // namespace detail
}  // namespace velmarch
