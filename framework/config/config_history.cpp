#include "framework/config/config_history.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "framework/system/files.h"

namespace velmarch {

namespace {

constexpr char K_UNIT_SEPARATOR = '\x1f';
constexpr std::string_view K_TS_TAG = "ts=";
constexpr std::string_view K_FIELD_TAG = " field=";
constexpr std::string_view K_OLD_TAG = " old=";
constexpr std::string_view K_NEW_TAG = "new=";

}  // namespace

std::string format_config_change_line(ConfigChangeTime when, const std::string& field, const std::string& old_value,
                                      const std::string& new_value) {
  std::string line;
  line.append(K_TS_TAG).append(detail::format_config_change_timestamp(when));
  line.append(K_FIELD_TAG).append(field);
  line.append(K_OLD_TAG).append(old_value);
  line.push_back(K_UNIT_SEPARATOR);
  line.append(K_NEW_TAG).append(new_value);
  return line;
}

void append_config_change_line(const std::string& path, const std::string& line) {
  const UniqueFd fd = open_cloexec(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return;
  const std::string text = line + "\n";
  write_all(fd.get(), text.data(), text.size());
}

std::optional<ConfigChangeRecord> parse_config_change_line(std::string_view line) {
  const std::size_t sep = line.find(K_UNIT_SEPARATOR);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, sep);
  const std::string_view tail = line.substr(sep + 1);
  if (head.substr(0, K_TS_TAG.size()) != K_TS_TAG) return std::nullopt;
  const std::size_t field_at = head.find(K_FIELD_TAG);
  if (field_at == std::string_view::npos) return std::nullopt;
  const std::size_t old_at = head.find(K_OLD_TAG, field_at);
  if (old_at == std::string_view::npos) return std::nullopt;

  ConfigChangeRecord record;
  // head starts with "ts=", so field_at >= 3 and old_at >= name_at.
  record.timestamp = detail::parse_config_change_timestamp(head.substr(K_TS_TAG.size(), field_at - K_TS_TAG.size()));
  const std::size_t name_at = field_at + K_FIELD_TAG.size();
  record.field = std::string(head.substr(name_at, old_at - name_at));
  record.old_value = std::string(head.substr(old_at + K_OLD_TAG.size()));
  if (tail.substr(0, K_NEW_TAG.size()) == K_NEW_TAG) record.new_value = std::string(tail.substr(K_NEW_TAG.size()));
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
  constexpr long long K_MAX_SECONDS = std::numeric_limits<microseconds::rep>::max() / 1000000;
  const std::string digits(text);
  const long long s = std::clamp(std::strtoll(digits.c_str(), nullptr, 10), -K_MAX_SECONDS, K_MAX_SECONDS);
  return ConfigChangeTime(std::chrono::duration_cast<microseconds>(seconds(s)));
}

}  // namespace detail

}  // namespace velmarch
