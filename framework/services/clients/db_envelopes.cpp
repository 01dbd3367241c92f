#include "framework/services/clients/db_envelopes.h"

#include <limits>
#include <string_view>
#include <unordered_map>

#include "framework/bus/wire/envelope.h"
#include "framework/text/split_text.h"

namespace velmarch::database {

namespace {

using Fields = std::unordered_map<std::string, std::string>;

DbBytes encode(Fields fields, const std::string& payload = {}) {
  return bus::encode_envelope(bus::Envelope{std::move(fields), DbBytes(payload.begin(), payload.end())});
}

bool status_ok(const bus::Envelope& envelope) {
  const auto it = envelope.fields.find("status");
  return it != envelope.fields.end() && it->second == "ok";
}

void read_number(const bus::Envelope& envelope, const std::string& key, std::uint64_t& out) {
  const auto it = envelope.fields.find(key);
  if (it != envelope.fields.end()) out = read_leading_digits(it->second);
}

// The pieces of `text` as the database envelopes' lists are cut: each
// separator ends one.
std::vector<std::string> split(std::string_view text, char separator) {
  const std::vector<std::string_view> pieces = split_text(text, separator, SplitEnds::kTerminated);
  return {pieces.begin(), pieces.end()};
}

std::string_view payload_text(const bus::Envelope& envelope) {
  return {reinterpret_cast<const char*>(envelope.payload.data()), envelope.payload.size()};
}

}  // namespace

std::uint64_t read_leading_digits(const std::string& text) {
  constexpr std::uint64_t K_MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (K_MAX - digit) / 10) return K_MAX;
    value = value * 10 + digit;
  }
  return value;
}

DbBytes DbInfoRequest::build() const { return {}; }

void for_each_table_line(std::string_view payload, const std::function<void(const DbTableLine&)>& each) {
  for_each_piece(payload, '\n', [&each](std::string_view line) {
    const std::size_t first = line.find('|');
    if (first == std::string_view::npos) return;
    const std::size_t second = line.find('|', first + 1);
    if (second == std::string_view::npos) return;
    each(DbTableLine{line.substr(0, first),
                     read_leading_digits(std::string(line.substr(first + 1, second - first - 1))),
                     line.substr(second + 1)});
  });
}

void for_each_table(std::string_view payload, const std::function<void(DbTableInfo&&)>& each) {
  for_each_table_line(payload, [&each](const DbTableLine& line) {
    each(DbTableInfo{std::string(line.name), line.row_count, split(line.columns, ',')});
  });
}

DbInfoReply DbInfoReply::parse(const DbBytes& bytes, bool with_tables) {
  const bus::Envelope envelope = bus::decode_envelope(bytes);
  DbInfoReply reply;
  reply.ok = status_ok(envelope);
  reply.name = field_or_empty(envelope, "name");
  reply.path = field_or_empty(envelope, "path");
  reply.loaded = field_or_empty(envelope, "loaded") == "1";
  if (with_tables) {
    for_each_table(payload_text(envelope), [&reply](DbTableInfo&& table) { reply.tables.push_back(std::move(table)); });
  }
  return reply;
}

DbBytes DbTableReadRequest::build() const {
  return encode({{"db_name", db_name},
                 {"table_name", table_name},
                 {"from_row", std::to_string(from_row)},
                 {"to_row", std::to_string(to_row)}});
}

DbTableReadReply DbTableReadReply::parse(const DbBytes& bytes) {
  const bus::Envelope envelope = bus::decode_envelope(bytes);
  DbTableReadReply reply;
  reply.ok = status_ok(envelope);
  reply.error = field_or_empty(envelope, "error");
  read_number(envelope, "total_rows", reply.total_rows);
  read_number(envelope, "from_row", reply.from_row);
  reply.columns = split(field_or_empty(envelope, "columns"), ',');
  reply.rows = split(payload_text(envelope), '\n');
  return reply;
}

DbBytes DbEditCellRequest::build() const {
  return encode({{"db_name", db_name},
                 {"table_name", table_name},
                 {"row_index", std::to_string(row_index)},
                 {"column_index", std::to_string(column_index)}},
                value);
}

DbBytes DbDeleteRowRequest::build() const {
  return encode({{"db_name", db_name}, {"table_name", table_name}, {"row_index", std::to_string(row_index)}});
}

DbBytes DbClearTableRequest::build() const { return encode({{"db_name", db_name}, {"table_name", table_name}}); }

DbWriteReply DbWriteReply::parse(const DbBytes& bytes) {
  const bus::Envelope envelope = bus::decode_envelope(bytes);
  return DbWriteReply{status_ok(envelope), field_or_empty(envelope, "error")};
}

}  // namespace velmarch::database
