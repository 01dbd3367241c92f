// The events of the `logger` bus node: "log.entry", one log call of a bus log
// client, addressed to its process's `logger` node; and "log.line", one line
// the file logger wrote. Both are envelopes of decimal and text fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logger/log_level.h"

namespace velmarch {

struct LoggerEntry {
  static constexpr const char* K_BUS_TOPIC = "log.entry";

  LogLevel severity = LogLevel::INFO;
  std::string source;
  std::string message;
  std::string timestamp;
  std::uint32_t listener_address = 0;

  std::vector<std::uint8_t> build() const;

  // "severity" is read strictly (leading blanks and a sign, then digits; a
  // text that does not begin with a number or one beyond the 32-bit range
  // throws the conversion's exception) and keeps its low 8 bits;
  // "listener_address" is read leniently. Absent fields keep their defaults;
  // bytes that are no envelope throw std::invalid_argument.
  static LoggerEntry parse(const std::vector<std::uint8_t>& bytes);
};

struct LoggerLineEvent {
  static constexpr const char* K_BUS_TOPIC = "log.line";

  std::uint64_t line_number = 0;
  std::string text;  // the line without its line feed
  std::uint32_t source_address = 0;
  std::uint64_t generation = 0;

  std::vector<std::uint8_t> build() const;
  // Numbers read leniently; throws std::invalid_argument for no envelope.
  static LoggerLineEvent parse(const std::vector<std::uint8_t>& bytes);
};

// The strict integer reading of "severity" (std::stoi), low 8 bits.
LogLevel parse_log_level_strict(const std::string& text);

}  // namespace velmarch
