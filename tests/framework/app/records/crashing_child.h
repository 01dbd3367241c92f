// A child process that dies of a real fatal signal and records its crash the
// way the application shell does: a handler installed with SA_SIGINFO writes
// the crash record with its recent activity and the session stop line on
// descriptors opened in advance, then leaves with 128 + the signal.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/app/records/crash_log.h"
#include "framework/app/records/session_log.h"
#include "framework/app/records/signal_safe_format.h"

namespace velmarch::testing {

// The activity every crashing child has recorded before it crashes.
constexpr int K_CHILD_LOG_CALLS = 3;
constexpr int K_CHILD_BUS_FRAMES = 3;

struct CrashingChildState {
  CrashLog crash_log;
  SessionLog session_log;
  LogTraceRingBuffer<500> log_ring;
  bus::BusTraceRingBuffer<500> bus_ring;
  CrashingChildState(const std::string& dir)
      : crash_log(dir + "/crash.log"), session_log(dir + "/sessions.log") {}
};

// Called with true right before the handler's record writing and with false
// right after it; may be left empty.
inline void (*g_fatal_path_hook)(bool entering) = nullptr;
inline CrashingChildState* g_child_state = nullptr;

inline void crashing_child_handler(int signum, siginfo_t* info, void*) {
  if (g_fatal_path_hook) g_fatal_path_hook(true);
  CrashingChildState& s = *g_child_state;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  s.crash_log.write_record_signal_safe(signum, info, now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec / 1'000'000));
  s.crash_log.write_trace_signal_safe(s.log_ring.raw_entries(), s.log_ring.raw_write_index(),
                                      s.bus_ring.raw_entries(), s.bus_ring.raw_write_index());
  s.session_log.record_stop_signal_safe(detail::crash_signal_name_signal_safe(signum), nullptr, 0, false);
  if (g_fatal_path_hook) g_fatal_path_hook(false);
  ::_exit(128 + signum);
}

// Ways to die: a write to address 0x10 (SIGSEGV with that address) and
// abort() (SIGABRT).
inline void crash_by_write_to_0x10() {
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}
inline void crash_by_abort() { std::abort(); }

// Forks a child that prepares the records in `dir`, then calls `crash`.
// Returns the child's process id and its wait status.
inline std::pair<pid_t, int> run_crashing_child(const std::string& dir, void (*crash)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_child_state = new CrashingChildState(dir);
    CrashingChildState& s = *g_child_state;
    s.crash_log.enforce_max_size();
    s.crash_log.open_signal_safe();
    s.session_log.open_signal_safe();
    s.session_log.record_start(RecordTime(std::chrono::seconds(::time(nullptr))), ::getpid(), "/bin/app", "tester",
                               {"--crash"}, {}, "");
    for (int i = 0; i < K_CHILD_LOG_CALLS; ++i) {
      s.log_ring.record(1000 + 10 * i, LogLevel::INFO, "log call " + std::to_string(i));
    }
    for (int i = 0; i < K_CHILD_BUS_FRAMES; ++i) {
      s.bus_ring.record(1005 + 10 * i, 'T', proto::bus::MessageType::EVENT, 200, 0xFFFFFFFF, 0, 4, "log.line",
                        "text=" + std::to_string(i));
    }
    struct sigaction action {};
    action.sa_sigaction = crashing_child_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) ::sigaction(sig, &action, nullptr);
    crash();
    ::_exit(1);  // the crash did not happen
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {pid, status};
}

}  // namespace velmarch::testing
