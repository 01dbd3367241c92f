#include "framework/app/protocol/envelope_fields.h"

#include "framework/app/records/lenient_number.h"

namespace velmarch::detail {

EnvelopeFieldReader::EnvelopeFieldReader(const std::vector<std::uint8_t>& bytes)
    : envelope_(bus::decode_envelope(bytes)) {}

const std::string* EnvelopeFieldReader::find(const std::string& key) const {
  const auto it = envelope_.fields.find(key);
  return it == envelope_.fields.end() ? nullptr : &it->second;
}

void EnvelopeFieldReader::read(const std::string& key, std::string& out) const {
  if (const std::string* value = find(key)) out = *value;
}

void EnvelopeFieldReader::read(const std::string& key, std::uint64_t& out) const {
  if (const std::string* value = find(key)) out = read_leading_uint64(*value);
}

void EnvelopeFieldReader::read(const std::string& key, std::uint32_t& out) const {
  if (const std::string* value = find(key)) out = static_cast<std::uint32_t>(read_leading_uint64(*value));
}

void EnvelopeFieldReader::read(const std::string& key, std::int64_t& out) const {
  if (const std::string* value = find(key)) out = read_leading_int64(*value);
}

void EnvelopeFieldReader::read(const std::string& key, std::int32_t& out) const {
  if (const std::string* value = find(key)) out = static_cast<std::int32_t>(read_leading_int64(*value));
}

void EnvelopeFieldReader::read_status(bool& ok, std::string& error) const {
  const std::string* status = find("status");
  ok = status != nullptr && *status == "ok";
  error.clear();
  read("error", error);
}

std::vector<std::string> EnvelopeFieldReader::payload_lines() const {
  std::vector<std::string> lines;
  for_each_payload_line([&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

EnvelopeFieldWriter& EnvelopeFieldWriter::text(const std::string& key, std::string value) {
  envelope_.fields[key] = std::move(value);
  return *this;
}

EnvelopeFieldWriter& EnvelopeFieldWriter::status(bool ok, const std::string& error) {
  text("status", ok ? "ok" : "error");
  if (!error.empty()) text("error", error);
  return *this;
}

EnvelopeFieldWriter& EnvelopeFieldWriter::lines(const std::vector<std::string>& lines) {
  auto& p = envelope_.payload;
  p.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) p.push_back('\n');
    p.insert(p.end(), lines[i].begin(), lines[i].end());
  }
  return *this;
}

std::vector<std::uint8_t> EnvelopeFieldWriter::build() const { return bus::encode_envelope(envelope_); }

}  // namespace velmarch::detail
