#include "framework/app/control/app_control.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/app/context/app_context.h"
#include "framework/app/control/bounded_call.h"
#include "framework/app/records/crash_records.h"
#include "framework/app/records/incident_reports.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/frame_members.h"
#include "framework/bus/wire/node_identity.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

std::string app_record_path(const AppContext& context, const char* file) {
  return fs_tools::join_path(fs_tools::join_path(context.app_dir, context.app_name), file);
}

RecordTime record_now() {
  return velmarch::MonotonicClock::process().wall_now();
}

// `requested` when it is 1 to `max`, otherwise `max`.
std::uint32_t bounded_count(std::uint32_t requested, std::uint32_t max) {
  return requested >= 1 && requested <= max ? requested : max;
}

// The common frame of the enveloped topics: `act` fills a reply that starts
// out `ok`; an exception with a message becomes an error reply.
template <class Reply, class Act>
std::vector<std::uint8_t> reply_or_error(Act&& act) {
  Reply reply;
  reply.ok = true;
  try {
    act(reply);
  } catch (const std::exception& e) {
    reply = Reply{};
    reply.error = e.what();
  }
  return reply.build();
}

std::string local_time_text(RecordTime ts) {
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(ts.time_since_epoch()).count();
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text, n);
}

LogPosition log_position(const LogStats& stats) { return LogPosition{stats.line_count, stats.generation}; }

}  // namespace

AppControl::AppControl(AppContext& context, std::function<void()> stop_callback)
    : context_(context),
      stop_callback_(std::move(stop_callback)),
      crash_log_(app_record_path(context, "crash.log")),
      session_log_(app_record_path(context, "sessions.log")) {
  const std::uint32_t preferred =
      static_cast<std::uint32_t>(context.config.get<long long>("shared_bus_address")) + K_CONTROL_ADDRESS_OFFSET;
  const std::uint64_t seed = std::hash<std::string>{}(context.app_name);
  const std::uint32_t address = context.bus.resolve_local_client_address(preferred, seed, "control");
  client_ = context.bus.connect(address, proto::bus::make_identity("control", context.app_name, 1, "", ""));
  crash_log_.enforce_max_size();
  crash_log_.open_signal_safe();
  session_log_.open_signal_safe();
  serve_own_topics();
}

AppControl::~AppControl() { release_control_node(); }

std::shared_ptr<bus::LocalClient> AppControl::control_node() const {
  platform::MutexLock lock(client_mutex_);
  return client_;
}

void AppControl::serve_control_topic(const std::string& topic, Handler handler, const std::string& description) {
  if (const auto node = control_node()) node->serve(topic, std::move(handler), description);
}

void AppControl::release_control_node() {
  std::shared_ptr<bus::LocalClient> node;
  {
    platform::MutexLock lock(client_mutex_);
    node = std::move(client_);
  }
  // The release joins the worker, which first answers the request it is
  // handling.
  detail::release_last_reference(std::move(node));
}

namespace {

// Serves `topic` with the common frame: the request read with
// Request::parse, `fill(request, reply)`, the reply built.
template <class Request, class Reply, class Fill>
void serve_enveloped(AppControl& control, const std::string& topic, Fill fill, const std::string& description) {
  control.serve_control_topic(
      topic,
      [fill = std::move(fill)](const std::vector<std::uint8_t>& body) {
        return reply_or_error<Reply>([&](Reply& reply) { fill(Request::parse(body), reply); });
      },
      description);
}

}  // namespace

void AppControl::serve_own_topics() {
  serve_enveloped<RebootRequest, AppControlStatusReply>(
      *this, "reboot",
      [this](const RebootRequest& request, AppControlStatusReply&) {
        request_reboot(request.reason.empty() ? "bus command (no reason given)" : "bus command: " + request.reason);
      },
      "Reboots this application (the owning app re-execs itself) - request payload is a RebootRequest Envelope "
      "(see app_control_envelopes), echoed into the session history");
  serve_enveloped<CrashTestRequest, AppControlStatusReply>(
      *this, "crash_test",
      [this](const CrashTestRequest& request, AppControlStatusReply& reply) {
        if (!request_crash_test(request.reason.empty() ? "manual crash test (bus command)"
                                                       : "manual crash test: " + request.reason)) {
          reply.ok = false;
          reply.error = "crash_test: the run has not started";
        }
      },
      "Deliberately crashes this application shortly after replying (see RequestCrashTest()) - for end-to-end "
      "testing of crash detection/reporting, request payload is a CrashTestRequest Envelope (see "
      "app_control_envelopes)");
  serve_control_topic(
      "status",
      [this](const std::vector<std::uint8_t>&) {
        const std::string report = build_info_report();
        return std::vector<std::uint8_t>(report.begin(), report.end());
      },
      "Returns this app's version and its last few session history records (start/stop times, durations, "
      "reasons), as plain text - see \"session_history\" for the structured equivalent");
  serve_enveloped<SessionHistoryRequest, SessionHistoryReply>(
      *this, "session_history",
      [this](const SessionHistoryRequest& request, SessionHistoryReply& reply) {
        reply.records = session_history(bounded_count(request.max_records, K_MAX_SESSION_RECORDS));
      },
      "Returns the last (up to) max_records session history records, structured (see app_control_envelopes's "
      "SessionHistoryReply) - the same records \"status\" already renders as plain text");
  serve_enveloped<CrashHistoryRequest, CrashHistoryReply>(
      *this, "crash_history",
      [this](const CrashHistoryRequest& request, CrashHistoryReply& reply) {
        reply.records = crash_history(bounded_count(request.max_records, K_MAX_CRASH_RECORDS), request.skip_from_end);
      },
      "Returns the last (up to) max_records crash records (signal, faulting address, backtrace - see crash.log), "
      "structured (see app_control_envelopes's CrashHistoryReply)");
  serve_enveloped<CrashIncidentRequest, CrashIncidentReply>(
      *this, "crash_incident",
      [this](const CrashIncidentRequest& request, CrashIncidentReply& reply) {
        reply.lines = crash_trace_for_record(crash_log_path(), request.pid, request.ts);
      },
      "Returns the crash-time incident dump (recent log lines + recent bus traffic) for ONE crash, identified by "
      "pid+ts, structured (see app_control_envelopes's CrashIncidentReply)");
  serve_enveloped<IncidentHistoryRequest, IncidentHistoryReply>(
      *this, "incident_history",
      [this](const IncidentHistoryRequest& request, IncidentHistoryReply& reply) {
        reply.records = incident_history(bounded_count(request.max_records, K_MAX_INCIDENT_RECORDS));
      },
      "Returns the last (up to) max_records live ERROR-triggered incident report summaries (pid/ts/level/message, "
      "NOT the full backtrace/merged trace body), structured (see app_control_envelopes's IncidentHistoryReply)");
  serve_enveloped<SessionLogRequest, SessionLogReply>(
      *this, "session_log",
      [this](const SessionLogRequest& request, SessionLogReply& reply) {
        reply = build_session_log_reply(request.pid, request.skip_from_end, request.log_line, request.generation);
      },
      "Returns the diagnostic log content belonging to ONE session, identified by pid alone - resolves this app's "
      "own SessionHistory() and app.log rotation state server-side (see BuildSessionLogReply()'s own doc "
      "comment), structured (see app_control_envelopes's SessionLogReply)");
}

void AppControl::request_reboot(const std::string& reason) {
  context_.logger.log(LogLevel::INFO, "AppControl: reboot requested (", reason, ")");
  {
    platform::MutexLock lock(reboot_mutex_);
    reboot_reason_text_ = reason;
  }
  reboot_flag_.store(true);
  if (stop_callback_) stop_callback_();
}

std::string AppControl::reboot_reason() const {
  platform::MutexLock lock(reboot_mutex_);
  return reboot_reason_text_;
}

void AppControl::note_main_thread() {
  platform::MutexLock lock(main_thread_mutex_);
  main_thread_ = ::pthread_self();
}

bool AppControl::request_crash_test(const std::string& reason) {
  std::optional<pthread_t> target;
  {
    platform::MutexLock lock(main_thread_mutex_);
    target = main_thread_;
  }
  if (!target) {
    context_.logger.log(LogLevel::WARNING, "AppControl: crash test (", reason,
                        ") refused: the run has not started, nothing to signal");
    return false;
  }
  context_.logger.log(LogLevel::WARNING, "AppControl: crash test requested (", reason, ") - crashing via SIGABRT in ",
                      K_CRASH_TEST_DELAY.count(), "ms");
  crash_test_flag_.store(true, std::memory_order_relaxed);
  std::thread(&AppControl::run_crash_test_after_delay, *target).detach();
  return true;
}

void AppControl::run_crash_test_after_delay(pthread_t target) {
  std::this_thread::sleep_for(K_CRASH_TEST_DELAY);
  ::pthread_kill(target, SIGABRT);
}

std::string AppControl::build_info_report() const {
  std::ostringstream out;
  out << context_.app_name << " version " << context_.version << "\n";
  out << "marlinvale version " << K_FRAMEWORK_VERSION << "\n";
  const std::vector<SessionRecord> records = session_history(K_STATUS_SESSION_RECORDS);
  if (records.empty()) {
    out << "(no session history yet)\n";
    return out.str();
  }
  out << "Last " << records.size() << " session record(s):\n";
  for (const SessionRecord& r : records) {
    out << "  [" << local_time_text(r.timestamp) << "] ";
    if (r.is_start) {
      out << "START pid=" << r.pid << " exe=" << r.executable_path << " user=" << r.user;
      if (!r.args.empty()) out << " args=" << r.args;
    } else {
      out << "STOP  pid=" << r.pid << " duration=" << r.duration_seconds.count() << "s reason=" << r.reason;
    }
    out << "\n";
  }
  return out.str();
}

AppControl::ResolvedSessionLogRange AppControl::resolve_session_log_range(std::int64_t pid, std::uint64_t log_line,
                                                                          std::uint64_t generation) const {
  const std::vector<SessionRecord> records = session_history(0);
  std::optional<std::size_t> start;
  std::optional<SessionRecord> stop;
  if (log_line == 0) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].pid != pid) continue;
      if (records[i].is_start) {
        start = i;
        stop.reset();
      } else {
        stop = records[i];
      }
    }
  } else {
    for (std::size_t i = 0; i < records.size() && !start; ++i) {
      const SessionRecord& r = records[i];
      if (r.is_start && r.pid == pid && r.log_line == log_line && (generation == 0 || r.generation == generation)) {
        start = i;
      }
    }
    if (start) {
      for (std::size_t i = *start + 1; i < records.size(); ++i) {
        if (records[i].pid != pid) continue;
        if (!records[i].is_start) stop = records[i];
        break;
      }
    }
  }

  ResolvedSessionLogRange range;
  range.found = start.has_value();
  if (!start || records[*start].log_line == 0) return range;
  const SessionRecord& first = records[*start];
  range.from_generation = first.generation;
  range.from_line = first.log_line + 1;
  if (*start > 0) {
    const SessionRecord& previous = records[*start - 1];
    if (!previous.is_start && previous.generation == first.generation && previous.log_line < range.from_line) {
      range.from_line = previous.log_line + 1;
    }
  }
  range.has_range = true;

  if (stop && stop->log_line != 0) {
    range.to_generation = stop->generation;
    range.to_line = stop->log_line;
    return range;
  }
  if (stop && detail::is_crash_session_reason(stop->reason)) {
    const std::vector<CrashRecord> crashes = read_crash_history(crash_log_path(), 0, 0, 0);
    if (const auto crash = detail::find_matching_crash_record(crashes, pid, stop->timestamp)) {
      const std::int64_t crash_ms = crash->ts * 1000 + static_cast<std::int64_t>(crash->ts_ms);
      if (const auto boundary = find_log_line_at_or_before(first.generation, crash_ms)) {
        range.to_generation = boundary->generation;
        range.to_line = boundary->line;
        return range;
      }
    }
  }
  for (std::size_t i = *start + 1; i < records.size(); ++i) {
    if (records[i].is_start && records[i].log_line != 0) {
      range.to_generation = records[i].generation;
      range.to_line = records[i].log_line;
      return range;
    }
  }
  const LogStats stats = context_.logger.stats();
  range.to_generation = stats.generation;
  range.to_line = stats.line_count;
  return range;
}

std::optional<AppControl::LogTimestampBoundary> AppControl::find_log_line_at_or_before(
    std::uint64_t first_generation, std::int64_t time_ms) const {
  const std::uint64_t current = context_.logger.stats().generation;
  std::optional<LogTimestampBoundary> result;
  for (std::uint64_t g = first_generation; g <= current; ++g) {
    const LogRange range = context_.logger.read_lines(g, 1, 0);
    if (!range.available) continue;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < range.lines.size(); ++i) {
      const auto ts = detail::parse_app_log_line_timestamp_ms(range.lines[i]);
      if (ts && *ts <= time_ms) last = i;
    }
    if (last) result = LogTimestampBoundary{g, *last + 1};
    const bool later_lines = last ? *last + 1 < range.lines.size() : !range.lines.empty();
    if (later_lines) break;
  }
  return result;
}

SessionLogReply AppControl::build_session_log_reply(std::int64_t pid, std::uint64_t skip_from_end,
                                                    std::uint64_t log_line, std::uint64_t generation) const {
  SessionLogReply reply;
  const ResolvedSessionLogRange range = resolve_session_log_range(pid, log_line, generation);
  if (!range.has_range) {
    reply.error = range.found ? "no log range recorded for this session"
                              : "session not found (pid " + std::to_string(pid) + ")";
    return reply;
  }
  reply.ok = true;
  reply.session_from_line = range.from_line;
  reply.session_to_line = range.to_line;
  if (range.to_generation < range.from_generation) return reply;

  std::vector<std::string> notes;
  for (std::uint64_t g = range.from_generation; g <= range.to_generation; ++g) {
    const std::uint64_t from = g == range.from_generation ? range.from_line : 1;
    const std::uint64_t to = g == range.to_generation ? range.to_line : 0;
    LogRange part = context_.logger.read_lines(g, from, to);
    if (!part.available) {
      notes.push_back("generation " + std::to_string(g) + " no longer retained");
      continue;
    }
    for (std::string& line : part.lines) reply.lines.push_back(std::move(line));
  }
  reply.total_lines = reply.lines.size();

  const std::size_t dropped_from_end = static_cast<std::size_t>(std::min<std::uint64_t>(skip_from_end, reply.lines.size()));
  reply.lines.resize(reply.lines.size() - dropped_from_end);
  if (reply.lines.size() > K_MAX_SESSION_LOG_LINES) {
    reply.lines.erase(reply.lines.begin(),
                      reply.lines.end() - static_cast<std::ptrdiff_t>(K_MAX_SESSION_LOG_LINES));
  }
  // A reply must fit one bus message: the oldest lines give way.
  bool cut = false;
  while (!reply.lines.empty() && reply.build().size() > bus::K_MAX_MESSAGE_SIZE) {
    const std::size_t excess = reply.build().size() - bus::K_MAX_MESSAGE_SIZE;
    std::size_t freed = 0, drop = 0;
    while (drop < reply.lines.size() && freed < excess) freed += reply.lines[drop++].size() + 1;
    reply.lines.erase(reply.lines.begin(), reply.lines.begin() + static_cast<std::ptrdiff_t>(drop));
    cut = true;
  }
  const std::uint64_t covered = dropped_from_end + reply.lines.size();
  reply.from_line = covered <= range.to_line ? range.to_line - covered + 1 : range.from_line;
  if (cut) notes.push_back("reply cut to the newest lines that fit one bus message");
  if (!notes.empty()) {
    reply.error = "partial log - ";
    for (std::size_t i = 0; i < notes.size(); ++i) reply.error += (i > 0 ? "; " : "") + notes[i];
  }
  return reply;
}

std::vector<SessionRecord> AppControl::session_history(std::size_t max_records) const {
  return session_log_.history(max_records);
}

std::vector<CrashRecord> AppControl::crash_history(std::uint32_t max_records, std::uint64_t skip_from_end) const {
  return read_crash_history(crash_log_path(), max_records == 0 ? K_MAX_CRASH_RECORDS : max_records, 32,
                            static_cast<std::size_t>(skip_from_end));
}

std::vector<IncidentRecord> AppControl::incident_history(std::uint32_t max_records) const {
  return read_incident_history(context_.incidents_dir, max_records == 0 ? K_MAX_INCIDENT_RECORDS : max_records);
}

void AppControl::record_session_start(int argc, char** argv, const std::string& runtime) {
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const RecordTime now = record_now();
  session_log_.record_start(now, ::getpid(), context_.executable_path, context_.user, args,
                            log_position(context_.logger.stats()), runtime);
}

void AppControl::record_session_end(const std::string& reason, const std::string& runtime,
                                    std::optional<std::chrono::milliseconds> position_wait) {
  const RecordTime now = record_now();
  context_.logger.log(LogLevel::INFO, "session stop: pid=", ::getpid(),
                      " duration_s=", session_log_.duration_until(now).count(), " reason=", reason);
  LogPosition position;
  if (position_wait) {
    Logger& logger = context_.logger;
    position = detail::call_with_timeout<LogPosition>([&logger] { return log_position(logger.stats()); },
                                                      *position_wait)
                   .value_or(LogPosition{});
  } else {
    position = log_position(context_.logger.stats());
  }
  session_log_.record_stop(now, ::getpid(), reason, position, runtime);
}

void AppControl::record_session_end_signal_safe(const char* signal_name, const char* runtime,
                                                std::size_t runtime_size) const noexcept {
  session_log_.record_stop_signal_safe(signal_name, runtime, runtime_size, crash_test_requested());
}

void AppControl::write_crash_record_signal_safe(int signum, const siginfo_t* info, std::int64_t ts,
                                                std::uint32_t ts_ms) const noexcept {
  crash_log_.write_record_signal_safe(signum, info, ts, ts_ms);
}

void AppControl::write_crash_trace_signal_safe() const noexcept {
  crash_log_.write_trace_signal_safe(context_.logger.log_trace_raw_entries(), context_.logger.log_trace_raw_write_index(),
                                     context_.bus_trace_raw_entries(), context_.bus_trace_raw_write_index());
}

}  // namespace velmarch
