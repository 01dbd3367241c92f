// The database envelopes against their wire forms: the exact fields and
// payload each request writes, and what each reply reader makes of the lines
// and numbers a provider sends.
#include "framework/services/clients/db_envelopes.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "framework/bus/wire/envelope.h"

namespace {

using namespace velmarch::database;
using Fields = std::unordered_map<std::string, std::string>;

DbBytes envelope(const Fields& fields, const std::string& payload = "") {
  return velmarch::bus::encode_envelope(velmarch::bus::Envelope{fields, DbBytes(payload.begin(), payload.end())});
}

velmarch::bus::Envelope decoded(const DbBytes& bytes) { return velmarch::bus::decode_envelope(bytes); }

std::string payload_of(const velmarch::bus::Envelope& e) { return std::string(e.payload.begin(), e.payload.end()); }

TEST(DbEnvelopes, RequestsWriteExactlyTheirFields) {
  EXPECT_TRUE(DbInfoRequest{}.build().empty());

  const auto read = decoded(DbTableReadRequest{"main", "items", 2, 18446744073709551615ull}.build());
  EXPECT_EQ(read.fields, (Fields{{"db_name", "main"},
                                 {"table_name", "items"},
                                 {"from_row", "2"},
                                 {"to_row", "18446744073709551615"}}));
  EXPECT_TRUE(read.payload.empty());

  const auto edit = decoded(DbEditCellRequest{"main", "it\"ems", 7, 4294967295u, "O'Brien; DROP TABLE x"}.build());
  EXPECT_EQ(edit.fields, (Fields{{"db_name", "main"},
                                 {"table_name", "it\"ems"},
                                 {"row_index", "7"},
                                 {"column_index", "4294967295"}}));
  EXPECT_EQ(payload_of(edit), "O'Brien; DROP TABLE x");
  EXPECT_TRUE(decoded(DbEditCellRequest{"main", "items", 1, 0, ""}.build()).payload.empty());

  const auto remove = decoded(DbDeleteRowRequest{"main", "items", 3}.build());
  EXPECT_EQ(remove.fields, (Fields{{"db_name", "main"}, {"table_name", "items"}, {"row_index", "3"}}));
  EXPECT_TRUE(remove.payload.empty());

  const auto clear = decoded(DbClearTableRequest{"main", "items"}.build());
  EXPECT_EQ(clear.fields, (Fields{{"db_name", "main"}, {"table_name", "items"}}));
  EXPECT_TRUE(clear.payload.empty());
}

TEST(DbEnvelopes, InfoReplyTableLines) {
  const DbInfoReply reply = DbInfoReply::parse(envelope(
      {{"status", "ok"}, {"name", "main"}, {"path", "/data/main.db"}, {"loaded", "1"}, {"error", "ignored"}},
      "items|12|id,name,note\n"
      "\n"
      "counts|many|a\n"
      "bare|3|\n"
      "one|bar\n"
      "gaps|4|a,,b,\n"
      "piped|5|x|y,z"));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.name, "main");
  EXPECT_EQ(reply.path, "/data/main.db");
  EXPECT_TRUE(reply.loaded);
  EXPECT_EQ(reply.provider_address, 0u);
  struct Table {
    std::string name;
    std::uint64_t rows;
    std::vector<std::string> columns;
  };
  const std::vector<Table> expected = {
      {"items", 12, {"id", "name", "note"}},
      {"counts", 0, {"a"}},
      {"bare", 3, {}},
      {"gaps", 4, {"a", "", "b"}},
      {"piped", 5, {"x|y", "z"}},
  };
  ASSERT_EQ(reply.tables.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reply.tables[i].name, expected[i].name) << i;
    EXPECT_EQ(reply.tables[i].row_count, expected[i].rows) << i;
    EXPECT_EQ(reply.tables[i].column_names, expected[i].columns) << i;
  }
}

TEST(DbEnvelopes, InfoReplyStatusAndLoadedFlag) {
  const struct {
    Fields fields;
    bool ok;
    bool loaded;
  } cases[] = {
      {{}, false, false},
      {{{"status", "error"}, {"loaded", "1"}}, false, true},
      {{{"status", "ok"}, {"loaded", "true"}}, true, false},
      {{{"status", "OK"}, {"loaded", "0"}}, false, false},
  };
  for (const auto& c : cases) {
    const DbInfoReply reply = DbInfoReply::parse(envelope(c.fields));
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.loaded, c.loaded);
    EXPECT_TRUE(reply.tables.empty());
    EXPECT_EQ(reply.name, "");
  }
}

TEST(DbEnvelopes, TableReadReplyColumnsRowsAndNumbers) {
  const DbTableReadReply reply = DbTableReadReply::parse(envelope(
      {{"status", "ok"}, {"total_rows", "30x"}, {"from_row", "11"}, {"columns", "id,,note,"}},
      "1|a|x\n\n3||\n"));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.total_rows, 30u);
  EXPECT_EQ(reply.from_row, 11u);
  EXPECT_EQ(reply.columns, (std::vector<std::string>{"id", "", "note"}));
  EXPECT_EQ(reply.rows, (std::vector<std::string>{"1|a|x", "", "3||"}));

  const DbTableReadReply empty = DbTableReadReply::parse(envelope({{"status", "error"}, {"error", "no such table: t"}}));
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "no such table: t");
  EXPECT_EQ(empty.total_rows, 0u);
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());

  const DbTableReadReply numbers = DbTableReadReply::parse(
      envelope({{"status", "ok"}, {"total_rows", "-1"}, {"from_row", "99999999999999999999999"}}, "\n"));
  EXPECT_EQ(numbers.total_rows, 0u);
  EXPECT_EQ(numbers.from_row, 18446744073709551615ull);
  EXPECT_EQ(numbers.rows, (std::vector<std::string>{""}));
}

TEST(DbEnvelopes, WriteReply) {
  const DbWriteReply ok = DbWriteReply::parse(envelope({{"status", "ok"}}));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, "");
  const DbWriteReply refused = DbWriteReply::parse(envelope({{"status", "error"}, {"error", K_NOT_ADDRESSED_TO_THIS_DB}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "not addressed to this db");
}

TEST(DbEnvelopes, RepliesThatAreNoEnvelopeThrow) {
  const std::vector<DbBytes> bad = {{}, {0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}};
  for (const DbBytes& bytes : bad) {
    for (const auto& parse : {+[](const DbBytes& b) { DbInfoReply::parse(b); },
                              +[](const DbBytes& b) { DbTableReadReply::parse(b); },
                              +[](const DbBytes& b) { DbWriteReply::parse(b); }}) {
      try {
        parse(bytes);
        ADD_FAILURE() << "no exception for " << bytes.size() << " bytes";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Envelope: truncated or malformed");
      }
    }
  }
}

TEST(DbEnvelopes, LeadingDigits) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0}, {"abc", 0}, {"12", 12}, {"12abc", 12}, {" 5", 0}, {"-3", 0}, {"+3", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 18446744073709551615ull},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read_leading_digits(text), value) << text;
}

}  // namespace
