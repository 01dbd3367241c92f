// The change history `config_history.log` beside the settings file: one line
// per recorded change, "ts=<seconds> field=<name> old=<text>\x1Fnew=<text>",
// only ever appended to.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monotonic_clock.h"

namespace velmarch {

using ConfigChangeTime = velmarch::MonotonicClock::wall_time;

struct ConfigChangeRecord {
  ConfigChangeTime timestamp{};  // whole seconds when read back
  std::string field;
  std::string old_value;
  std::string new_value;
};

// One history line for a change at `when`, without the line end.
std::string format_config_change_line(ConfigChangeTime when, const std::string& field, const std::string& old_value,
                                      const std::string& new_value);

// Appends `line` and "\n" to the file at `path` (created when absent) with
// one write; the line is dropped silently when the file cannot be written.
void append_config_change_line(const std::string& path, const std::string& line);

// The record of one history line (without its line end); empty when the
// line does not have the history form.
std::optional<ConfigChangeRecord> parse_config_change_line(std::string_view line);

// The records of the file at `path` in file order, lines without the form
// skipped; with `max_records` not 0 only the last that many. A file that
// cannot be read gives none.
std::vector<ConfigChangeRecord> read_config_history(const std::string& path, std::size_t max_records);

namespace detail {

// Decimal whole seconds since the epoch, truncated toward zero.
std::string format_config_change_timestamp(ConfigChangeTime when);

// strtoll of `text` as seconds since the epoch (clamped to what the time
// point can hold); the epoch when `text` is not a number.
ConfigChangeTime parse_config_change_timestamp(std::string_view text);

}  // namespace detail

}  // namespace velmarch
