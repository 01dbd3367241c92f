// velmarch::AppShell: the process shell of every framework application. It
// makes the application one process-wide object (instance), keeps the
// single-instance lock that the context took before anything was built,
// handles stop and crash signals, and runs the application on the main
// thread (run): command line, --list-config, session start, run_impl, session end with its reason, and
// the exit code or a re-execution (reboot, crash restart).
//
// Stop signals (SIGINT, SIGTERM, SIGHUP) are recorded by a handler that only
// stores atomics and writes one byte to the stop-signal pipe; the signal-
// dispatch thread, which runs while `run` runs, reads it, ends the run and
// hands the signal to the application's user_signal_handler. Crash signals
// (SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS) and uncaught exceptions leave a
// crash record and a session stop line and re-execute the process, at most 5
// times within 60 s.
//
// The application class derives from it (through ConsoleApp) and supplies a
// constructor taking AppContext&, `int run_impl()` (called on the main thread,
// returns when m_running is false) and user_signal_handler.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app/context/app_context.h"
#include "framework/app/context/instance_lock.h"
#include "framework/app/context/logger_bus_client.h"
#include "framework/app/control/app_control.h"
#include "framework/app/control/bounded_call.h"
#include "framework/app/records/signal_safe_format.h"
#include "framework/app/shell/config_listing.h"
#include "framework/app/shell/self_restart.h"
#include "framework/app/shell/stop_signal_pipe.h"
#include "framework/app/shell/termination_reasons.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/text/table_formatter.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace velmarch {

namespace app_shell_detail {

// The runtime state of an application without one: nothing to show or save.
struct NoRuntime {
  std::string snapshot_text() const { return {}; }
  void save() const {}
  static constexpr const char* signal_safe_dump() { return nullptr; }
  static constexpr std::size_t signal_safe_dump_size() { return 0; }
};

// The shell name with '-' written as '_' and the rest upper-cased, then
// `suffix`: "console_app" gives "CONSOLE_APP" + suffix.
std::string make_env_var_name(const std::string& shell_name, const std::string& suffix);

// Set by the first fatal-signal handling of the process image.
inline std::atomic_flag g_handling_fatal_signal = ATOMIC_FLAG_INIT;

// Writes "Assertion failed: <text>" to standard error and aborts, in every
// build type.
[[noreturn]] void fail_assertion(const char* text) noexcept;

// Writes the failed re-execution's message; async-signal-safe.
void write_exec_failure_signal_safe(const char* path, int error) noexcept;

// The failed re-execution's message as text.
std::string exec_failure_message(const char* path, int error);

// The wall time of `clock` as whole seconds since the epoch and the
// milliseconds past them, as crash records hold it; async-signal-safe.
struct CrashTime {
  std::int64_t seconds = 0;
  std::uint32_t milliseconds = 0;
};
inline CrashTime crash_time(const MonotonicClock& clock) noexcept {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {seconds.count(),
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count())};
}

}  // namespace app_shell_detail

template <class App, class Reasons = DefaultTerminationReasons, class RuntimeTuple = std::tuple<>>
class AppShell : public AppControl {
  static_assert(std::is_same_v<RuntimeTuple, std::tuple<>>, "only applications without runtime state are built");

 public:
  using Reason = typename Reasons::Reason;

  // While a run lasts the crash handlers are installed again this often, so
  // that one which other code put in their place is replaced within it.
  // Nothing tells the process that a handler was replaced, so this is a
  // period, long enough that an idle process stays asleep.
  static constexpr std::chrono::milliseconds K_CRASH_HANDLER_REINSTALL_INTERVAL{1000};
  // The longest the terminate path waits for the logger, which may be the
  // thread that is terminating.
  static constexpr std::chrono::milliseconds K_TERMINATE_FLUSH_TIMEOUT{1000};

  // The one application object, constructed on the first call from
  // `context`; later calls ignore their argument. An exception from the
  // application's constructor leaves it unset and propagates.
  static App& instance(AppContext& context) {
    if (App* app = s_instance.load()) return *app;
    platform::MutexLock lock(s_instance_init_mutex_);
    if (App* app = s_instance.load()) return *app;
    static App app(context);
    s_instance.store(&app);
    // A stop signal that came while the application was being built.
    if (const int sig = s_early_signal.exchange(0)) {
      app.m_signal.store(sig);
      app.m_running.store(false);
    }
    return app;
  }

  // Runs the application; the exit code for main (see the file comment).
  int run(int argc, char** argv) {
    if (s_instance.load() == nullptr) app_shell_detail::fail_assertion("s_instance");
    if (m_running.load()) return 255;
    note_main_thread();
    m_argc = argc;
    m_argv = argv;
    if (!m_argv_parser_) {
      app_shell_detail::fail_assertion(
          "m_argv_parser_ && \"Derived's own constructor must set \" \"m_argv_parser_ before run() is ever called\"");
    }
    if (const std::optional<int> code = m_argv_parser_(argc, argv)) return *code;
    m_context.logger.set_verbose_console_echo(m_verbose);

    if (m_list_config) {
      print_config_fields();
      return 0;
    }

    record_session_start(argc, argv, m_runtime.snapshot_text());
    {
      platform::MutexLock lock(m_cv_mutex);
      m_running.store(true);
    }
    RunThreads threads(*this);
    int result = 0;
    try {
      result = static_cast<App&>(*this).run_impl();
    } catch (const std::exception& e) {
      threads.end_dispatch();
      record_session_end_as(Reason::error, e.what());
      throw;
    } catch (...) {
      threads.end_dispatch();
      record_session_end_as(Reason::error, "unknown exception");
      throw;
    }
    threads.end_dispatch();

    Reason reason = Reason::normal;
    std::string detail;
    bool restart = false;
    const int sig = m_signal.load();
    if (reboot_requested()) {
      reason = Reason::reboot;
      detail = reboot_reason();
      restart = true;
    } else if (sig != 0) {
      reason = Reason::signal;
      const char* description = ::strsignal(sig);
      detail = description != nullptr ? description : "?";
    }
    record_session_end_as(reason, detail);
    const int exit_code = sig != 0 ? 128 + sig : result;
    if (restart && argc > 0 && argv != nullptr) {
      release_control_node();  // the reboot request's reply goes out first
      exec_self_restart(argv);
    }
    return exit_code;
  }

  void register_flush_on_exit(std::function<void()> callback) { m_flush_callbacks.push_back(std::move(callback)); }

  // Calls every flush callback in registration order; one that throws is
  // reported on standard error and the others still run.
  void run_flush_callbacks() {
    for (const auto& callback : m_flush_callbacks) {
      try {
        callback();
      } catch (...) {
        std::cerr << "[" << m_shell_name << "] flush-on-exit callback threw, ignoring\n" << std::flush;
      }
    }
  }

  // The stop line "<name>[: <detail>]"; the log position is read with a
  // bounded wait when `position_wait` is given.
  void record_session_end_as(Reason reason, const std::string& detail,
                             std::optional<std::chrono::milliseconds> position_wait = std::nullopt) {
    std::string text = Reasons::name_of(reason);
    if (!detail.empty()) text += ": " + detail;
    record_session_end(text, m_runtime.snapshot_text(), position_wait);
  }

  std::shared_ptr<LoggerBusClient> make_log_client(const std::string& name) {
    return m_context.logger_bus.make_client(name);
  }

  // Releases the lock and re-executes the program with `argv` (and `envp`,
  // or this environment); returns only when that failed, after reporting it.
  void exec_self_restart(char** argv, char* const* envp = nullptr) {
    const int error = exec_self_signal_safe(argv, envp);
    const std::string message = app_shell_detail::exec_failure_message(detail::self_executable_path(argv), error);
    if (m_log) m_log->log(LogLevel::ERROR, message);
  }

  // Ends the run from any thread but a signal handler: clears m_running
  // under m_cv_mutex, wakes its waiters and the dispatch thread.
  void stop_running() {
    {
      platform::MutexLock lock(m_cv_mutex);
      m_running.store(false);
    }
    m_cv.notify_all();
    detail::StopSignalPipe::notify();
  }

  static bool is_crash_signal(int sig) {
    return sig == SIGABRT || sig == SIGSEGV || sig == SIGFPE || sig == SIGILL || sig == SIGBUS;
  }

  static void install_stop_signal_handlers() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, &AppShell::static_signal_handler);
  }

  static void install_crash_signal_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &AppShell::static_signal_action_handler;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) ::sigaction(sig, &action, nullptr);
  }

  // The --list-config table on standard output.
  void print_config_fields() const {
    app_shell_detail::print_config_fields(m_context.config, std::cout, detail::console_supports_color());
  }

  bool is_verbose() const { return m_verbose; }
  // The stop signal received, 0 for none.
  int received_signal() const { return m_signal.load(); }
  const InstanceLock& instance_lock() const { return instance_lock_; }

  virtual void user_signal_handler(int signal) = 0;

  // Ends the run, joins the dispatch thread, runs the flush callbacks,
  // flushes the logger and releases the lock; no signal reaches the object
  // afterwards.
  virtual ~AppShell() {
    s_instance.store(nullptr);
    stop_running();
    if (m_signal_thread.joinable()) m_signal_thread.join();
    run_flush_callbacks();
    m_context.logger.flush();
    instance_lock_.release();
    detail::remove_lock_file_if_test_suffixed(m_context.app_name);
    detail::release_last_reference(std::move(m_log));
  }

 protected:
  // Builds the control node and records (AppControl), the shell's log
  // client and the "termination_reasons" topic, and installs the stop and
  // crash handlers and the terminate handler. Throws
  // std::runtime_error when the stop-signal pipe cannot be made.
  AppShell(AppContext& context, std::string shell_name)
      : AppControl(context, [this] { stop_running(); }),
        m_context(context),
        m_shell_name(std::move(shell_name)),
        m_crash_count_env(app_shell_detail::make_env_var_name(m_shell_name, "_CRASH_RESTART_COUNT")),
        m_crash_window_env(app_shell_detail::make_env_var_name(m_shell_name, "_CRASH_RESTART_WINDOW_START")),
        instance_lock_(context.instance_lock) {
    m_log = make_log_client(m_shell_name);
    register_flush_on_exit([this] { m_runtime.save(); });
    context.set_extra_incident_content_provider([this] { return m_runtime.snapshot_text(); });
    serve_control_topic(
        "termination_reasons",
        [](const std::vector<std::uint8_t>&) {
          TerminationReasonsReply reply;
          reply.ok = true;
          reply.reasons = Reasons::describe();
          return reply.build();
        },
        "Lists this app's own termination-reason kinds (see sessions.log's own stop \"reason=\" prefix) - name + "
        "description");
    instance_lock_.set_reporter([this](LogLevel level, const std::string& message) {
      if (m_log) m_log->log(level, message);
    });
    if (!detail::StopSignalPipe::open()) throw std::runtime_error("AppShell: failed to create the stop-signal pipe");
    detail::CrashRestartEnvironment::set_names(m_crash_count_env, m_crash_window_env);
    install_stop_signal_handlers();
    install_crash_signal_handlers();
    std::set_terminate(&AppShell::terminate_handler);
  }

  std::atomic<bool> m_running{false};
  AppContext& m_context;
  app_shell_detail::NoRuntime m_runtime;
  std::shared_ptr<LoggerBusClient> m_log;
  std::function<std::optional<int>(int, char**)> m_argv_parser_;
  bool m_list_config = false;
  bool m_bus_report = false;
  bool m_verbose = false;
  // Parsed so that the option is checked and listed; the context applied the
  // policy, read from the raw command line, before anything was built.
  InstancePolicy m_instance_policy = InstancePolicy::warn;
  const std::string m_shell_name;
  const std::string m_crash_count_env;
  const std::string m_crash_window_env;
  std::vector<std::function<void()>> m_flush_callbacks;
  std::atomic<int> m_signal{0};
  std::thread m_signal_thread;
  int m_argc = 0;
  char** m_argv = nullptr;
  InstanceLock& instance_lock_;  // the context's, held since before the application was built

  static inline platform::CondVar m_cv;
  static inline platform::Mutex m_cv_mutex;  // the one mutex m_cv is waited on with

 private:
  // The threads of one run: the signal-dispatch thread and the crash-handler
  // re-install thread, both ended and joined when the run leaves.
  class RunThreads {
   public:
    explicit RunThreads(AppShell& shell) : shell_(shell) {
      shell_.m_signal_thread = std::thread([this] { shell_.dispatch_signals(); });
      reinstall_ = std::thread([this] {
        platform::MutexLock lock(reinstall_mutex_);
        while (reinstalling_) {
          install_crash_signal_handlers();
          reinstall_cv_.wait_for(lock, K_CRASH_HANDLER_REINSTALL_INTERVAL, [this]() REQUIRES(reinstall_mutex_) { return !reinstalling_; });
        }
      });
    }
    ~RunThreads() {
      end_dispatch();
      {
        platform::MutexLock lock(reinstall_mutex_);
        reinstalling_ = false;
      }
      reinstall_cv_.notify_all();
      if (reinstall_.joinable()) reinstall_.join();
    }
    // Ends the run and joins the dispatch thread, which first hands a
    // recorded stop signal to user_signal_handler.
    void end_dispatch() {
      shell_.stop_running();
      if (shell_.m_signal_thread.joinable()) shell_.m_signal_thread.join();
    }

   private:
    AppShell& shell_;
    platform::Mutex reinstall_mutex_;
    platform::CondVar reinstall_cv_;
    bool reinstalling_ GUARDED_BY(reinstall_mutex_) = true;
    std::thread reinstall_;
  };

  void dispatch_signals() {
    for (;;) {
      detail::StopSignalPipe::wait_and_drain();
      if (m_signal.load() != 0) {
        {
          platform::MutexLock lock(m_cv_mutex);
          m_running.store(false);
        }
        m_cv.notify_all();
      }
      platform::MutexLock lock(m_cv_mutex);
      if (!m_running.load()) break;
    }
    if (const int sig = m_signal.load()) user_signal_handler(sig);
  }

  // Releases the lock and re-executes; the exec's errno on failure, written
  // to standard error with write() only.
  int exec_self_signal_safe(char** argv, char* const* envp) noexcept {
    instance_lock_.release();
    const int error = detail::exec_self(argv, envp);
    app_shell_detail::write_exec_failure_signal_safe(detail::self_executable_path(argv), error);
    return error;
  }

  static void static_signal_handler(int sig) { on_signal(sig, nullptr); }
  static void static_signal_action_handler(int sig, siginfo_t* info, void*) { on_signal(sig, info); }

  static void on_signal(int sig, const siginfo_t* info) {
    if (is_crash_signal(sig)) handle_fatal_signal_and_terminate(sig, info);
    App* app = s_instance.load();
    if (app == nullptr) {
      s_early_signal.store(sig);
      detail::StopSignalPipe::notify();
      return;
    }
    AppShell& shell = *app;
    shell.m_signal.store(sig);
    shell.m_running.store(false);
    detail::StopSignalPipe::notify();
  }

  [[noreturn]] static void handle_fatal_signal_and_terminate(int sig, const siginfo_t* info) {
    using namespace detail;
    if (app_shell_detail::g_handling_fatal_signal.test_and_set()) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      ::_exit(128 + sig);
    }
    App* app = s_instance.load();
    if (app != nullptr) {
      const app_shell_detail::CrashTime now = app_shell_detail::crash_time(static_cast<AppShell*>(app)->m_context.clock);
      app->write_crash_record_signal_safe(sig, info, now.seconds, now.milliseconds);
      app->write_crash_trace_signal_safe();
    }
    const char* name = crash_signal_name_signal_safe(sig);
    write_literal_signal_safe(STDERR_FILENO, "[app] crash: signal ");
    write_literal_signal_safe(STDERR_FILENO, name);
    write_literal_signal_safe(STDERR_FILENO, "\n");
    if (app != nullptr) {
      AppShell& shell = *app;
      shell.record_session_end_signal_safe(name, app_shell_detail::NoRuntime::signal_safe_dump(),
                                           app_shell_detail::NoRuntime::signal_safe_dump_size());
      const bool may_restart = shell.m_signal.load() == 0 && shell.m_argc > 0 && shell.m_argv != nullptr;
      if (may_restart && shell.should_auto_restart_after_crash_signal_safe()) {
        shell.exec_self_signal_safe(shell.m_argv, CrashRestartEnvironment::prepared_environment());
      }
    }
    ::_exit(128 + sig);
  }

  // Counts the crash and reports the decision on standard error;
  // async-signal-safe.
  bool should_auto_restart_after_crash_signal_safe() const noexcept {
    using namespace detail;
    const CrashLoopDecision decision = CrashRestartEnvironment::decide();
    char digits[K_UNSIGNED_DIGITS_MAX];
    const std::size_t n = format_unsigned_signal_safe(decision.count, digits);
    digits[n] = '\0';
    if (decision.allowed) {
      write_literal_signal_safe(STDERR_FILENO, "[app] crash - auto-restarting (attempt ");
      write_literal_signal_safe(STDERR_FILENO, digits);
      write_literal_signal_safe(STDERR_FILENO, " of 5)\n");
    } else {
      write_literal_signal_safe(STDERR_FILENO, "[app] crash-loop detected - giving up (crash #");
      write_literal_signal_safe(STDERR_FILENO, digits);
      write_literal_signal_safe(STDERR_FILENO, ")\n");
    }
    return decision.allowed;
  }

  // The same decision outside a signal handler, with its message logged and
  // both variables written back.
  bool should_auto_restart_after_crash(const std::string& label) const {
    const detail::CrashLoopDecision decision = detail::CrashRestartEnvironment::decide();
    const std::string count = std::to_string(decision.count);
    const std::string message =
        decision.allowed
            ? label + " - auto-restarting (attempt " + count + " of 5 within 60s)"
            : label + " - this is crash #" + count +
                  " within 60s (max 5) - crash-loop detected, refusing further auto-restart, staying exited. "
                  "Manual intervention required.";
    std::cerr << message << "\n" << std::flush;
    if (m_log) m_log->log(LogLevel::ERROR, message);
    ::setenv(m_crash_count_env.c_str(), count.c_str(), 1);
    ::setenv(m_crash_window_env.c_str(), std::to_string(decision.window_start).c_str(), 1);
    return decision.allowed;
  }

  [[noreturn]] static void terminate_handler() {
    std::string what = "std::terminate() called directly (no exception in flight)";
    if (const std::exception_ptr in_flight = std::current_exception()) {
      try {
        std::rethrow_exception(in_flight);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "an exception not derived from std::exception";
      }
    }
    const std::string line = "crash: uncaught exception - " + what;
    App* app = s_instance.load();
    AppShell* shell = app;
    std::cerr << "[" << (shell != nullptr ? shell->m_shell_name : std::string("app")) << "] " << line << "\n"
              << std::flush;
    if (shell != nullptr) {
      const app_shell_detail::CrashTime now = app_shell_detail::crash_time(shell->m_context.clock);
      shell->write_crash_record_signal_safe(0, nullptr, now.seconds, now.milliseconds);
      shell->write_crash_detail(what);
      if (shell->m_log) shell->m_log->log(LogLevel::ERROR, line);
      shell->record_session_end_as(Reason::crash, "uncaught exception - " + what, K_TERMINATE_FLUSH_TIMEOUT);
      detail::call_with_timeout<bool>(
          [shell] {
            shell->run_flush_callbacks();
            shell->m_context.logger.flush();
            return true;
          },
          K_TERMINATE_FLUSH_TIMEOUT);
      if (shell->m_argc > 0 && shell->m_argv != nullptr && shell->should_auto_restart_after_crash(line)) {
        shell->exec_self_restart(shell->m_argv, detail::CrashRestartEnvironment::prepared_environment());
      }
    }
    std::abort();
  }

  static inline std::atomic<App*> s_instance{nullptr};
  static inline std::atomic<int> s_early_signal{0};  // a stop signal taken before s_instance was set
  static inline platform::Mutex s_instance_init_mutex_;  // serialises the first construction
};

}  // namespace velmarch
