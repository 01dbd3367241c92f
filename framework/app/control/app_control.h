// velmarch::AppControl: the `control` bus node of every framework
// application and the keeper of its records. Other processes ask it for the
// status report, the session, crash and incident histories, the activity of
// one crash and the log lines of one session, and make it re-execute itself
// ("reboot") or crash on purpose ("crash_test"). It owns the writers of
// sessions.log and crash.log, whose descriptors are opened at construction
// and stay open for the fatal-signal path.
//
// The handlers run on the node's worker thread, one request at a time; a
// handler that throws an exception with a message answers an error reply of
// its topic's type.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/app/records/crash_log.h"
#include "framework/app/records/session_log.h"
#include "framework/bus/node/local_client.h"
#include "platform/mutex.h"

class AppContext;

namespace velmarch {

class AppControl {
 public:
  using Handler = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>;

  static constexpr std::chrono::milliseconds K_CRASH_TEST_DELAY{200};
  static constexpr std::uint32_t K_CONTROL_ADDRESS_OFFSET = 11;
  // Bounds of the history topics and of one session_log reply.
  static constexpr std::uint32_t K_MAX_SESSION_RECORDS = 200;
  static constexpr std::uint32_t K_MAX_CRASH_RECORDS = 100;
  static constexpr std::uint32_t K_MAX_INCIDENT_RECORDS = 100;
  static constexpr std::size_t K_MAX_SESSION_LOG_LINES = 400;
  static constexpr std::size_t K_STATUS_SESSION_RECORDS = 10;
  static constexpr const char* K_FRAMEWORK_VERSION = "1.0.0-dev.160-localtest";

  // The log range of one session: lines from_line of from_generation to
  // to_line of to_generation.
  struct ResolvedSessionLogRange {
    bool found = false;      // a start record was found
    bool has_range = false;  // it carries a log position
    std::uint64_t from_line = 0;
    std::uint64_t to_line = 0;
    std::uint64_t from_generation = 0;
    std::uint64_t to_generation = 0;
  };

  struct LogTimestampBoundary {
    std::uint64_t generation = 0;
    std::uint64_t line = 0;
  };

  // Connects the node at shared_bus_address + 11 (resolved by the bus),
  // trims and opens crash.log, opens sessions.log and serves its eight
  // topics. `stop_callback` ends the application's run (reboot).
  AppControl(AppContext& context, std::function<void()> stop_callback);
  ~AppControl();

  AppControl(const AppControl&) = delete;
  AppControl& operator=(const AppControl&) = delete;

  // One more topic on the node, served like the node's own.
  void serve_control_topic(const std::string& topic, Handler handler, const std::string& description);

  // Releases the node after the request being handled (if any) has been
  // answered; no topic is served afterwards.
  void release_control_node();

  // Logs the request, stores the reason, sets the reboot flag and ends the
  // run through the stop callback. Any thread.
  void request_reboot(const std::string& reason);
  bool reboot_requested() const { return reboot_flag_.load(); }
  std::string reboot_reason() const;

  // The thread a crash test signals: the caller's.
  void note_main_thread();

  // Sets the crash-test flag and, K_CRASH_TEST_DELAY later, sends SIGABRT to
  // the main thread. Before the main thread is noted (the run has not
  // started) returns false and does nothing: the flag stays clear, so a
  // later real crash is not taken for a test.
  bool request_crash_test(const std::string& reason);
  bool crash_test_requested() const { return crash_test_flag_.load(std::memory_order_relaxed); }

  // The "status" text: version lines and the last ten session records.
  std::string build_info_report() const;

  SessionLogReply build_session_log_reply(std::int64_t pid, std::uint64_t skip_from_end, std::uint64_t log_line,
                                          std::uint64_t generation) const;
  ResolvedSessionLogRange resolve_session_log_range(std::int64_t pid, std::uint64_t log_line,
                                                    std::uint64_t generation) const;
  // The last line stamped at or before `time_ms`, searching from
  // `first_generation` to the current one.
  std::optional<LogTimestampBoundary> find_log_line_at_or_before(std::uint64_t first_generation,
                                                                 std::int64_t time_ms) const;

  // Record files and their readers.
  std::string session_history_path() const { return session_log_.path(); }
  std::string crash_log_path() const { return crash_log_.path(); }
  std::vector<SessionRecord> session_history(std::size_t max_records) const;
  std::vector<CrashRecord> crash_history(std::uint32_t max_records, std::uint64_t skip_from_end) const;
  std::vector<IncidentRecord> incident_history(std::uint32_t max_records) const;

  // The session start line (after the command line is parsed and the lock is
  // held) and the normal stop line. The stop line's log position is read with
  // a wait of at most `position_wait` for the logger.
  void record_session_start(int argc, char** argv, const std::string& runtime);
  void record_session_end(const std::string& reason, const std::string& runtime,
                          std::optional<std::chrono::milliseconds> position_wait = std::nullopt);

  // The fatal-signal path; async-signal-safe.
  void record_session_end_signal_safe(const char* signal_name, const char* runtime, std::size_t runtime_size) const noexcept;
  void write_crash_record_signal_safe(int signum, const siginfo_t* info, std::int64_t ts,
                                      std::uint32_t ts_ms) const noexcept;
  void write_crash_trace_signal_safe() const noexcept;
  // The "detail: " line of an uncaught exception's record.
  void write_crash_detail(const std::string& what) const { crash_log_.write_detail(what); }
  int crash_log_descriptor() const noexcept { return crash_log_.descriptor(); }

 protected:
  AppContext& context_;

 private:
  void serve_own_topics();
  std::shared_ptr<bus::LocalClient> control_node() const;
  static void run_crash_test_after_delay(pthread_t target);

  const std::function<void()> stop_callback_;
  mutable platform::Mutex client_mutex_;
  std::shared_ptr<bus::LocalClient> client_ GUARDED_BY(client_mutex_);
  std::atomic<bool> reboot_flag_{false};
  mutable platform::Mutex reboot_mutex_;
  std::string reboot_reason_text_ GUARDED_BY(reboot_mutex_);
  std::atomic<bool> crash_test_flag_{false};
  platform::Mutex main_thread_mutex_;
  std::optional<pthread_t> main_thread_ GUARDED_BY(main_thread_mutex_);
  CrashLog crash_log_;
  SessionLog session_log_;
};

}  // namespace velmarch
