#include "framework/app/protocol/app_control_envelopes.h"

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/bus/wire/envelope.h"

namespace velmarch {
namespace {

using Fields = std::map<std::string, std::string>;

EnvelopeBytes wire(const Fields& fields, const std::string& payload = "") {
  bus::Envelope envelope;
  envelope.fields.insert(fields.begin(), fields.end());
  envelope.payload.assign(payload.begin(), payload.end());
  return bus::encode_envelope(envelope);
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "[" + line + "]";
  return out;
}

template <class Reply>
std::string status_of(const Reply& r) {
  return std::string(r.ok ? "ok" : "not-ok") + " error=[" + r.error + "]";
}

SessionRecord session(bool start, std::int64_t ts, std::int64_t pid) {
  SessionRecord r;
  r.is_start = start;
  r.timestamp = RecordTime(std::chrono::seconds(ts));
  r.pid = pid;
  return r;
}

// One envelope kind: the bytes its writer must produce (fields and payload),
// and what its reader makes of those bytes. A writer-only kind has no reader,
// a reader-only kind no writer.
struct EnvelopeCase {
  const char* name;
  Fields fields;
  std::string payload;
  std::function<EnvelopeBytes()> build;
  std::function<std::string(const EnvelopeBytes&)> parse;
  std::string parsed;
};

std::vector<EnvelopeCase> envelope_cases() {
  const std::string start_line =
      "event=start ts=100 pid=7 exe=/bin/app user=op cwd=/ log_line=3 generation=1 runtime= args=-v|x";
  const std::string stop_line =
      "event=stop ts=160 pid=7 duration_s=60 log_line=9 generation=1 runtime= reason=signal: Terminated";
  SessionRecord start = *parse_session_line(start_line);
  SessionRecord stop = *parse_session_line(stop_line);

  CrashRecord signal_crash;
  signal_crash.signum = 11;
  signal_crash.pid = 7;
  signal_crash.ts = 150;
  signal_crash.ts_ms = 9;
  signal_crash.addr = "0x10";
  signal_crash.version = "0.0.0-x-host";
  signal_crash.backtrace = {"./app(main+0x1)[0x1]", "./app(_start+0x2)[0x2]"};
  CrashRecord exception_crash;
  exception_crash.pid = 8;
  exception_crash.ts = 200;
  exception_crash.detail = "boom";
  exception_crash.backtrace = {"frame"};

  return {
      {"status reply ok", {{"status", "ok"}}, "", [] { return AppControlStatusReply{true, ""}.build(); }, {}, ""},
      {"status reply error",
       {{"status", "error"}, {"error", "no such record"}},
       "",
       [] { return AppControlStatusReply{false, "no such record"}.build(); },
       {},
       ""},
      {"reboot request",
       {{"reason", "update to 1.2"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return RebootRequest::parse(b).reason; },
       "update to 1.2"},
      {"crash test request without reason",
       {},
       "",
       {},
       [](const EnvelopeBytes& b) { return "[" + CrashTestRequest::parse(b).reason + "]"; },
       "[]"},
      {"session history request",
       {{"max_records", "12"}},
       "",
       [] { return SessionHistoryRequest{12}.build(); },
       [](const EnvelopeBytes& b) { return std::to_string(SessionHistoryRequest::parse(b).max_records); },
       "12"},
      {"session history request, trailing text",
       {{"max_records", "12abc"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return std::to_string(SessionHistoryRequest::parse(b).max_records); },
       "12"},
      {"session history request, negative wraps",
       {{"max_records", "-1"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return std::to_string(SessionHistoryRequest::parse(b).max_records); },
       "4294967295"},
      {"session history request, no field",
       {},
       "",
       {},
       [](const EnvelopeBytes& b) { return std::to_string(SessionHistoryRequest::parse(b).max_records); },
       "0"},
      {"crash history request",
       {{"max_records", "4294967295"}, {"skip_from_end", "18446744073709551615"}},
       "",
       [] { return CrashHistoryRequest{4294967295u, 18446744073709551615ull}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = CrashHistoryRequest::parse(b);
         return std::to_string(r.max_records) + " " + std::to_string(r.skip_from_end);
       },
       "4294967295 18446744073709551615"},
      {"crash history request, 32-bit member keeps the low bits",
       {{"max_records", "4294967297"}, {"skip_from_end", " +5x"}},
       "",
       {},
       [](const EnvelopeBytes& b) {
         const auto r = CrashHistoryRequest::parse(b);
         return std::to_string(r.max_records) + " " + std::to_string(r.skip_from_end);
       },
       "1 5"},
      {"crash incident request",
       {{"pid", "-7"}, {"ts", "1767229200"}},
       "",
       [] { return CrashIncidentRequest{-7, 1767229200}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = CrashIncidentRequest::parse(b);
         return std::to_string(r.pid) + " " + std::to_string(r.ts);
       },
       "-7 1767229200"},
      {"crash incident request, out of range held at the limits",
       {{"pid", "-99999999999999999999"}, {"ts", "99999999999999999999"}},
       "",
       {},
       [](const EnvelopeBytes& b) {
         const auto r = CrashIncidentRequest::parse(b);
         return std::to_string(r.pid) + " " + std::to_string(r.ts);
       },
       "-9223372036854775808 9223372036854775807"},
      {"incident history request",
       {{"max_records", "3"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return std::to_string(IncidentHistoryRequest::parse(b).max_records); },
       "3"},
      {"session log request",
       {{"pid", "42"}, {"skip_from_end", "10"}, {"log_line", "120"}, {"generation", "3"}},
       "",
       {},
       [](const EnvelopeBytes& b) {
         const auto r = SessionLogRequest::parse(b);
         return std::to_string(r.pid) + " " + std::to_string(r.skip_from_end) + " " + std::to_string(r.log_line) +
                " " + std::to_string(r.generation);
       },
       "42 10 120 3"},
      {"log read request with generation",
       {{"from_line", "10"}, {"to_line", "20"}, {"generation", "4"}},
       "",
       [] { return LogReadRequest{10, 20, 4}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = LogReadRequest::parse(b);
         return std::to_string(r.from_line) + " " + std::to_string(r.to_line) + " " +
                (r.generation ? std::to_string(*r.generation) : "none");
       },
       "10 20 4"},
      {"log read request without generation",
       {{"from_line", "0"}, {"to_line", "0"}},
       "",
       [] { return LogReadRequest{}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = LogReadRequest::parse(b);
         return r.generation ? std::to_string(*r.generation) : "none";
       },
       "none"},
      {"log read request, generation present but no number",
       {{"generation", "x"}},
       "",
       {},
       [](const EnvelopeBytes& b) {
         const auto r = LogReadRequest::parse(b);
         return r.generation ? std::to_string(*r.generation) : "none";
       },
       "0"},
      {"session history reply",
       {{"status", "ok"}},
       start_line + "\n" + stop_line,
       [=] { return SessionHistoryReply{true, "", {start, stop}}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = SessionHistoryReply::parse(b);
         std::vector<std::string> lines;
         for (const auto& s : r.records) lines.push_back(format_session_record(s));
         return status_of(r) + " " + join(lines);
       },
       "ok error=[] [" + start_line + "][" + stop_line + "]"},
      {"session history reply skips lines that are no record",
       {{"status", "ok"}},
       start_line + "\ngarbage here\n" + stop_line + "\n",
       {},
       [](const EnvelopeBytes& b) { return std::to_string(SessionHistoryReply::parse(b).records.size()); },
       "2"},
      {"session history reply drops a trailing empty argument",
       {{"status", "ok"}},
       "event=start ts=1 pid=2 exe= user= cwd= log_line=0 generation=0 runtime= args=a|b\n"
       "event=start ts=1 pid=2 exe= user= cwd= log_line=0 generation=0 runtime= args=a||b",
       [] {
         SessionRecord trailing = session(true, 1, 2), inner = session(true, 1, 2);
         trailing.args = "a|b|";
         inner.args = "a||b";
         return SessionHistoryReply{true, "", {trailing, inner}}.build();
       },
       {},
       ""},
      {"crash history reply",
       {{"status", "ok"}},
       "=== crash === signum=11 pid=7 ts=150 ts_ms=9 addr=0x10 version=0.0.0-x-host\n"
       "./app(main+0x1)[0x1]\n./app(_start+0x2)[0x2]\n"
       "=== crash === signum=0 pid=8 ts=200 ts_ms=0\ndetail: boom\nframe",
       [=] { return CrashHistoryReply{true, "", {signal_crash, exception_crash}}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = CrashHistoryReply::parse(b);
         std::string out = status_of(r);
         for (const auto& c : r.records) {
           out += " {" + format_crash_header_line(c) + " detail=[" + c.detail + "] " + join(c.backtrace) + "}";
         }
         return out;
       },
       "ok error=[] {=== crash === signum=11 pid=7 ts=150 ts_ms=9 addr=0x10 version=0.0.0-x-host detail=[] "
       "[./app(main+0x1)[0x1]][./app(_start+0x2)[0x2]]} {=== crash === signum=0 pid=8 ts=200 ts_ms=0 "
       "detail=[boom] [frame]}"},
      {"crash incident reply keeps empty lines",
       {{"status", "ok"}},
       "a\n\nb\n",
       {},
       [](const EnvelopeBytes& b) { return join(CrashIncidentReply::parse(b).lines); },
       "[a][][b]"},
      {"crash incident reply, three lines",
       {{"status", "ok"}},
       "a\nb\nc",
       [] { return CrashIncidentReply{true, "", {"a", "b", "c"}}.build(); },
       [](const EnvelopeBytes& b) { return join(CrashIncidentReply::parse(b).lines); },
       "[a][b][c]"},
      {"crash incident reply, empty list",
       {{"status", "ok"}},
       "",
       [] { return CrashIncidentReply{true, "", {}}.build(); },
       [](const EnvelopeBytes& b) { return std::to_string(CrashIncidentReply::parse(b).lines.size()); },
       "0"},
      {"crash incident reply, error",
       {{"status", "error"}, {"error", "Envelope: truncated or malformed"}},
       "",
       [] { return CrashIncidentReply{false, "Envelope: truncated or malformed", {}}.build(); },
       [](const EnvelopeBytes& b) { return status_of(CrashIncidentReply::parse(b)); },
       "not-ok error=[Envelope: truncated or malformed]"},
      {"reply without status is not ok",
       {{"error", "x"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return status_of(CrashIncidentReply::parse(b)); },
       "not-ok error=[x]"},
      {"reply with upper-case OK is not ok",
       {{"status", "OK"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return status_of(SessionHistoryReply::parse(b)); },
       "not-ok error=[]"},
      {"incident history reply",
       {{"status", "ok"}},
       "pid=4242 ts=1767229200 level=ERROR message=db open failed\npid=1 ts=2 level= message=",
       [] {
         return IncidentHistoryReply{true, "", {{1767229200, 4242, "ERROR", "db open failed"}, {2, 1, "", ""}}}.build();
       },
       {},
       ""},
      {"session log reply, partial",
       {{"status", "ok"},
        {"error", "partial log - generation 4 no longer retained"},
        {"from_line", "701"},
        {"total_lines", "1000"},
        {"session_from_line", "101"},
        {"session_to_line", "1100"}},
       "line 1\nline 2",
       [] {
         return SessionLogReply{true, "partial log - generation 4 no longer retained", 701, 1000, 101, 1100,
                                {"line 1", "line 2"}}
             .build();
       },
       {},
       ""},
      {"session log reply, not found",
       {{"status", "error"},
        {"error", "session not found (pid 5)"},
        {"from_line", "0"},
        {"total_lines", "0"},
        {"session_from_line", "0"},
        {"session_to_line", "0"}},
       "",
       [] {
         SessionLogReply reply;
         reply.error = "session not found (pid 5)";
         return reply.build();
       },
       {},
       ""},
      {"termination reasons reply",
       {{"status", "ok"}},
       "normal\x1F" "Clean exit\ncrash\x1FTook the process down",
       [] {
         return TerminationReasonsReply{true, "", {{"normal", "Clean exit"}, {"crash", "Took the process down"}}}
             .build();
       },
       {},
       ""},
      {"log info reply",
       {{"status", "ok"},
        {"path", "/var/log/app/app.log"},
        {"line_count", "118"},
        {"file_size_bytes", "4096"},
        {"min_level", "-2"},
        {"generation", "3"}},
       "",
       [] { return LogInfoReply{true, "", "/var/log/app/app.log", 118, 4096, -2, 3}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = LogInfoReply::parse(b);
         return status_of(r) + " " + r.path + " " + std::to_string(r.line_count) + " " +
                std::to_string(r.file_size_bytes) + " " + std::to_string(r.min_level) + " " +
                std::to_string(r.generation);
       },
       "ok error=[] /var/log/app/app.log 118 4096 -2 3"},
      {"log info reply, min_level kept in 32 bits",
       {{"status", "ok"}, {"min_level", "4294967298"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return std::to_string(LogInfoReply::parse(b).min_level); },
       "2"},
      {"log read reply",
       {{"status", "ok"}, {"total_lines", "50"}, {"from_line", "11"}, {"generation", "2"}, {"available", "1"}},
       "eleven\ntwelve",
       [] { return LogReadReply{true, "", 50, 11, {"eleven", "twelve"}, 2, true}.build(); },
       [](const EnvelopeBytes& b) {
         const auto r = LogReadReply::parse(b);
         return status_of(r) + " " + std::to_string(r.total_lines) + " " + std::to_string(r.from_line) + " " +
                std::to_string(r.generation) + " " + (r.available ? "available " : "gone ") + join(r.lines);
       },
       "ok error=[] 50 11 2 available [eleven][twelve]"},
      {"log read reply, generation gone",
       {{"status", "ok"}, {"total_lines", "0"}, {"from_line", "0"}, {"generation", "1"}, {"available", "0"}},
       "",
       [] { return LogReadReply{true, "", 0, 0, {}, 1, false}.build(); },
       [](const EnvelopeBytes& b) { return LogReadReply::parse(b).available ? "available" : "gone"; },
       "gone"},
      {"log read reply without available field",
       {{"status", "ok"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return LogReadReply::parse(b).available ? "available" : "gone"; },
       "available"},
      {"log read reply with another available text",
       {{"status", "ok"}, {"available", "true"}},
       "",
       {},
       [](const EnvelopeBytes& b) { return LogReadReply::parse(b).available ? "available" : "gone"; },
       "gone"},
  };
}

TEST(AppControlEnvelopes, WriteAndReadTheirFields) {
  for (const EnvelopeCase& c : envelope_cases()) {
    SCOPED_TRACE(c.name);
    if (c.build) {
      const bus::Envelope built = bus::decode_envelope(c.build());
      EXPECT_EQ(Fields(built.fields.begin(), built.fields.end()), c.fields);
      EXPECT_EQ(std::string(built.payload.begin(), built.payload.end()), c.payload);
    }
    if (c.parse) {
      EXPECT_EQ(c.parse(wire(c.fields, c.payload)), c.parsed);
    }
  }
}

TEST(AppControlEnvelopes, ReadersRefuseBytesThatAreNoEnvelope) {
  const std::vector<std::function<void(const EnvelopeBytes&)>> readers = {
      [](const EnvelopeBytes& b) { RebootRequest::parse(b); },
      [](const EnvelopeBytes& b) { CrashTestRequest::parse(b); },
      [](const EnvelopeBytes& b) { SessionHistoryRequest::parse(b); },
      [](const EnvelopeBytes& b) { CrashHistoryRequest::parse(b); },
      [](const EnvelopeBytes& b) { CrashIncidentRequest::parse(b); },
      [](const EnvelopeBytes& b) { IncidentHistoryRequest::parse(b); },
      [](const EnvelopeBytes& b) { SessionLogRequest::parse(b); },
      [](const EnvelopeBytes& b) { LogReadRequest::parse(b); },
      [](const EnvelopeBytes& b) { SessionHistoryReply::parse(b); },
      [](const EnvelopeBytes& b) { CrashHistoryReply::parse(b); },
      [](const EnvelopeBytes& b) { CrashIncidentReply::parse(b); },
      [](const EnvelopeBytes& b) { LogInfoReply::parse(b); },
      [](const EnvelopeBytes& b) { LogReadReply::parse(b); },
  };
  EnvelopeBytes truncated = wire({{"max_records", "5"}});
  truncated.pop_back();
  for (const EnvelopeBytes& bytes : {EnvelopeBytes{}, truncated, EnvelopeBytes{1, 0, 0}}) {
    for (const auto& read : readers) {
      try {
        read(bytes);
        ADD_FAILURE() << "no exception for " << bytes.size() << " bytes";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Envelope: truncated or malformed");
      }
    }
  }
}

TEST(AppControlEnvelopes, LogInfoRequestIsAnEmptyBody) { EXPECT_TRUE(LogInfoRequest{}.build().empty()); }

}  // namespace
}  // namespace velmarch
