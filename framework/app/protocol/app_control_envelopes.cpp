#include "framework/app/protocol/app_control_envelopes.h"

#include <sstream>

#include "framework/app/protocol/envelope_fields.h"

namespace velmarch {

using detail::EnvelopeFieldReader;
using detail::EnvelopeFieldWriter;

namespace {

constexpr char K_COLUMN_SEPARATOR = '\x1F';

// A request that carries only a reason text.
template <class Request>
Request parse_reason(const EnvelopeBytes& bytes) {
  Request request;
  EnvelopeFieldReader(bytes).read("reason", request.reason);
  return request;
}

// A reply whose only content is its list.
template <class Reply>
EnvelopeBytes build_list_reply(const Reply& reply, const std::vector<std::string>& lines) {
  return EnvelopeFieldWriter().status(reply.ok, reply.error).lines(lines).build();
}

template <class Reply>
EnvelopeFieldReader read_reply(const EnvelopeBytes& bytes, Reply& reply) {
  EnvelopeFieldReader reader(bytes);
  reader.read_status(reply.ok, reply.error);
  return reader;
}

}  // namespace

RebootRequest RebootRequest::parse(const EnvelopeBytes& bytes) { return parse_reason<RebootRequest>(bytes); }

CrashTestRequest CrashTestRequest::parse(const EnvelopeBytes& bytes) {
  return parse_reason<CrashTestRequest>(bytes);
}

EnvelopeBytes SessionHistoryRequest::build() const {
  return EnvelopeFieldWriter().number("max_records", max_records).build();
}

SessionHistoryRequest SessionHistoryRequest::parse(const EnvelopeBytes& bytes) {
  SessionHistoryRequest request;
  EnvelopeFieldReader(bytes).read("max_records", request.max_records);
  return request;
}

EnvelopeBytes CrashHistoryRequest::build() const {
  return EnvelopeFieldWriter().number("max_records", max_records).number("skip_from_end", skip_from_end).build();
}

CrashHistoryRequest CrashHistoryRequest::parse(const EnvelopeBytes& bytes) {
  CrashHistoryRequest request;
  const EnvelopeFieldReader reader(bytes);
  reader.read("max_records", request.max_records);
  reader.read("skip_from_end", request.skip_from_end);
  return request;
}

EnvelopeBytes CrashIncidentRequest::build() const {
  return EnvelopeFieldWriter().number("pid", pid).number("ts", ts).build();
}

CrashIncidentRequest CrashIncidentRequest::parse(const EnvelopeBytes& bytes) {
  CrashIncidentRequest request;
  const EnvelopeFieldReader reader(bytes);
  reader.read("pid", request.pid);
  reader.read("ts", request.ts);
  return request;
}

IncidentHistoryRequest IncidentHistoryRequest::parse(const EnvelopeBytes& bytes) {
  IncidentHistoryRequest request;
  EnvelopeFieldReader(bytes).read("max_records", request.max_records);
  return request;
}

SessionLogRequest SessionLogRequest::parse(const EnvelopeBytes& bytes) {
  SessionLogRequest request;
  const EnvelopeFieldReader reader(bytes);
  reader.read("pid", request.pid);
  reader.read("skip_from_end", request.skip_from_end);
  reader.read("log_line", request.log_line);
  reader.read("generation", request.generation);
  return request;
}

EnvelopeBytes LogInfoRequest::build() const { return {}; }

EnvelopeBytes LogReadRequest::build() const {
  EnvelopeFieldWriter writer;
  writer.number("from_line", from_line).number("to_line", to_line);
  if (generation) writer.number("generation", *generation);
  return writer.build();
}

LogReadRequest LogReadRequest::parse(const EnvelopeBytes& bytes) {
  LogReadRequest request;
  const EnvelopeFieldReader reader(bytes);
  reader.read("from_line", request.from_line);
  reader.read("to_line", request.to_line);
  if (reader.find("generation") != nullptr) {
    request.generation.emplace(0);
    reader.read("generation", *request.generation);
  }
  return request;
}

EnvelopeBytes AppControlStatusReply::build() const { return build_list_reply(*this, {}); }

EnvelopeBytes SessionHistoryReply::build() const {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const SessionRecord& r : records) lines.push_back(format_session_record(r));
  return build_list_reply(*this, lines);
}

SessionHistoryReply SessionHistoryReply::parse(const EnvelopeBytes& bytes) {
  SessionHistoryReply reply;
  for (const std::string& line : read_reply(bytes, reply).payload_lines()) {
    if (auto record = parse_session_line(line)) reply.records.push_back(std::move(*record));
  }
  return reply;
}

EnvelopeBytes CrashHistoryReply::build() const {
  std::vector<std::string> lines;
  for (const CrashRecord& r : records) {
    lines.push_back(format_crash_header_line(r));
    if (!r.detail.empty()) lines.push_back("detail: " + r.detail);
    lines.insert(lines.end(), r.backtrace.begin(), r.backtrace.end());
  }
  return build_list_reply(*this, lines);
}

CrashHistoryReply CrashHistoryReply::parse(const EnvelopeBytes& bytes) {
  CrashHistoryReply reply;
  const EnvelopeFieldReader reader = read_reply(bytes, reply);
  std::istringstream payload(std::string(reader.payload().begin(), reader.payload().end()));
  reply.records = detail::parse_crash_history_stream(payload, 0, 0);
  return reply;
}

EnvelopeBytes CrashIncidentReply::build() const { return build_list_reply(*this, lines); }

CrashIncidentReply CrashIncidentReply::parse(const EnvelopeBytes& bytes) {
  CrashIncidentReply reply;
  reply.lines = read_reply(bytes, reply).payload_lines();
  return reply;
}

EnvelopeBytes IncidentHistoryReply::build() const {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const IncidentRecord& r : records) {
    lines.push_back("pid=" + std::to_string(r.pid) + " ts=" + std::to_string(r.ts) + " level=" + r.level +
                    " message=" + r.message);
  }
  return build_list_reply(*this, lines);
}

EnvelopeBytes SessionLogReply::build() const {
  return EnvelopeFieldWriter()
      .status(ok, error)
      .number("from_line", from_line)
      .number("total_lines", total_lines)
      .number("session_from_line", session_from_line)
      .number("session_to_line", session_to_line)
      .lines(lines)
      .build();
}

EnvelopeBytes TerminationReasonsReply::build() const {
  std::vector<std::string> lines;
  lines.reserve(reasons.size());
  for (const TerminationReasonInfo& r : reasons) lines.push_back(r.name + K_COLUMN_SEPARATOR + r.description);
  return build_list_reply(*this, lines);
}

EnvelopeBytes LogInfoReply::build() const {
  return EnvelopeFieldWriter()
      .status(ok, error)
      .text("path", path)
      .number("line_count", line_count)
      .number("file_size_bytes", file_size_bytes)
      .number("min_level", min_level)
      .number("generation", generation)
      .build();
}

LogInfoReply LogInfoReply::parse(const EnvelopeBytes& bytes) {
  LogInfoReply reply;
  const EnvelopeFieldReader reader = read_reply(bytes, reply);
  reader.read("path", reply.path);
  reader.read("line_count", reply.line_count);
  reader.read("file_size_bytes", reply.file_size_bytes);
  reader.read("min_level", reply.min_level);
  reader.read("generation", reply.generation);
  return reply;
}

EnvelopeBytes LogReadReply::build() const {
  return EnvelopeFieldWriter()
      .status(ok, error)
      .number("total_lines", total_lines)
      .number("from_line", from_line)
      .number("generation", generation)
      .text("available", available ? "1" : "0")
      .lines(lines)
      .build();
}

LogReadReply LogReadReply::parse(const EnvelopeBytes& bytes) {
  LogReadReply reply;
  const EnvelopeFieldReader reader = read_reply(bytes, reply);
  reader.read("total_lines", reply.total_lines);
  reader.read("from_line", reply.from_line);
  reader.read("generation", reply.generation);
  const std::string* available = reader.find("available");
  reply.available = available == nullptr || *available == "1";
  reply.lines = reader.payload_lines();
  return reply;
}

}  // namespace velmarch
