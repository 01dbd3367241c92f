// The JSON forms of the replies that can be large (lists of records, log
// lines, table rows), written as text straight from the reply as received:
// the same text as json_helpers' values dumped, but never more than one
// record's value at a time, and of a crash's stack lines, a table's columns
// and a row's cells not even that: each is written as it is read, so that
// a wide reply costs no more than a long one. A reply thus costs its own
// bytes and its JSON text, which render() writes twice, first only counting
// it, so that it is held once at its final size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/protocol/envelope_fields.h"
#include "framework/bus/wire/envelope.h"
#include "framework/json/json_value.h"
#include "framework/services/clients/db_envelopes.h"

namespace rurarezivud::json_text {

// Compact JSON text written piece by piece as Value::dump writes it; one
// without an output string only counts the bytes it would write.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // Punctuation and keys, as they stand.
  void raw(std::string_view text);
  void string(std::string_view text);
  void number(double n);
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void value(const velmarch::json::Value& v);
  // The bytes written (or counted) so far.
  std::size_t size() const { return size_; }

 private:
  std::string* out_;
  std::string scratch_;  // a piece, while counting
  std::size_t size_ = 0;
};

// The text that `write(Writer&)` writes, held at its final size.
template <class Write>
std::string render(Write&& write) {
  Writer counter(nullptr);
  write(counter);
  std::string out;
  out.reserve(counter.size());
  Writer writer(&out);
  write(writer);
  return out;
}

using Bytes = std::vector<std::uint8_t>;

// Replies of the control, logger and config nodes, for
// AppControlClient::request_typed: `ok` as the reply's status says; each
// writes the JSON form of its content.
struct SessionList {
  static SessionList parse(const Bytes& bytes);
  // json_helpers::session_records of the records.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::detail::EnvelopeFieldReader reply;
};
struct CrashList {
  static CrashList parse(const Bytes& bytes);
  // json_helpers::crash_records of the records.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::detail::EnvelopeFieldReader reply;
};
struct TextLines {
  static TextLines parse(const Bytes& bytes);
  // The lines as an array of strings.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::detail::EnvelopeFieldReader reply;
};
struct LogLines {
  static LogLines parse(const Bytes& bytes);
  // json_helpers::log_read of the reply.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::detail::EnvelopeFieldReader reply;
};
struct ConfigList {
  static ConfigList parse(const Bytes& bytes);
  // json_helpers::config_fields of the fields.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::bus::Envelope reply;
};

// A "db.info" reply, for DbBrowserClient::read_info.
struct DatabaseInfo {
  static DatabaseInfo parse(const Bytes& bytes);
  // json_helpers::db_info of the reply.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::bus::Envelope reply;
};

// A "db.table.read" reply, for DbClient::read_table_rows.
struct TableRows {
  static TableRows parse(const Bytes& bytes);
  // json_helpers::db_table_read of the reply.
  void write(Writer& out) const;
  bool ok = false;
  velmarch::bus::Envelope reply;
};

}  // namespace rurarezivud::json_text
