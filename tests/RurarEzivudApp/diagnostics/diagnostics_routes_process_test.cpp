// Routes 21 to 32 on the running daemon, driven with curl, against a real
// managed application: the database-serving fixture application packed into
// a package artifact, installed and started by the daemon. The replies are
// checked against the application's own records, log file, settings file and
// SQLite file (read with the sqlite3 tool). Further nodes of this process
// play packages whose nodes answer with bytes that are no envelope, or not
// at all.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <tuple>
#include <unordered_map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/records/crash_records.h"
#include "framework/app/records/session_records.h"
#include "framework/system/shell_command.h"
#include "framework/json/json_value.h"
#include "RurarEzivudApp/web/json_helpers.h"
#include "tests/RurarEzivudApp/daemon_test_support.h"
#include "tests/RurarEzivudApp/diagnostics/db_test_support.h"
#include "tests/support/test_bus_node.h"

namespace daemon_test {
namespace {

using app_test::K_PATIENCE;
using velmarch::run_shell;
using velmarch::shell_word;
using velmarch::json::Value;
using Bytes = std::vector<std::uint8_t>;
namespace jh = rurarezivud::json_helpers;

const std::string K_PACKAGE = "fixture_db";
const std::string K_RECORDS = "/usr/local/daemon/fixture_db/fixture_db";
const std::string K_LOG = "/usr/local/daemon/fixture_db/app.log";
constexpr std::uint32_t K_FIXTURE_CONTROL = 411;  // shared_bus_address 400 + 11

const std::string K_NOT_DISCOVERED = R"({"error":"package not discovered on the bus, or it didn't reply"})";
const std::string K_NO_DB = R"({"error":"no db bus node identifying as this package answered"})";

struct Http {
  int status = 0;
  std::string body;
};

// One request to the daemon's REST API with curl.
Http curl(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string command = "curl -s -m 30 -w '\\n%{http_code}' -X " + method;
  if (!body.empty()) command += " --data-binary " + shell_word(body);
  const std::string out = run_shell(command + " " + shell_word("http://127.0.0.1:7080" + path), true).output;
  const std::size_t split = out.rfind('\n');
  if (split == std::string::npos) return {};
  return Http{std::atoi(out.c_str() + split + 1), out.substr(0, split)};
}

std::string dumped(const Value::Object& object) { return Value(object).dump(); }

class DiagnosticsRoutes : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    ::setenv("APP_BINARY", app_test::fixture_path(K_PACKAGE).c_str(), 1);
    ASSERT_TRUE(db_test::seed_fixture_db());
    start_daemon();
    ASSERT_EQ(reply_status(install_over_bus("app", K_PACKAGE, "1.0")), "ok");
    pid_ = wait_starts(K_PACKAGE, 1).at(0).pid;
    ASSERT_TRUE(app_test::eventually([&] {
      const Http sessions = curl("GET", "/api/packages/" + K_PACKAGE + "/sessions");
      return sessions.status == 200 && sessions.body.find("\"pid\":" + std::to_string(pid_)) != std::string::npos;
    })) << "the daemon does not reach " << K_PACKAGE
        << "; its output: " << package_test::read_file(record_ + "/" + K_PACKAGE + ".out");
  }

  // Waits until `path` answers `status`; the last reply.
  Http eventually_answers(const std::string& method, const std::string& path, int status,
                          const std::string& body = "") {
    Http reply;
    app_test::eventually([&] { return (reply = curl(method, path, body)).status == status; }, K_PATIENCE);
    return reply;
  }

  // Waits until GET `path` answers what `expected` gives (asked again each
  // time: the records it reads may still grow); the last reply.
  Http eventually_reads(const std::string& path, const std::function<std::string()>& expected) {
    Http reply;
    app_test::eventually([&] { return (reply = curl("GET", path)).body == expected(); }, K_PATIENCE);
    return reply;
  }

  static std::string url(const std::string& rest) { return "/api/packages/" + K_PACKAGE + rest; }

  pid_t pid_ = 0;
};

TEST_F(DiagnosticsRoutes, SessionsOfTheApplicationsRecords) {
  const Http reply = curl("GET", url("/sessions"));
  EXPECT_EQ(reply.status, 200);
  const auto records = velmarch::read_session_history(K_RECORDS + "/sessions.log", 200);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(reply.body, dumped({{"discovered", true}, {"sessions", Value(jh::session_records(records))}}));
  const Value last = Value::parse(reply.body).at("sessions").as_array().back();
  EXPECT_TRUE(last.at("is_start").as_bool(false));
  EXPECT_EQ(last.at("pid").as_double(0), pid_);
  EXPECT_EQ(last.at("executable_path").as_string(""), install_dir(K_PACKAGE, "1.0") + "/bin/app");
}

TEST_F(DiagnosticsRoutes, CrashesAndTheTraceOfOneCrash) {
  const Http none = curl("GET", url("/crashes"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"crashes":[],"discovered":true})");

  // The control service's crash test: SIGABRT on the main thread, a crash
  // record, and the process executes itself again.
  const auto asked = probe_.request(K_FIXTURE_CONTROL, "crash_test",
                                    velmarch::bus::encode_envelope({{{"reason", "route test"}}, {}}), 15s);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(app_test::eventually([&] {
    return Value::parse(curl("GET", url("/crashes")).body).at("crashes").as_array().size() == 1;
  })) << curl("GET", url("/crashes")).body;
  const auto on_disk = velmarch::read_crash_history(K_RECORDS + "/crash.log", 100, 32, 0);
  ASSERT_EQ(on_disk.size(), 1u);
  // The dying process may have answered that; the one it executes answers
  // only once it is back on the bus.
  const std::string crashes = dumped({{"crashes", Value(jh::crash_records(on_disk))}, {"discovered", true}});
  EXPECT_EQ(eventually_reads(url("/crashes"), [&] { return crashes; }).body, crashes);
  EXPECT_EQ(on_disk[0].pid, pid_);
  EXPECT_EQ(on_disk[0].signum, SIGABRT);

  const std::string pid = std::to_string(on_disk[0].pid);
  const std::string ts = std::to_string(on_disk[0].ts);
  const auto trace = velmarch::crash_trace_for_record(K_RECORDS + "/crash.log", on_disk[0].pid, on_disk[0].ts);
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(app_test::read_text(K_RECORDS + "/crash.log").find("route test"), std::string::npos);
  const Http incident = eventually_answers("GET", url("/crashes/" + pid + "/" + ts), 200);
  EXPECT_EQ(incident.status, 200);
  EXPECT_EQ(incident.body, dumped({{"lines", Value(Value::Array(trace.begin(), trace.end()))}}));
  // Asked again while the restarted process is slow to answer, or not yet
  // in the map the last discovery pass brought.
  const auto no_lines = [] { return std::string(R"({"lines":[]})"); };
  EXPECT_EQ(eventually_reads(url("/crashes/" + pid + "/" + std::to_string(on_disk[0].ts + 1)), no_lines).body,
            no_lines());
  EXPECT_EQ(eventually_reads(url("/crashes/abc/12x"), no_lines).body, no_lines());

  // The crashed session's end is in the history the route reports.
  const auto sessions = [] {
    const auto records = velmarch::read_session_history(K_RECORDS + "/sessions.log", 200);
    return dumped({{"discovered", true}, {"sessions", Value(jh::session_records(records))}});
  };
  EXPECT_EQ(eventually_reads(url("/sessions"), sessions).body, sessions());
}

TEST_F(DiagnosticsRoutes, LogInfoAndPagedLogReads) {
  const std::size_t lines_before = app_test::split_lines(app_test::read_text(K_LOG)).size();
  const Http info = curl("GET", url("/log/info"));
  const std::vector<std::string> file = app_test::split_lines(app_test::read_text(K_LOG));
  ASSERT_EQ(info.status, 200);
  const Value parsed = Value::parse(info.body);
  EXPECT_EQ(parsed.as_object().size(), 5u);
  EXPECT_EQ(parsed.at("path").as_string(""), K_LOG);
  EXPECT_EQ(parsed.at("min_level").as_double(-1), 1);
  EXPECT_EQ(parsed.at("generation").as_double(-1), 0);
  EXPECT_GE(parsed.at("line_count").as_double(0), lines_before);
  EXPECT_LE(parsed.at("line_count").as_double(0), file.size());
  ASSERT_GE(file.size(), 5u);

  const auto read = [&](const std::string& query) { return Value::parse(curl("GET", url("/log" + query)).body); };
  const auto lines_of = [](const Value& reply) {
    std::vector<std::string> out;
    const Value lines = reply.at("lines");
    for (const Value& line : lines.as_array()) out.push_back(line.as_string(""));
    return out;
  };
  const Value first = read("");
  EXPECT_EQ(first.at("ok").dump(), "true");
  EXPECT_EQ(first.at("error").dump(), "\"\"");
  EXPECT_EQ(first.at("from_line").dump(), "1");
  EXPECT_EQ(first.at("generation").dump(), "0");
  EXPECT_EQ(lines_of(first), std::vector<std::string>{file[0]});
  EXPECT_EQ(lines_of(read("?from=3")), std::vector<std::string>{file[2]});
  EXPECT_EQ(lines_of(read("?from=2&to=5")), (std::vector<std::string>{file[1], file[2], file[3], file[4]}));
  const Value capped = read("?from=abc");  // from 0, to 0: the service reads lines 1 to 40
  EXPECT_EQ(capped.at("from_line").dump(), "1");
  ASSERT_FALSE(lines_of(capped).empty());
  EXPECT_EQ(lines_of(capped)[0], file[0]);
  EXPECT_LE(lines_of(capped).size(), 40u);
  EXPECT_TRUE(lines_of(read("?from=-1")).empty());
}

TEST_F(DiagnosticsRoutes, SettingsReadChangeAndRefusals) {
  const Http listed = curl("GET", url("/config"));
  ASSERT_EQ(listed.status, 200);
  const Value::Array fields = Value::parse(listed.body).at("fields").as_array();
  std::vector<std::string> names;
  for (const Value& f : fields) names.push_back(f.at("name").as_string(""));
  EXPECT_EQ(names, (std::vector<std::string>{"app_name", "app_description", "app_dir", "bus_multicast_group",
                                             "bus_multicast_port", "shared_bus_address", "log_dir", "log_min_level"}));
  EXPECT_EQ(fields[0].dump(), R"({"current_value":"fixture_db","default_value":"fixture_db","description":)"
                              R"("This app's own name","is_default":true,"name":"app_name","type_name":"string"})");
  EXPECT_EQ(fields[7].dump(), R"({"current_value":"1","default_value":"1","description":)"
                              R"("Minimum severity level written to the...","is_default":true,"name":"log_min_level",)"
                              R"("type_name":"int"})");

  EXPECT_EQ(curl("POST", url("/config"), R"({"name":"log_min_level","value":"2"})").body, R"({"ok":true})");
  const std::string config_file = K_RECORDS + "/config.json";
  const std::regex two("\"log_min_level\": \\{[^}]*\"value\": 2[,\n ]");
  EXPECT_TRUE(std::regex_search(app_test::read_text(config_file), two)) << app_test::read_text(config_file);
  EXPECT_EQ(Value::parse(curl("GET", url("/config")).body).at("fields").as_array()[7].at("current_value").as_string(""),
            "2");

  const std::string refused = R"({"error":"config_set failed - check the field name/value"})";
  const Http bad_value = curl("POST", url("/config"), R"({"name":"log_min_level","value":"abc"})");
  EXPECT_EQ(bad_value.status, 400);
  EXPECT_EQ(bad_value.body, refused);
  EXPECT_TRUE(std::regex_search(app_test::read_text(config_file), two));
  const Http bad_name = curl("POST", url("/config"), R"({"name":"no_such_field","value":"1"})");
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.body, refused);
  const Http no_name = curl("POST", url("/config"), R"({"value":"1"})");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.body, R"({"error":"\"name\" is required"})");
  EXPECT_EQ(curl("POST", url("/config"), R"({"name":"app_description"})").body, R"({"ok":true})");
  EXPECT_EQ(Value::parse(curl("GET", url("/config")).body).at("fields").as_array()[1].at("current_value").dump(), "\"\"");

  const Http unknown = curl("GET", "/api/packages/ghost/config");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, K_NOT_DISCOVERED);
  EXPECT_EQ(curl("POST", "/api/packages/ghost/config", R"({"name":"log_min_level","value":"2"})").status, 404);
}

TEST_F(DiagnosticsRoutes, APackageThatIsInstalledButNotRunningIsNotDiscovered) {
  ASSERT_EQ(reply_status(install_over_bus("good", "idle", "1.0", "0")), "ok");
  EXPECT_EQ(curl("GET", "/api/packages/idle/sessions").body, R"({"discovered":false,"sessions":[]})");
  EXPECT_EQ(curl("GET", "/api/packages/idle/crashes").body, R"({"crashes":[],"discovered":false})");
  const Http info = curl("GET", "/api/packages/idle/log/info");
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.body, K_NOT_DISCOVERED);
  const Http db = curl("GET", "/api/packages/idle/db");
  EXPECT_EQ(db.status, 404);
  EXPECT_EQ(db.body, K_NO_DB);
}

TEST_F(DiagnosticsRoutes, DatabaseInfoPagedReadAndWritesCheckedInTheFile) {
  const Http info = eventually_answers("GET", url("/db"), 200);
  EXPECT_EQ(info.body, R"({"loaded":true,"name":"fixture","path":")" + db_test::fixture_db_path() +
                           R"(","tables":[{"column_names":["id","name","note"],"name":"items","row_count":3},)"
                           R"({"column_names":["k"],"name":"we\"ird","row_count":1}]})");

  EXPECT_EQ(curl("GET", url("/db/items")).body,
            R"({"column_names":["id","name","note"],"error":"","from_row":1,"ok":true,)"
            R"("rows":[["1","alpha","first"],["2","beta",""],["3","gamma","third"]],"total_rows":3})");
  EXPECT_EQ(curl("GET", url("/db/items?from=2&to=2")).body,
            R"({"column_names":["id","name","note"],"error":"","from_row":2,"ok":true,)"
            R"("rows":[["2","beta",""]],"total_rows":3})");
  EXPECT_EQ(curl("GET", url("/db/we%22ird")).body,
            R"({"column_names":["k"],"error":"","from_row":1,"ok":true,"rows":[["x"]],"total_rows":1})");
  const Http missing = curl("GET", url("/db/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, K_NO_DB);

  // A value holding quotes and SQL text is stored as that text.
  const std::string hostile = "O'Brien \"x\"'); DROP TABLE items; --";
  const Value edit_body(Value::Object{{"row_index", 2}, {"column_index", 2}, {"value", hostile}});
  // The missing table's read made the daemon forget the provider; its new
  // look-up's window may pass before a starved provider answers, and the
  // write is the same each time, so it is sent again until it is answered.
  const Http edited = eventually_answers("POST", url("/db/items/cell"), 200, edit_body.dump());
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body, R"({"error":"","ok":true})");
  EXPECT_EQ(db_test::query("SELECT note FROM items WHERE id = 2").dump(),
            Value(Value::Array{Value(Value::Object{{"note", hostile}})}).dump());
  EXPECT_EQ(db_test::query("SELECT typeof(note) AS t FROM items WHERE id = 2").dump(), R"([{"t":"text"}])");

  // Row 2.9 and column -1 arrive as row 2 and column 0.
  EXPECT_EQ(curl("POST", url("/db/items/cell"), R"({"row_index":2.9,"column_index":-1,"value":"two"})").status, 200);
  EXPECT_EQ(db_test::query("SELECT id FROM items ORDER BY rowid").dump(), R"([{"id":1},{"id":"two"},{"id":3}])");

  const Http empty_object = curl("POST", url("/db/items/cell"), "{}");
  EXPECT_EQ(empty_object.status, 400);
  EXPECT_EQ(empty_object.body, R"({"error":"no such row: 0"})");
  const Http hostile_table = curl("POST", url("/db/items%22%3B%20DROP%20TABLE%20items%3B%20--/cell"),
                                  R"({"row_index":1,"column_index":0,"value":"v"})");
  EXPECT_EQ(hostile_table.status, 400);
  EXPECT_EQ(hostile_table.body, R"({"error":"no such table: items\"; DROP TABLE items; --"})");

  const Http deleted = curl("POST", url("/db/items/delete-row"), R"({"row_index":1})");
  EXPECT_EQ(deleted.body, R"({"error":"","ok":true})");
  EXPECT_EQ(db_test::query("SELECT id FROM items ORDER BY rowid").dump(), R"([{"id":"two"},{"id":3}])");
  const Http beyond = curl("POST", url("/db/items/delete-row"), R"({"row_index":99})");
  EXPECT_EQ(beyond.status, 400);
  EXPECT_EQ(beyond.body, R"({"error":"no such row: 99"})");

  const Http cleared = curl("POST", url("/db/items/clear"));
  EXPECT_EQ(cleared.body, R"({"error":"","ok":true})");
  EXPECT_EQ(db_test::query("SELECT count(*) AS n FROM items").dump(), R"([{"n":0}])");
  EXPECT_EQ(db_test::query("SELECT count(*) AS n FROM \"we\"\"ird\"").dump(), R"([{"n":1}])");
  EXPECT_EQ(curl("GET", url("/db")).body.find("\"name\":\"items\",\"row_count\":0") != std::string::npos, true);

  const Http unknown = curl("POST", "/api/packages/ghost/db/items/clear");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, K_NO_DB);
}

TEST_F(DiagnosticsRoutes, APagedReadOfTwoHundredRows) {
  ASSERT_TRUE(db_test::execute(
      "CREATE TABLE many (n INTEGER, label TEXT);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250) "
      "INSERT INTO many SELECT x, 'row ' || x FROM c;"));
  const Http page = eventually_answers("GET", url("/db/many?from=11&to=210"), 200);
  const Value parsed = Value::parse(page.body);
  EXPECT_EQ(parsed.at("total_rows").dump(), "250");
  EXPECT_EQ(parsed.at("from_row").dump(), "11");
  const Value::Array rows = parsed.at("rows").as_array();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().dump(), R"(["11","row 11"])");
  EXPECT_EQ(rows.back().dump(), R"(["210","row 210"])");
}

// Nodes that play packages: "rogue", whose control, config, logger and db
// modules answer with bytes that are no envelope, and "silent", whose
// modules answer nothing.
class MisbehavingPeers : public DiagnosticsRoutes {
 protected:
  void SetUp() override {
    DiagnosticsRoutes::SetUp();
    ASSERT_TRUE(rogue_.open());
    ASSERT_TRUE(silent_.open());
    const auto garbage = [](const Bytes&) { return Bytes{0x01, 0x02, 0x03}; };
    const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
        {"control", {"session_history", "crash_history", "crash_incident"}},
        {"config", {"list", "set"}},
        {"logger", {"info", "read"}},
        {"db", {"db.info", "db.table.read", "db.cell.edit", "db.row.delete", "db.table.clear"}},
    };
    std::uint32_t address = 3900;
    for (const auto& [name, topics] : modules) {
      rogue_modules_.push_back(rogue_.module(name, address++));
      for (const std::string& topic : topics) rogue_modules_.back()->serve(topic, garbage, "garbage");
      silent_modules_.push_back(silent_.module(name, address++));
    }
  }
  void TearDown() override {
    rogue_modules_.clear();
    silent_modules_.clear();
    DiagnosticsRoutes::TearDown();
  }

  test_support::TestBusNode<0> rogue_{"rogue", 3890};
  test_support::TestBusNode<1> silent_{"silent", 3891};
  std::vector<test_support::OwnedClient<velmarch::bus::LocalClient>> rogue_modules_;
  std::vector<test_support::OwnedClient<velmarch::bus::LocalClient>> silent_modules_;
};

TEST_F(MisbehavingPeers, AMalformedReplyEndsThatRequestAndTheDaemonServesOn) {
  const std::string malformed = R"({"error":"Envelope: truncated or malformed"})";
  for (const std::string path : {"/sessions", "/crashes", "/crashes/1/2", "/log/info", "/log", "/config", "/db"}) {
    const Http reply = eventually_answers("GET", "/api/packages/rogue" + path, 500);
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_EQ(reply.body, malformed) << path;
  }
  EXPECT_EQ(eventually_answers("POST", "/api/packages/rogue/config", 500, R"({"name":"a","value":"b"})").body,
            malformed);

  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(curl("GET", url("/config")).status, 200);
  // The rogue provider answers every db.info of the domain; this package's
  // database is still found (once the maps list its provider, which joined
  // its node after the node first answered), and its writes reach only its
  // own provider.
  const Http info = eventually_answers("GET", url("/db"), 200);
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"name\":\"fixture\""), std::string::npos);
  // The write goes to the provider that answered for /db alone. A slow
  // provider (a sanitizer build) may miss the request's time-out, and the
  // write after that one finds the provider again with the rogue answering
  // the domain too, so the write is retried until the provider answers in
  // time.
  EXPECT_EQ(eventually_answers("POST", url("/db/items/cell"), 200, R"({"row_index":1,"column_index":1,"value":"still"})")
                .body,
            R"({"error":"","ok":true})");
  EXPECT_EQ(db_test::query("SELECT name FROM items WHERE id = 1").dump(), R"([{"name":"still"}])");
}

TEST_F(MisbehavingPeers, ASilentPackageAnswersAsNotReplying) {
  ASSERT_TRUE(app_test::eventually([&] {
    return curl("GET", "/api/packages/silent/sessions").body == R"({"discovered":true,"sessions":[]})";
  }, K_PATIENCE));
  EXPECT_EQ(curl("GET", "/api/packages/silent/crashes").body, R"({"crashes":[],"discovered":true})");
  for (const std::string path : {"/crashes/1/2", "/log/info", "/log?from=3", "/config"}) {
    const Http reply = curl("GET", "/api/packages/silent" + path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, K_NOT_DISCOVERED) << path;
  }
  const Http set = curl("POST", "/api/packages/silent/config", R"({"name":"log_min_level","value":"2"})");
  EXPECT_EQ(set.status, 400);
  EXPECT_EQ(set.body, R"({"error":"config_set failed - check the field name/value"})");
  const Http db = curl("GET", "/api/packages/silent/db");
  EXPECT_EQ(db.status, 404);
  EXPECT_EQ(db.body, K_NO_DB);
  EXPECT_EQ(curl("GET", url("/config")).status, 200);
}

// A node that plays a package whose services each answer with about 1 MB
// of the kinds that cost most on their way to JSON: lines that are empty,
// or that are each one record holding nothing; and, as the test's `shape_`
// chooses, wide replies: one session or setting of a long value, one crash
// of many stack lines, a database table line of many columns, or many
// columns and one row of many cells, every name and cell empty.
class LargeReplies : public DiagnosticsRoutes {
 protected:
  static constexpr std::size_t K_PAYLOAD_BYTES = 1000000;
  static constexpr std::size_t K_WIDE_INFO_COLUMNS = K_PAYLOAD_BYTES;
  static constexpr std::size_t K_WIDE_READ_COLUMNS = 200000;
  static constexpr std::size_t K_WIDE_READ_CELLS = 800001;
  enum Shape : int { kNarrow, kWide };

  void SetUp() override {
    DiagnosticsRoutes::SetUp();
    ASSERT_TRUE(bulky_.open());
    const auto reply = [](std::unordered_map<std::string, std::string> fields, const std::string& payload) {
      fields["status"] = "ok";
      return velmarch::bus::encode_envelope({std::move(fields), Bytes(payload.begin(), payload.end())});
    };
    const auto lines = [](const std::string& line) {
      std::string payload;
      while (payload.size() + line.size() <= K_PAYLOAD_BYTES) payload += line;
      return payload;
    };
    // The reply of each shape, the narrow one for every shape a topic has none of.
    const auto answer = [this](std::vector<Bytes> shapes) {
      return [this, shapes](const Bytes&) { return shapes.at(std::min<std::size_t>(shape_, shapes.size() - 1)); };
    };
    const std::vector<std::tuple<std::string, std::string, std::function<Bytes(const Bytes&)>>> services = {
        {"control", "session_history",
         answer({reply({}, lines("event=x\n")), reply({}, "event=x args=" + std::string(K_PAYLOAD_BYTES, 'a') + "\n")})},
        {"control", "crash_history",
         answer({reply({}, lines("=== crash ===\n")), reply({}, "=== crash ===\n" + lines("x\n"))})},
        {"control", "crash_incident", answer({reply({}, lines("\n"))})},
        {"logger", "read", answer({reply({}, lines("\n"))})},
        {"config", "list",
         answer({reply({}, lines("\x1f\x1f\x1f\x1f\x1f\n")),
                 reply({}, "\x1f\x1f\x1f" + std::string(K_PAYLOAD_BYTES, 'v') + "\x1f\x1f\n")})},
        {"db", "db.info",
         answer({reply({{"name", "bulk"}, {"loaded", "1"}}, lines("t|1|c\n")),
                 reply({{"name", "bulk"}, {"path", "/data/bulk.db"}, {"loaded", "1"}},
                       "t|1|" + std::string(K_WIDE_INFO_COLUMNS, ',') + "\n")})},
        {"db", "db.table.read",
         answer({reply({{"columns", "c"}, {"total_rows", "1"}}, lines("\n")),
                 reply({{"columns", std::string(K_WIDE_READ_COLUMNS, ',')}, {"total_rows", "1"}},
                       std::string(K_WIDE_READ_CELLS - 1, '|') + "\n")})},
    };
    std::uint32_t address = 3910;
    for (const auto& [module, topic, handler] : services) {
      if (modules_.count(module) == 0) modules_.emplace(module, bulky_.module(module, address++));
      modules_.at(module)->serve(topic, handler, "about 1 MB");
    }
  }
  void TearDown() override {
    modules_.clear();
    DiagnosticsRoutes::TearDown();
  }

  // A value of the daemon's /proc status, in bytes.
  std::size_t daemon_status(const std::string& key) const {
    const std::string status = app_test::read_text("/proc/" + std::to_string(daemon_->pid()) + "/status");
    const std::size_t at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10) * 1024;
  }

  std::atomic<int> shape_{kNarrow};  // read on the bus node's threads
  test_support::TestBusNode<2> bulky_{"bulky", 3892};
  std::map<std::string, test_support::OwnedClient<velmarch::bus::LocalClient>> modules_;
};

// The sanitizers' allocators keep freed memory a while (a quarantine), so
// the daemon's memory there says nothing of what a reply costs.
#if defined(__has_feature)
constexpr bool K_PLAIN_ALLOCATOR = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool K_PLAIN_ALLOCATOR = false;
#else
constexpr bool K_PLAIN_ALLOCATOR = true;
#endif

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

TEST_F(LargeReplies, AMegabyteReplyCostsTheDaemonAtMostThirtyTwoMegabytesOnEveryRoute) {
  constexpr std::size_t K_ALLOWED_BYTES = 32u << 20;
  struct Case {
    std::string path;
    std::string element;    // a piece of text each record or line of the reply gives once
    std::size_t elements;   // how many the reply holds
    Shape shape = kNarrow;
  };
  const std::vector<Case> cases = {
      {"/sessions", "\"is_start\":false", K_PAYLOAD_BYTES / 8},
      {"/crashes", "\"backtrace\":[]", K_PAYLOAD_BYTES / 14},
      {"/crashes/1/2", "\"\"", K_PAYLOAD_BYTES},
      {"/log?from=1&to=1000000", "\"\"", K_PAYLOAD_BYTES + 1},  // and the empty error
      {"/config", "\"is_default\":false", K_PAYLOAD_BYTES / 6},
      {"/db", "\"row_count\":1}", K_PAYLOAD_BYTES / 6},
      {"/db/t", "[\"\"]", K_PAYLOAD_BYTES},
      {"/sessions", std::string(K_PAYLOAD_BYTES, 'a'), 1, kWide},
      {"/crashes", "\"x\"", K_PAYLOAD_BYTES / 2, kWide},
      {"/config", std::string(K_PAYLOAD_BYTES, 'v'), 1, kWide},
      {"/db", "\"\"", K_WIDE_INFO_COLUMNS, kWide},
      {"/db/t", "\"\"", K_WIDE_READ_COLUMNS + K_WIDE_READ_CELLS + 1, kWide},  // and the empty error
  };
  for (const Case& c : cases) {
    shape_ = c.shape;
    const std::string path = "/api/packages/bulky" + c.path;
    // Asked until the whole reply comes through (a datagram of it may be
    // lost on the way); the first also warms what a first call of a route
    // makes once. The peak of each try is counted from its start.
    std::size_t idle = 0, peak = 0;
    Http reply;
    const bool whole = app_test::eventually([&] {
      std::ofstream clear("/proc/" + std::to_string(daemon_->pid()) + "/clear_refs");
      if (!(clear << "5" << std::flush)) return false;
      idle = daemon_status("VmRSS");
      reply = curl("GET", path);
      peak = daemon_status("VmHWM");
      return reply.status == 200 && occurrences(reply.body, c.element) == c.elements;
    }, K_PATIENCE);
    ASSERT_TRUE(whole) << path << ": " << reply.status << " " << reply.body.substr(0, 200);
    if (!K_PLAIN_ALLOCATOR) continue;
    EXPECT_LE(peak, idle + K_ALLOWED_BYTES) << path << ": idle " << idle << ", peak " << peak;
    std::cout << path << (c.shape == kWide ? " (wide)" : "") << ": " << reply.body.size() << " bytes of JSON, peak " << (peak - std::min(peak, idle)) / 1024
              << " KiB above the idle " << idle / 1024 << " KiB\n";
  }
}

}  // namespace
}  // namespace daemon_test
