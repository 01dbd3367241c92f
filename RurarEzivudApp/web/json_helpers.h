// JSON forms of the records and replies the REST API answers with. Each
// function is a pure conversion: it reads its argument and builds a new
// value; every key is always present. Integers become JSON numbers
// (doubles), so values above 2^53 come out as the nearest double.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/app/records/crash_records.h"
#include "framework/app/records/session_records.h"
#include "framework/config/config.h"
#include "framework/json/json_value.h"
#include "framework/services/clients/db_envelopes.h"
#include "platform/monotonic_clock.h"

namespace rurarezivud::json_helpers {

using velmarch::json::Value;

// Whole seconds since the Unix epoch, truncated toward zero.
std::int64_t to_epoch_seconds(velmarch::MonotonicClock::wall_time time);

// {"args","duration_seconds","executable_path","is_start","log_line","pid",
//  "reason","runtime_snapshot","timestamp","user","working_dir"}; the
// generation is left out.
Value session_record(const velmarch::SessionRecord& record);
// One session_record per record, in order.
Value::Array session_records(const std::vector<velmarch::SessionRecord>& records);

// {"addr","backtrace","build_machine","build_ts","build_type","build_user",
//  "commit","detail","pid","signum","ts","ts_ms","version"}; the compiler
// text is left out.
Value crash_record(const velmarch::CrashRecord& record);
// One crash_record per record, in order.
Value::Array crash_records(const std::vector<velmarch::CrashRecord>& records);

// {"file_size_bytes","generation","line_count","min_level","path"}.
Value log_info(const velmarch::LogInfoReply& reply);
// {"error","from_line","generation","lines","ok","total_lines"}.
Value log_read(const velmarch::LogReadReply& reply);

// {"current_value","default_value","description","is_default","name","type_name"}.
Value config_field(const velmarch::config::ConfigFieldInfo& field);
// One config_field per field, in order.
Value::Array config_fields(const std::vector<velmarch::config::ConfigFieldInfo>& fields);

// {"loaded","name","path","tables"}, each table a db_table in reply order;
// the status and provider address are left out.
Value db_info(const velmarch::database::DbInfoReply& reply);
// {"column_names","name","row_count"}.
Value db_table(const velmarch::database::DbTableInfo& table);
// {"column_names","error","from_row","ok","rows","total_rows"}: each row line
// split at every "|" into its cells (an empty line is one empty cell).
Value db_table_read(const velmarch::database::DbTableReadReply& reply);
// The cells of one row line: the pieces between its "|"s, each kept.
Value db_row(const std::string& line);
// {"error","ok"}.
Value db_write_result(const velmarch::database::DbWriteReply& reply);

}  // namespace rurarezivud::json_helpers
