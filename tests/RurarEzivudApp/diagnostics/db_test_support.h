// The SQLite side of the database tests: the fixture application's database
// file, filled and read back with the sqlite3 command-line tool, so that what
// the provider stored is checked by a reader of its own.
#pragma once

#include <string>

#include "framework/system/shell_command.h"
#include "framework/json/json_value.h"

namespace db_test {

// Where fixture_db keeps its database "fixture".
inline std::string fixture_db_path() { return "/usr/local/daemon/fixture_db/fixture_db/fixture.sqlite"; }

// The rows `sql` selects from the file, as the tool's JSON (an array of
// objects; empty when it selects nothing); null when the tool fails.
inline velmarch::json::Value query(const std::string& sql, const std::string& path = fixture_db_path()) {
  const velmarch::ShellResult result =
      velmarch::run_shell("sqlite3 -batch -json " + velmarch::shell_word(path) + " " + velmarch::shell_word(sql), true);
  if (!result.ok()) return {};
  if (result.output.find_first_not_of(" \n") == std::string::npos) return velmarch::json::Value(velmarch::json::Value::Array{});
  return velmarch::json::Value::parse(result.output);
}

// Runs `sql` on the file; true when the tool succeeded.
inline bool execute(const std::string& sql, const std::string& path = fixture_db_path()) {
  return velmarch::run_shell("mkdir -p \"$(dirname " + velmarch::shell_word(path) + ")\" && sqlite3 -batch " +
                             velmarch::shell_word(path) + " " + velmarch::shell_word(sql))
      .ok();
}

// The tables of the tests: "items" (id, name, note) with three rows, the
// second note NULL, and a table whose name holds a quote.
inline bool seed_fixture_db(const std::string& path = fixture_db_path()) {
  return execute(
      "DROP TABLE IF EXISTS items; DROP TABLE IF EXISTS \"we\"\"ird\";"
      "CREATE TABLE items (id INTEGER, name TEXT, note TEXT);"
      "INSERT INTO items VALUES (1, 'alpha', 'first'), (2, 'beta', NULL), (3, 'gamma', 'third');"
      "CREATE TABLE \"we\"\"ird\" (k TEXT);"
      "INSERT INTO \"we\"\"ird\" VALUES ('x');",
      path);
}

}  // namespace db_test
