#include "framework/app/protocol/log_envelopes.h"

#include "framework/app/protocol/envelope_fields.h"

namespace velmarch {

LogLevel parse_log_level_strict(const std::string& text) {
  return static_cast<LogLevel>(static_cast<std::uint8_t>(std::stoi(text)));
}

std::vector<std::uint8_t> LoggerEntry::build() const {
  return detail::EnvelopeFieldWriter()
      .number("severity", static_cast<unsigned>(severity))
      .text("source", source)
      .text("message", message)
      .text("timestamp", timestamp)
      .number("listener_address", listener_address)
      .build();
}

LoggerEntry LoggerEntry::parse(const std::vector<std::uint8_t>& bytes) {
  const detail::EnvelopeFieldReader reader(bytes);
  LoggerEntry entry;
  if (const std::string* severity = reader.find("severity")) entry.severity = parse_log_level_strict(*severity);
  reader.read("source", entry.source);
  reader.read("message", entry.message);
  reader.read("timestamp", entry.timestamp);
  reader.read("listener_address", entry.listener_address);
  return entry;
}

std::vector<std::uint8_t> LoggerLineEvent::build() const {
  return detail::EnvelopeFieldWriter()
      .number("line_number", line_number)
      .text("text", text)
      .number("generation", generation)
      .number("source_address", source_address)
      .build();
}

LoggerLineEvent LoggerLineEvent::parse(const std::vector<std::uint8_t>& bytes) {
  const detail::EnvelopeFieldReader reader(bytes);
  LoggerLineEvent event;
  reader.read("line_number", event.line_number);
  reader.read("text", event.text);
  reader.read("generation", event.generation);
  reader.read("source_address", event.source_address);
  return event;
}

}  // namespace velmarch
