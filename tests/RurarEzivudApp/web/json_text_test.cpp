// The JSON text written straight from reply bytes is, byte for byte, the
// text of json_helpers' values of the same replies decoded into records.
#include "RurarEzivudApp/web/json_text.h"

#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/config/config_envelopes.h"
#include "framework/services/clients/db_envelopes.h"
#include "RurarEzivudApp/web/json_helpers.h"

namespace {

namespace jh = rurarezivud::json_helpers;
namespace jt = rurarezivud::json_text;
using velmarch::json::Value;
using Bytes = std::vector<std::uint8_t>;

template <class Reply>
std::string text_of(const Bytes& bytes) {
  const Reply reply = Reply::parse(bytes);
  return jt::render([&](jt::Writer& out) { reply.write(out); });
}

Bytes envelope(std::unordered_map<std::string, std::string> fields, const std::string& payload) {
  return velmarch::bus::encode_envelope({std::move(fields), Bytes(payload.begin(), payload.end())});
}

// Texts that escape, pass as UTF-8, turn into U+FFFD, or split cells.
const std::vector<std::string> K_AWKWARD = {
    "", "plain", "q\"uote\\back", std::string("nul\0tab\tcr\r", 11), "\x01\x1f", "caf\xc3\xa9", "bad\xff\xfe utf8",
    "a|b||c|", "|", "  blanks  "};

TEST(JsonText, SessionsAsJsonHelpersWriteThem) {
  velmarch::SessionHistoryReply reply{true, "", {}};
  for (const std::string& text : K_AWKWARD) {
    velmarch::SessionRecord start;
    start.is_start = true;
    start.timestamp = velmarch::RecordTime(std::chrono::seconds(1700000000));
    start.pid = -42;
    start.executable_path = text;
    start.user = text;
    start.working_dir = "/w";
    start.args = "a|b";
    start.runtime_snapshot = "up 1";
    start.log_line = 18446744073709551615ull;
    reply.records.push_back(start);
    velmarch::SessionRecord stop;
    stop.duration_seconds = std::chrono::seconds(7);
    stop.reason = text;
    reply.records.push_back(stop);
  }
  const Bytes bytes = reply.build();
  const auto records = velmarch::SessionHistoryReply::parse(bytes).records;
  ASSERT_EQ(records.size(), reply.records.size());
  EXPECT_EQ(text_of<jt::SessionList>(bytes), Value(jh::session_records(records)).dump());
  // Lines that are no records are skipped alike.
  const Bytes mixed = envelope({{"status", "ok"}}, "\nnot a record\nevent=start pid=3\n\n");
  EXPECT_EQ(text_of<jt::SessionList>(mixed),
            Value(jh::session_records(velmarch::SessionHistoryReply::parse(mixed).records)).dump());
  EXPECT_EQ(text_of<jt::SessionList>(envelope({{"status", "ok"}}, "")), "[]");
}

TEST(JsonText, CrashesAsJsonHelpersWriteThem) {
  velmarch::CrashHistoryReply reply{true, "", {}};
  for (const std::string& text : K_AWKWARD) {
    velmarch::CrashRecord record;
    record.ts = 1700000000;
    record.ts_ms = 999;
    record.pid = 77;
    record.signum = 11;
    record.addr = "0xdead";
    record.detail = text;
    record.backtrace = {"#0 f()", text, ""};
    record.version = text;
    record.commit = "abc";
    reply.records.push_back(record);
  }
  reply.records.emplace_back();
  const Bytes bytes = reply.build();
  EXPECT_EQ(text_of<jt::CrashList>(bytes),
            Value(jh::crash_records(velmarch::CrashHistoryReply::parse(bytes).records)).dump());
  // Lines before the first record and the recent activity of a record are
  // not part of any; a detail line may come among the stack lines.
  const Bytes odd = envelope({{"status", "ok"}}, "stray\n=== crash === pid=1 ts=2\nbt\n--- recent activity ---\nx\n"
                                                 "=== crash === pid=3\ndetail: d\n"
                                                 "=== crash === pid=5\nbt1\ndetail: late\nbt2\n");
  const auto odd_records = velmarch::CrashHistoryReply::parse(odd).records;
  ASSERT_EQ(odd_records.size(), 3u);
  EXPECT_EQ(text_of<jt::CrashList>(odd), Value(jh::crash_records(odd_records)).dump());
}

TEST(JsonText, LinesAndLogReadsAsJsonHelpersWriteThem) {
  const velmarch::CrashIncidentReply incident{true, "", K_AWKWARD};
  const Bytes incident_bytes = incident.build();
  const auto lines = velmarch::CrashIncidentReply::parse(incident_bytes).lines;
  EXPECT_EQ(text_of<jt::TextLines>(incident_bytes), Value(Value::Array(lines.begin(), lines.end())).dump());

  velmarch::LogReadReply log{true, "", 9007199254740993ull, 5, K_AWKWARD, 18446744073709551615ull, true};
  for (const std::string& error : {std::string(), std::string("bad \"range\"")}) {
    log.error = error;
    const Bytes bytes = log.build();
    EXPECT_EQ(text_of<jt::LogLines>(bytes), jh::log_read(velmarch::LogReadReply::parse(bytes)).dump()) << error;
  }
  // Empty lines, and a final line feed that adds none.
  const Bytes blank = envelope({{"status", "ok"}, {"from_line", "-1"}}, "\n\nx\n");
  EXPECT_EQ(text_of<jt::LogLines>(blank), jh::log_read(velmarch::LogReadReply::parse(blank)).dump());
  EXPECT_EQ(text_of<jt::TextLines>(blank), R"(["","","x"])");
}

TEST(JsonText, SettingsAsJsonHelpersWriteThem) {
  velmarch::config::ConfigListReply reply{true, "", {}};
  for (const std::string& text : K_AWKWARD) {
    if (text.find('\n') != std::string::npos || text.find('\x1f') != std::string::npos) continue;
    reply.fields.push_back({text, "int", text, "7081", "7080", false});
    reply.fields.push_back({"f", "bool", "", "", "", true});
  }
  const Bytes bytes = reply.build();
  const auto fields = velmarch::config::ConfigListReply::parse(bytes).fields;
  ASSERT_EQ(fields.size(), reply.fields.size());
  EXPECT_EQ(text_of<jt::ConfigList>(bytes), Value(jh::config_fields(fields)).dump());
  // Rows without exactly six columns are skipped alike.
  const Bytes odd = envelope({{"status", "ok"}}, "\n\x1f\x1f\x1f\x1f\x1f\na\x1f" "b\n\x1f\x1f\x1f\x1f\x1f\x1f\n");
  const auto odd_fields = velmarch::config::ConfigListReply::parse(odd).fields;
  ASSERT_EQ(odd_fields.size(), 1u);
  EXPECT_EQ(text_of<jt::ConfigList>(odd), Value(jh::config_fields(odd_fields)).dump());
}

TEST(JsonText, TableRowsAsJsonHelpersWriteThem) {
  std::string rows;
  for (const std::string& text : K_AWKWARD) rows += text + "\n";
  const std::vector<Bytes> replies = {
      envelope({{"status", "ok"}, {"columns", "id,,na\"me,"}, {"total_rows", "12x"}, {"from_row", "3"}}, rows),
      envelope({{"status", "error"}, {"error", "no \"such\" table"}}, ""),
      envelope({{"status", "ok"}, {"columns", ""}, {"total_rows", "99999999999999999999"}}, "\n\n|\n"),
      envelope({}, "last line without a line feed"),
  };
  for (const Bytes& bytes : replies) {
    const velmarch::database::DbTableReadReply typed = velmarch::database::DbTableReadReply::parse(bytes);
    EXPECT_EQ(jt::TableRows::parse(bytes).ok, typed.ok);
    EXPECT_EQ(text_of<jt::TableRows>(bytes), jh::db_table_read(typed).dump());
  }
}

TEST(JsonText, DatabaseInfoAsJsonHelpersWritesIt) {
  std::string tables;
  for (const std::string& text : K_AWKWARD) {
    if (text.find('\n') == std::string::npos) tables += text + "|12x|" + text + ",,c,\n";
  }
  const std::vector<Bytes> replies = {
      envelope({{"status", "ok"}, {"name", "na\"me"}, {"path", "/p\x01"}, {"loaded", "1"}},
               tables + "no bars\n|\n||\n\n|99999999999999999999|\nlast|1|"),
      envelope({{"status", "error"}, {"loaded", "yes"}}, ""),
  };
  for (const Bytes& bytes : replies) {
    const velmarch::database::DbInfoReply typed = velmarch::database::DbInfoReply::parse(bytes);
    EXPECT_EQ(jt::DatabaseInfo::parse(bytes).ok, typed.ok);
    EXPECT_EQ(text_of<jt::DatabaseInfo>(bytes), jh::db_info(typed).dump());
  }
  EXPECT_GT(velmarch::database::DbInfoReply::parse(replies[0]).tables.size(), 5u);
  EXPECT_TRUE(velmarch::database::DbInfoReply::parse(replies[0], false).tables.empty());
  EXPECT_THROW(jt::DatabaseInfo::parse({0x01}), std::invalid_argument);
}

TEST(JsonText, ACountingWriterCountsWhatAWritingOneWrites) {
  std::string written;
  jt::Writer counter(nullptr);
  jt::Writer writer(&written);
  for (jt::Writer* out : {&counter, &writer}) {
    for (const std::string& text : K_AWKWARD) {
      out->raw("{\"k\":");
      out->string(text);
      out->raw(",");
      out->number(-0.125);
      out->raw(",");
      out->number(1e300);
      out->boolean(true);
      out->value(Value(Value::Array{text, 2.5}));
      out->raw("}");
    }
  }
  EXPECT_EQ(counter.size(), written.size());
  EXPECT_EQ(writer.size(), written.size());
  EXPECT_GT(written.size(), 100u);
}

TEST(JsonText, RepliesThatAreNoEnvelopeThrowAsTheRecordsDo) {
  const Bytes garbage{0x01, 0x02, 0x03};
  EXPECT_THROW(jt::SessionList::parse(garbage), std::invalid_argument);
  EXPECT_THROW(jt::CrashList::parse(garbage), std::invalid_argument);
  EXPECT_THROW(jt::TextLines::parse(garbage), std::invalid_argument);
  EXPECT_THROW(jt::LogLines::parse(garbage), std::invalid_argument);
  EXPECT_THROW(jt::ConfigList::parse(garbage), std::invalid_argument);
  EXPECT_THROW(jt::TableRows::parse(garbage), std::invalid_argument);
}

}  // namespace
