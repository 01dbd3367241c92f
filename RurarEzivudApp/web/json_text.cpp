#include "RurarEzivudApp/web/json_text.h"

#include <optional>
#include <utility>

#include "framework/app/records/crash_records.h"
#include "framework/app/records/session_records.h"
#include "framework/config/config_envelopes.h"
#include "framework/services/clients/db_envelopes.h"
#include "RurarEzivudApp/web/json_helpers.h"

namespace rurarezivud::json_text {

namespace {

using velmarch::bus::field_or_empty;
using velmarch::detail::EnvelopeFieldReader;

std::string_view payload_text(const velmarch::bus::Envelope& envelope) {
  return {reinterpret_cast<const char*>(envelope.payload.data()), envelope.payload.size()};
}

template <class Reply>
Reply read_app_control_reply(const Bytes& bytes) {
  Reply reply{false, EnvelopeFieldReader(bytes)};
  std::string error;
  reply.reply.read_status(reply.ok, error);
  return reply;
}

std::uint64_t unsigned_field(const EnvelopeFieldReader& reader, const std::string& key) {
  std::uint64_t value = 0;
  reader.read(key, value);
  return value;
}

// The elements `each_element` hands to its callback, written by `write_one`
// as one array.
template <class EachElement, class WriteOne>
void array(Writer& out, EachElement&& each_element, WriteOne&& write_one) {
  out.raw("[");
  bool first = true;
  each_element([&](auto&& element) {
    if (!first) out.raw(",");
    first = false;
    write_one(element);
  });
  out.raw("]");
}

// json_helpers::crash_record of a record without stack lines, cut where
// they go: the text up to its backtrace's "[" and the text from its "]" on.
// No string value holds the key's text, whose quotes would be escaped.
std::pair<std::string, std::string> crash_record_around_backtrace(const velmarch::CrashRecord& record) {
  static constexpr std::string_view K_BACKTRACE = "\"backtrace\":[";
  std::string text = json_helpers::crash_record(record).dump();
  const std::size_t at = text.find(K_BACKTRACE) + K_BACKTRACE.size();
  std::string after = text.substr(at);
  text.resize(at);
  return {std::move(text), std::move(after)};
}

// The pieces of `text` between `separator`s, as the database replies' lists
// are cut, as one array of strings.
void write_pieces(std::string_view text, char separator, Writer& out) {
  array(
      out, [text, separator](auto&& each) { velmarch::database::for_each_piece(text, separator, each); },
      [&out](std::string_view piece) { out.string(piece); });
}

void write_lines(const EnvelopeFieldReader& reply, Writer& out) {
  array(
      out, [&reply](auto&& each) { reply.for_each_payload_line(each); },
      [&out](std::string_view line) { out.string(line); });
}

}  // namespace

void Writer::raw(std::string_view text) {
  size_ += text.size();
  if (out_ != nullptr) out_->append(text);
}

void Writer::string(std::string_view text) {
  std::string& target = out_ != nullptr ? *out_ : scratch_;
  const std::size_t before = target.size();
  velmarch::json::Value::write_string(std::string(text), target);
  size_ += target.size() - before;
  scratch_.clear();
}

void Writer::number(double n) {
  std::string& target = out_ != nullptr ? *out_ : scratch_;
  const std::size_t before = target.size();
  velmarch::json::Value::write_number(n, target);
  size_ += target.size() - before;
  scratch_.clear();
}

void Writer::value(const velmarch::json::Value& v) { raw(v.dump()); }

SessionList SessionList::parse(const Bytes& bytes) { return read_app_control_reply<SessionList>(bytes); }

void SessionList::write(Writer& out) const {
  array(
      out,
      [this](auto&& each) {
        reply.for_each_payload_line([&](std::string_view line) {
          if (const std::optional<velmarch::SessionRecord> record = velmarch::parse_session_line(line)) each(*record);
        });
      },
      [&out](const velmarch::SessionRecord& record) { out.value(json_helpers::session_record(record)); });
}

CrashList CrashList::parse(const Bytes& bytes) { return read_app_control_reply<CrashList>(bytes); }

void CrashList::write(Writer& out) const {
  // A record's stack lines are written as they come, between the rest of
  // its form, which its header line (and its detail line) give.
  bool first_record = true;
  bool first_line = true;
  velmarch::detail::CrashRecordReader records(0, [&](std::string_view line) {
    if (!first_line) out.raw(",");
    first_line = false;
    out.string(line);
  });
  out.raw("[");
  reply.for_each_payload_line([&](std::string_view line) {
    if (const std::optional<velmarch::CrashRecord> ended = records.add(line)) {
      out.raw(crash_record_around_backtrace(*ended).second);
    }
    if (velmarch::detail::is_crash_header_line(line)) {
      if (!first_record) out.raw(",");
      first_record = false;
      first_line = true;
      out.raw(crash_record_around_backtrace(*records.current()).first);
    }
  });
  if (const std::optional<velmarch::CrashRecord> ended = records.finish()) {
    out.raw(crash_record_around_backtrace(*ended).second);
  }
  out.raw("]");
}

TextLines TextLines::parse(const Bytes& bytes) { return read_app_control_reply<TextLines>(bytes); }

void TextLines::write(Writer& out) const { write_lines(reply, out); }

LogLines LogLines::parse(const Bytes& bytes) { return read_app_control_reply<LogLines>(bytes); }

void LogLines::write(Writer& out) const {
  bool status_ok = false;
  std::string error;
  reply.read_status(status_ok, error);
  out.raw("{\"error\":");
  out.string(error);
  out.raw(",\"from_line\":");
  out.number(static_cast<double>(unsigned_field(reply, "from_line")));
  out.raw(",\"generation\":");
  out.number(static_cast<double>(unsigned_field(reply, "generation")));
  out.raw(",\"lines\":");
  write_lines(reply, out);
  out.raw(",\"ok\":");
  out.boolean(status_ok);
  out.raw(",\"total_lines\":");
  out.number(static_cast<double>(unsigned_field(reply, "total_lines")));
  out.raw("}");
}

ConfigList ConfigList::parse(const Bytes& bytes) {
  ConfigList list{false, velmarch::bus::decode_envelope(bytes)};
  std::string error;
  velmarch::config::detail::read_config_reply_status(list.reply, list.ok, error);
  return list;
}

void ConfigList::write(Writer& out) const {
  array(
      out, [this](auto&& each) { velmarch::config::detail::for_each_config_field(payload_text(reply), each); },
      [&out](const velmarch::config::ConfigFieldInfo& info) { out.value(json_helpers::config_field(info)); });
}

DatabaseInfo DatabaseInfo::parse(const Bytes& bytes) {
  DatabaseInfo info{false, velmarch::bus::decode_envelope(bytes)};
  info.ok = field_or_empty(info.reply, "status") == "ok";
  return info;
}

void DatabaseInfo::write(Writer& out) const {
  out.raw("{\"loaded\":");
  out.boolean(field_or_empty(reply, "loaded") == "1");
  out.raw(",\"name\":");
  out.string(field_or_empty(reply, "name"));
  out.raw(",\"path\":");
  out.string(field_or_empty(reply, "path"));
  out.raw(",\"tables\":");
  array(
      out, [this](auto&& each) { velmarch::database::for_each_table_line(payload_text(reply), each); },
      [&out](const velmarch::database::DbTableLine& table) {
        out.raw("{\"column_names\":");
        write_pieces(table.columns, ',', out);
        out.raw(",\"name\":");
        out.string(table.name);
        out.raw(",\"row_count\":");
        out.number(static_cast<double>(table.row_count));
        out.raw("}");
      });
  out.raw("}");
}

TableRows TableRows::parse(const Bytes& bytes) {
  TableRows rows{false, velmarch::bus::decode_envelope(bytes)};
  rows.ok = field_or_empty(rows.reply, "status") == "ok";
  return rows;
}

void TableRows::write(Writer& out) const {
  using velmarch::database::for_each_piece;
  using velmarch::database::read_leading_digits;
  const auto number_field = [this](const std::string& key) {
    const auto it = reply.fields.find(key);
    return static_cast<double>(it == reply.fields.end() ? 0 : read_leading_digits(it->second));
  };
  out.raw("{\"column_names\":");
  const auto columns = reply.fields.find("columns");
  write_pieces(columns == reply.fields.end() ? std::string_view() : std::string_view(columns->second), ',', out);
  out.raw(",\"error\":");
  out.string(field_or_empty(reply, "error"));
  out.raw(",\"from_row\":");
  out.number(number_field("from_row"));
  out.raw(",\"ok\":");
  out.boolean(ok);
  out.raw(",\"rows\":");
  array(
      out, [this](auto&& each) { for_each_piece(payload_text(reply), '\n', each); },
      [&out](std::string_view line) {
        array(
            out, [line](auto&& each) { velmarch::database::for_each_cell(line, each); },
            [&out](std::string_view cell) { out.string(cell); });
      });
  out.raw(",\"total_rows\":");
  out.number(number_field("total_rows"));
  out.raw("}");
}

}  // namespace rurarezivud::json_text
