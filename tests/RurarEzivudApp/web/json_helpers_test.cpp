// JSON forms of records and replies.
#include "RurarEzivudApp/web/json_helpers.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace jh = rurarezivud::json_helpers;
using TimeUs = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TEST(JsonHelpers, EpochSecondsTruncateTowardZero) {
  const std::pair<long long, std::int64_t> cases[] = {
      {0, 0}, {1'999'999, 1}, {2'000'000, 2}, {-1'500'000, -1}, {-999'999, 0}, {1'700'000'000'123'456, 1'700'000'000},
  };
  for (const auto& [us, seconds] : cases) {
    EXPECT_EQ(jh::to_epoch_seconds(TimeUs(std::chrono::microseconds(us))), seconds) << us;
  }
}

TEST(JsonHelpers, ConfigFields) {
  velmarch::config::ConfigFieldInfo port{"web_port", "int", "Bind port", "7081", "7080", false};
  velmarch::config::ConfigFieldInfo empty{};
  EXPECT_EQ(jh::config_field(port).dump(),
            R"({"current_value":"7081","default_value":"7080","description":"Bind port","is_default":false,)"
            R"("name":"web_port","type_name":"int"})");
  EXPECT_EQ(jh::config_field(empty).dump(),
            R"({"current_value":"","default_value":"","description":"","is_default":false,"name":"","type_name":""})");
  auto list = jh::config_fields({port, empty});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(""), "web_port");
  EXPECT_EQ(list[1].at("name").as_string("x"), "");
  EXPECT_TRUE(jh::config_fields({}).empty());
}

TEST(JsonHelpers, SessionRecords) {
  velmarch::SessionRecord stop;
  stop.timestamp = TimeUs(std::chrono::microseconds(1'999'999));
  stop.pid = -7;
  stop.executable_path = "/usr/bin/app";
  stop.duration_seconds = std::chrono::seconds(-3);
  stop.reason = "SIGTERM";
  stop.runtime_snapshot = "threads=4";
  stop.log_line = (1ull << 53) + 1;
  stop.generation = 9;
  EXPECT_EQ(jh::session_record(stop).dump(),
            R"({"args":"","duration_seconds":-3,"executable_path":"/usr/bin/app","is_start":false,)"
            R"("log_line":9007199254740992,"pid":-7,"reason":"SIGTERM","runtime_snapshot":"threads=4",)"
            R"("timestamp":1,"user":"","working_dir":""})");

  velmarch::SessionRecord start;
  start.is_start = true;
  start.timestamp = TimeUs(std::chrono::microseconds(-1'500'000));
  start.user = "root";
  start.working_dir = "/";
  start.args = "--a|b";
  const auto list = jh::session_records({start, stop});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("timestamp").dump(), "-1");
  EXPECT_EQ(list[0].at("args").as_string(""), "--a|b");
  EXPECT_EQ(list[0].at("is_start").dump(), "true");
  EXPECT_EQ(list[1].at("pid").dump(), "-7");
  EXPECT_TRUE(jh::session_records({}).empty());
}

TEST(JsonHelpers, CrashRecords) {
  velmarch::CrashRecord crash;
  crash.ts = 1'700'000'000;
  crash.ts_ms = 250;
  crash.pid = 42;
  crash.signum = 11;
  crash.addr = "0x0";
  crash.detail = "boom \"x\"";
  crash.backtrace = {"#0 main", "#1 start"};
  crash.version = "1.2.3";
  crash.build_ts = "2026-12-01";
  crash.build_machine = "m";
  crash.build_user = "u";
  crash.commit = "abc";
  crash.build_type = "Release";
  crash.compiler = "gcc";
  EXPECT_EQ(jh::crash_record(crash).dump(),
            R"({"addr":"0x0","backtrace":["#0 main","#1 start"],"build_machine":"m","build_ts":"2026-12-01",)"
            R"("build_type":"Release","build_user":"u","commit":"abc","detail":"boom \"x\"","pid":42,)"
            R"("signum":11,"ts":1700000000,"ts_ms":250,"version":"1.2.3"})");
  velmarch::CrashRecord bare;
  const auto list = jh::crash_records({bare, crash});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("backtrace").dump(), "[]");
  EXPECT_EQ(list[1].at("ts_ms").dump(), "250");
  EXPECT_TRUE(jh::crash_records({}).empty());
}

TEST(JsonHelpers, LogInfoAndRead) {
  velmarch::LogInfoReply info;
  info.ok = true;
  info.error = "not shown";
  info.path = "/var/app.log";
  info.line_count = 12;
  info.file_size_bytes = 4096;
  info.min_level = -1;
  info.generation = 3;
  EXPECT_EQ(jh::log_info(info).dump(),
            R"({"file_size_bytes":4096,"generation":3,"line_count":12,"min_level":-1,"path":"/var/app.log"})");

  velmarch::LogReadReply read;
  read.ok = true;
  read.total_lines = 12;
  read.from_line = 10;
  read.generation = 3;
  read.lines = {"a", ""};
  read.available = false;
  EXPECT_EQ(jh::log_read(read).dump(),
            R"({"error":"","from_line":10,"generation":3,"lines":["a",""],"ok":true,"total_lines":12})");
  EXPECT_EQ(jh::log_read(velmarch::LogReadReply{}).dump(),
            R"({"error":"","from_line":0,"generation":0,"lines":[],"ok":false,"total_lines":0})");
}

}  // namespace

namespace {

namespace jh = rurarezivud::json_helpers;

TEST(JsonHelpers, DbInfo) {
  velmarch::database::DbInfoReply reply;
  reply.ok = true;
  reply.name = "main";
  reply.path = "/data/main.db";
  reply.loaded = true;
  reply.provider_address = 4711;
  reply.tables = {{"items", 12, {"id", "name"}}, {"empty", (1ull << 53) + 1, {}}};
  EXPECT_EQ(jh::db_info(reply).dump(),
            R"({"loaded":true,"name":"main","path":"/data/main.db","tables":[)"
            R"({"column_names":["id","name"],"name":"items","row_count":12},)"
            R"({"column_names":[],"name":"empty","row_count":9007199254740992}]})");
  EXPECT_EQ(jh::db_info({}).dump(), R"({"loaded":false,"name":"","path":"","tables":[]})");
}

TEST(JsonHelpers, DbTableReadSplitsEveryRowLineIntoCells) {
  velmarch::database::DbTableReadReply reply;
  reply.ok = true;
  reply.total_rows = 40;
  reply.from_row = 3;
  reply.columns = {"a", "", "c"};
  reply.rows = {"x|y|", "", "single", "||", "a|\"q\"|\\"};
  EXPECT_EQ(jh::db_table_read(reply).dump(),
            R"({"column_names":["a","","c"],"error":"","from_row":3,"ok":true,)"
            R"("rows":[["x","y",""],[""],["single"],["","",""],["a","\"q\"","\\"]],"total_rows":40})");
  velmarch::database::DbTableReadReply refused;
  refused.error = "no such table: t";
  EXPECT_EQ(jh::db_table_read(refused).dump(),
            R"({"column_names":[],"error":"no such table: t","from_row":0,"ok":false,"rows":[],"total_rows":0})");
}

TEST(JsonHelpers, DbWriteResultListsErrorBeforeOk) {
  EXPECT_EQ(jh::db_write_result({true, ""}).dump(), R"({"error":"","ok":true})");
  EXPECT_EQ(jh::db_write_result({false, "no such row: 9"}).dump(), R"({"error":"no such row: 9","ok":false})");
}

}  // namespace
