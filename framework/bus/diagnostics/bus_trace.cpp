#include "framework/bus/diagnostics/bus_trace.h"

#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/topic.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace velmarch::bus {

namespace detail {

void copy_truncated(char* dst, size_t capacity, const char* src, size_t length) {
  if (capacity == 0) return;
  const size_t limit = capacity - 1;
  const size_t n = std::min(length, limit);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  if (length > limit && limit >= 4) std::memset(dst + limit - 3, '.', 3);
}

}  // namespace detail

std::string format_bus_trace_data(const std::vector<uint8_t>& payload) {
  const auto envelope = try_decode_envelope(payload);
  if (!envelope) return "(raw " + std::to_string(payload.size()) + "b)";
  std::string text;
  bool first = true;
  for (const auto& [key, value] : envelope->fields) {
    if (!first) text += ' ';
    first = false;
    text += key;
    text += '=';
    text += value;
  }
  return text;
}

std::string format_bus_trace_entry(const BusTraceEntry& entry) {
  const auto seconds = static_cast<time_t>(entry.timestamp_us / 1000000);
  const auto micros = static_cast<unsigned>(entry.timestamp_us % 1000000);
  std::tm utc{};
  char when[40] = "";
  if (gmtime_r(&seconds, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06uZ ", micros);

  std::ostringstream os;
  os << when << fraction;
  os << (entry.direction == 'T' ? "TX" : entry.direction == 'R' ? "RX" : "?") << ' ';
  os << entry.type << ' ' << entry.source << " -> " << entry.destination;
  if (entry.msg_id != 0) os << " msg_id=" << entry.msg_id;
  const std::string topic(entry.topic, strnlen(entry.topic, sizeof entry.topic));
  if (!topic.empty()) os << " topic=\"" << topic << '"';
  os << " data=[" << std::string(entry.data, strnlen(entry.data, sizeof entry.data)) << "] ("
     << entry.length << "b)";
  return os.str();
}

}  // namespace velmarch::bus
