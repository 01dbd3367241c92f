// Request and reply bodies of the database topics that the managed
// applications' database providers serve: "db.info", "db.table.read",
// "db.cell.edit", "db.row.delete" and "db.table.clear". Every request with
// fields and every reply is a bus Envelope; numbers travel as unsigned
// decimal text. The daemon writes the requests (`build`) and reads the
// replies (`parse`); a field that a reply lacks leaves its member at the
// default, and every `parse` throws std::invalid_argument "Envelope:
// truncated or malformed" for bytes that are no envelope.
//
// What the rows and indexes mean is the provider's: the daemon passes
// `from_row`, `to_row`, `row_index` and `column_index` through unchanged and
// shows the rows it is given. The providers of this repository's tests (the
// fixture application's SQLite provider) fix them so:
//   - rows are numbered from 1 in the order of the table's rowid, the same
//     numbers as a read reply's `from_row` and `total_rows`;
//   - a read returns rows `from_row` to `to_row`, both included; `from_row`
//     0 reads as 1 and `to_row` 0 means through the last row;
//   - `row_index` names a row by that number (0 names none and is refused);
//   - `column_index` counts from 0 in the order of the reply's columns;
//   - a NULL cell reads as the empty text and a written value is stored as
//     text;
//   - a read of a database the provider does not hold answers status
//     "error", and a write of one answers "not addressed to this db".
// The row lines carry no escaping: a cell holding "|" or a line feed splits
// where it is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/text/split_text.h"

namespace velmarch::database {

using DbBytes = std::vector<std::uint8_t>;

// The error text with which a provider answers a write for a database it
// does not hold.
inline constexpr const char* K_NOT_ADDRESSED_TO_THIS_DB = "not addressed to this db";

// "db.info": no fields; the body is an empty byte string, not an envelope.
struct DbInfoRequest {
  static constexpr const char* K_TOPIC = "db.info";
  DbBytes build() const;
};

struct DbTableInfo {
  std::string name;
  std::uint64_t row_count = 0;
  std::vector<std::string> column_names;
};

// "db.info" reply: "status", "name", "path", "loaded" ("1" when loaded) and
// one payload line per table, "<name>|<row count>|<column>,<column>,...".
// Lines that are empty or hold fewer than two "|" are skipped; a row count
// that is no number reads as 0; an empty column list gives no columns, and a
// final comma adds no column. The "error" field is not read.
struct DbInfoReply {
  bool ok = false;
  std::string name;
  std::string path;
  bool loaded = false;
  std::vector<DbTableInfo> tables;
  // Not on the wire: the bus address of the provider that sent the reply.
  std::uint32_t provider_address = 0;

  // Without `with_tables` the table lines are not read.
  static DbInfoReply parse(const DbBytes& bytes, bool with_tables = true);
};

// A table line of a "db.info" reply's payload, its column names not yet
// cut: `columns` is the text after the second "|", whose pieces
// for_each_piece(columns, ',', ...) gives. The views point into the payload.
struct DbTableLine {
  std::string_view name;
  std::uint64_t row_count = 0;
  std::string_view columns;
};

// Calls `each` with every table line of a "db.info" reply's payload, in
// order, as DbInfoReply::parse reads them.
void for_each_table_line(std::string_view payload, const std::function<void(const DbTableLine&)>& each);

// Calls `each` with the table of every line of a "db.info" reply's payload,
// in order, as DbInfoReply::parse reads them.
void for_each_table(std::string_view payload, const std::function<void(DbTableInfo&&)>& each);

// "db.table.read": fields "db_name", "table_name", "from_row", "to_row".
struct DbTableReadRequest {
  static constexpr const char* K_TOPIC = "db.table.read";
  std::string db_name;
  std::string table_name;
  std::uint64_t from_row = 0;
  std::uint64_t to_row = 0;
  DbBytes build() const;
};

// "db.table.read" reply: "status", "error", "total_rows", "from_row",
// "columns" (comma-separated; empty names kept, a final comma adds none) and
// one payload line per row, every line kept (empty ones too; a final line
// feed adds none), each holding its cells joined by "|".
struct DbTableReadReply {
  bool ok = false;
  std::string error;
  std::uint64_t total_rows = 0;
  std::uint64_t from_row = 0;
  std::vector<std::string> columns;
  std::vector<std::string> rows;

  static DbTableReadReply parse(const DbBytes& bytes);
};

// "db.cell.edit": fields "db_name", "table_name", "row_index",
// "column_index"; the payload is the new value's bytes.
struct DbEditCellRequest {
  static constexpr const char* K_TOPIC = "db.cell.edit";
  std::string db_name;
  std::string table_name;
  std::uint64_t row_index = 0;
  std::uint32_t column_index = 0;
  std::string value;
  DbBytes build() const;
};

// "db.row.delete": fields "db_name", "table_name", "row_index".
struct DbDeleteRowRequest {
  static constexpr const char* K_TOPIC = "db.row.delete";
  std::string db_name;
  std::string table_name;
  std::uint64_t row_index = 0;
  DbBytes build() const;
};

// "db.table.clear": fields "db_name", "table_name".
struct DbClearTableRequest {
  static constexpr const char* K_TOPIC = "db.table.clear";
  std::string db_name;
  std::string table_name;
  DbBytes build() const;
};

// Reply of the three writes: "status" and "error".
struct DbWriteReply {
  bool ok = false;
  std::string error;

  static DbWriteReply parse(const DbBytes& bytes);
};

// The leading decimal digits of `text` as a number: 0 when it does not begin
// with a digit, the largest value when they exceed it.
std::uint64_t read_leading_digits(const std::string& text);

// Calls `each` with the pieces of `text` between `separator`s, in order, as
// the row lines and column names of a read reply are cut: empty pieces
// kept, except that a final separator adds none and an empty text gives
// none.
template <class Each>
void for_each_piece(std::string_view text, char separator, Each&& each) {
  for_each_split(text, separator, SplitEnds::kTerminated, std::forward<Each>(each));
}

// Calls `each` with the cells of a read reply's row line, in order: the
// pieces between its "|"s, every one kept, so that a line without "|" is
// one cell (an empty line one empty cell) and a final "|" adds an empty one.
template <class Each>
void for_each_cell(std::string_view line, Each&& each) {
  for_each_split(line, '|', SplitEnds::kEvery, std::forward<Each>(each));
}

}  // namespace velmarch::database
