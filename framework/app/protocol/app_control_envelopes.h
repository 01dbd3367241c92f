// Request and reply bodies of the `control` and `logger` bus nodes. Every
// reply is an envelope with "status" ("ok" or "error"), "error" when not
// empty, its own fields as decimal or plain text and its list as payload
// lines; a request with fields is an envelope of those fields. A server reads
// a request with `parse` and writes its reply with `build`; a client does the
// opposite where it exists. Every `parse` throws std::invalid_argument
// "Envelope: truncated or malformed" for bytes that are no envelope, and
// nothing else: absent fields keep their defaults and numbers are read
// leniently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/records/crash_records.h"
#include "framework/app/records/incident_reports.h"
#include "framework/app/records/session_records.h"

namespace velmarch {

using EnvelopeBytes = std::vector<std::uint8_t>;

// "reboot": the reason echoed into the session history.
struct RebootRequest {
  std::string reason;
  static RebootRequest parse(const EnvelopeBytes& bytes);
};

// "crash_test".
struct CrashTestRequest {
  std::string reason;
  static CrashTestRequest parse(const EnvelopeBytes& bytes);
};

// "session_history".
struct SessionHistoryRequest {
  std::uint32_t max_records = 0;
  EnvelopeBytes build() const;
  static SessionHistoryRequest parse(const EnvelopeBytes& bytes);
};

// "crash_history".
struct CrashHistoryRequest {
  std::uint32_t max_records = 0;
  std::uint64_t skip_from_end = 0;
  EnvelopeBytes build() const;
  static CrashHistoryRequest parse(const EnvelopeBytes& bytes);
};

// "crash_incident": one crash named by its process and time in seconds.
struct CrashIncidentRequest {
  std::int64_t pid = 0;
  std::int64_t ts = 0;
  EnvelopeBytes build() const;
  static CrashIncidentRequest parse(const EnvelopeBytes& bytes);
};

// "incident_history".
struct IncidentHistoryRequest {
  std::uint32_t max_records = 0;
  static IncidentHistoryRequest parse(const EnvelopeBytes& bytes);
};

// "session_log": the log of one session, with an optional start hint.
struct SessionLogRequest {
  std::int64_t pid = 0;
  std::uint64_t skip_from_end = 0;
  std::uint64_t log_line = 0;
  std::uint64_t generation = 0;
  static SessionLogRequest parse(const EnvelopeBytes& bytes);
};

// "info" of the logger: no fields, and an empty body rather than an envelope.
struct LogInfoRequest {
  EnvelopeBytes build() const;
};

// "read" of the logger: lines from_line..to_line, of a rotated generation
// when one is given.
struct LogReadRequest {
  std::uint64_t from_line = 0;
  std::uint64_t to_line = 0;
  std::optional<std::uint64_t> generation;
  EnvelopeBytes build() const;
  static LogReadRequest parse(const EnvelopeBytes& bytes);
};

// "reboot" and "crash_test".
struct AppControlStatusReply {
  bool ok = false;
  std::string error;
  EnvelopeBytes build() const;
};

// "session_history": one sessions.log line per record.
struct SessionHistoryReply {
  bool ok = false;
  std::string error;
  std::vector<SessionRecord> records;
  EnvelopeBytes build() const;
  static SessionHistoryReply parse(const EnvelopeBytes& bytes);
};

// "crash_history": per record its header line, its "detail: " line when it
// has a detail, and its stack lines.
struct CrashHistoryReply {
  bool ok = false;
  std::string error;
  std::vector<CrashRecord> records;
  EnvelopeBytes build() const;
  static CrashHistoryReply parse(const EnvelopeBytes& bytes);
};

// "crash_incident": the activity lines of one crash.
struct CrashIncidentReply {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;
  EnvelopeBytes build() const;
  static CrashIncidentReply parse(const EnvelopeBytes& bytes);
};

// "incident_history": "pid=<n> ts=<s> level=<LEVEL> message=<text>" per record.
struct IncidentHistoryReply {
  bool ok = false;
  std::string error;
  std::vector<IncidentRecord> records;
  EnvelopeBytes build() const;
};

// "session_log": a page of the session's log lines. `ok` with an `error`
// marks a partial result.
struct SessionLogReply {
  bool ok = false;
  std::string error;
  std::uint64_t from_line = 0;
  std::uint64_t total_lines = 0;
  std::uint64_t session_from_line = 0;
  std::uint64_t session_to_line = 0;
  std::vector<std::string> lines;
  EnvelopeBytes build() const;
};

struct TerminationReasonInfo {
  std::string name;
  std::string description;
};

// "termination_reasons": "<name>\x1F<description>" per reason.
struct TerminationReasonsReply {
  bool ok = false;
  std::string error;
  std::vector<TerminationReasonInfo> reasons;
  EnvelopeBytes build() const;
};

// "info" of the logger: the log file's path (empty while it logs only to the
// console), size, level and generation.
struct LogInfoReply {
  bool ok = false;
  std::string error;
  std::string path;
  std::uint64_t line_count = 0;
  std::uint64_t file_size_bytes = 0;
  std::int32_t min_level = 0;
  std::uint64_t generation = 0;
  EnvelopeBytes build() const;
  static LogInfoReply parse(const EnvelopeBytes& bytes);
};

// "read" of the logger; `available` false when the generation is gone.
struct LogReadReply {
  bool ok = false;
  std::string error;
  std::uint64_t total_lines = 0;
  std::uint64_t from_line = 0;
  std::vector<std::string> lines;
  std::uint64_t generation = 0;
  bool available = true;
  EnvelopeBytes build() const;
  static LogReadReply parse(const EnvelopeBytes& bytes);
};

}  // namespace velmarch
