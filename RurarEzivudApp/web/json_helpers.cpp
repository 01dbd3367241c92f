#include "RurarEzivudApp/web/json_helpers.h"

namespace rurarezivud::json_helpers {
namespace {

template <typename Integer>
Value number(Integer n) {
  return Value(static_cast<double>(n));
}

Value strings(const std::vector<std::string>& texts) {
  return Value(Value::Array(texts.begin(), texts.end()));
}

template <typename Record, typename Convert>
Value::Array each(const std::vector<Record>& records, Convert convert) {
  Value::Array out;
  out.reserve(records.size());
  for (const Record& record : records) out.push_back(convert(record));
  return out;
}

}  // namespace

std::int64_t to_epoch_seconds(velmarch::MonotonicClock::wall_time time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Value config_field(const velmarch::config::ConfigFieldInfo& field) {
  return Value(Value::Object{
      {"name", field.name},
      {"type_name", field.type_name},
      {"description", field.description},
      {"current_value", field.current_value},
      {"default_value", field.default_value},
      {"is_default", field.is_default},
  });
}

Value::Array config_fields(const std::vector<velmarch::config::ConfigFieldInfo>& fields) {
  return each(fields, config_field);
}

Value session_record(const velmarch::SessionRecord& record) {
  return Value(Value::Object{
      {"is_start", record.is_start},
      {"timestamp", number(to_epoch_seconds(record.timestamp))},
      {"pid", number(record.pid)},
      {"executable_path", record.executable_path},
      {"user", record.user},
      {"working_dir", record.working_dir},
      {"args", record.args},
      {"duration_seconds", number(record.duration_seconds.count())},
      {"reason", record.reason},
      {"runtime_snapshot", record.runtime_snapshot},
      {"log_line", number(record.log_line)},
  });
}

Value::Array session_records(const std::vector<velmarch::SessionRecord>& records) {
  return each(records, session_record);
}

Value crash_record(const velmarch::CrashRecord& record) {
  return Value(Value::Object{
      {"ts", number(record.ts)},
      {"ts_ms", number(record.ts_ms)},
      {"pid", number(record.pid)},
      {"signum", number(record.signum)},
      {"addr", record.addr},
      {"detail", record.detail},
      {"backtrace", strings(record.backtrace)},
      {"version", record.version},
      {"build_ts", record.build_ts},
      {"build_machine", record.build_machine},
      {"build_user", record.build_user},
      {"commit", record.commit},
      {"build_type", record.build_type},
  });
}

Value::Array crash_records(const std::vector<velmarch::CrashRecord>& records) {
  return each(records, crash_record);
}

Value log_info(const velmarch::LogInfoReply& reply) {
  return Value(Value::Object{
      {"path", reply.path},
      {"line_count", number(reply.line_count)},
      {"file_size_bytes", number(reply.file_size_bytes)},
      {"min_level", number(reply.min_level)},
      {"generation", number(reply.generation)},
  });
}

Value log_read(const velmarch::LogReadReply& reply) {
  return Value(Value::Object{
      {"ok", reply.ok},
      {"error", reply.error},
      {"total_lines", number(reply.total_lines)},
      {"from_line", number(reply.from_line)},
      {"generation", number(reply.generation)},
      {"lines", strings(reply.lines)},
  });
}

Value db_table(const velmarch::database::DbTableInfo& table) {
  return Value(Value::Object{
      {"name", table.name},
      {"row_count", number(table.row_count)},
      {"column_names", strings(table.column_names)},
  });
}

Value db_info(const velmarch::database::DbInfoReply& reply) {
  return Value(Value::Object{
      {"name", reply.name},
      {"path", reply.path},
      {"loaded", reply.loaded},
      {"tables", Value(each(reply.tables, db_table))},
  });
}

Value db_table_read(const velmarch::database::DbTableReadReply& reply) {
  return Value(Value::Object{
      {"ok", reply.ok},
      {"error", reply.error},
      {"total_rows", number(reply.total_rows)},
      {"from_row", number(reply.from_row)},
      {"column_names", strings(reply.columns)},
      {"rows", Value(each(reply.rows, db_row))},
  });
}

Value db_row(const std::string& line) {
  Value::Array cells;
  velmarch::database::for_each_cell(line, [&cells](std::string_view cell) { cells.emplace_back(std::string(cell)); });
  return Value(std::move(cells));
}

Value db_write_result(const velmarch::database::DbWriteReply& reply) {
  return Value(Value::Object{{"ok", reply.ok}, {"error", reply.error}});
}

}  // namespace rurarezivud::json_helpers
