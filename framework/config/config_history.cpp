#include "framework/config/config_history.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "framework/system/files.h"

namespace velmarch {

namespace {

constexpr char kUnitSeparator = '\x1f';
constexpr std::string_view kTsTag = "ts=";
constexpr std::string_view kFieldTag = " field=";
constexpr std::string_view kOldTag = " old=";
constexpr std::string_view kNewTag = "new=";

}  // namespace

std::string format_config_change_line(ConfigChangeTime when, const std::string& field, const std::string& old_value,
                                      const std::string& new_value) {
  std::string line;
  line.append(kTsTag).append(detail::format_config_change_timestamp(when));
  line.append(kFieldTag).append(field);
  line.append(kOldTag).append(old_value);
  line.push_back(kUnitSeparator);
  line.append(kNewTag).append(new_value);
  return line;
}

void append_config_change_line(const std::string& path, const std::string& line) {
  const UniqueFd fd = open_cloexec(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return;
  const std::string text = line + "\n";
  write_all(fd.get(), text.data(), text.size());
}

std::optional<ConfigChangeRecord> parse_config_change_line(std::string_view line) {
  const std::size_t sep = line.find(kUnitSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, sep);
  const std::string_view tail = line.substr(sep + 1);
  if (head.substr(0, kTsTag.size()) != kTsTag) return std::nullopt;
  const std::size_t field_at = head.find(kFieldTag);
  if (field_at == std::string_view::npos) return std::nullopt;
  const std::size_t old_at = head.find(kOldTag, field_at);
  if (old_at == std::string_view::npos) return std::nullopt;

  ConfigChangeRecord record;
  // head starts with "ts=", so field_at >= 3 and old_at >= name_at.
  record.timestamp = detail::parse_config_change_timestamp(head.substr(kTsTag.size(), field_at - kTsTag.size()));
  const std::size_t name_at = field_at + kFieldTag.size();
  record.field = std::string(head.substr(name_at, old_at - name_at));
  record.old_value = std::string(head.substr(old_at + kOldTag.size()));
  if (tail.substr(0, kNewTag.size()) == kNewTag) record.new_value = std::string(tail.substr(kNewTag.size()));
  return record;
}

std::vector<ConfigChangeRecord> read_config_history(const std::string& path, std::size_t max_records) {
  std::vector<ConfigChangeRecord> records;
  std::ifstream in(path, std::ios::binary);
  if (!in) return records;
  std::string line;
  while (std::getline(in, line)) {
    if (auto record = parse_config_change_line(line)) records.push_back(std::move(*record));
  }
  if (max_records != 0 && records.size() > max_records) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(max_records));
  }
  return records;
}

namespace detail {

std::string format_config_change_timestamp(ConfigChangeTime when) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

ConfigChangeTime parse_config_change_timestamp(std::string_view text) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  constexpr long long kMaxSeconds = std::numeric_limits<microseconds::rep>::max() / 1000000;
  const std::string digits(text);
  const long long s = std::clamp(std::strtoll(digits.c_str(), nullptr, 10), -kMaxSeconds, kMaxSeconds);
  return ConfigChangeTime(std::chrono::duration_cast<microseconds>(seconds(s)));
}

}  // namespace detail

}  // namespace velmarch
