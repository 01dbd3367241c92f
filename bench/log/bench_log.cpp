// Our file logger against spdlog's asynchronous logger with a rotating file
// sink, side by side: both flush every line and rotate at 1,000,000 bytes
// with 5 backups; four threads log 100-byte messages. Our queue has no
// bound, so spdlog's is made to hold every message of a run: neither
// side's callers ever wait for its writer. Each run is timed until the
// logger's final flush has completed. The two take turns round by round
// (ROUNDS, default 5); prints lines/s and the caller's time per log call of
// both as median (min-max) of the rounds, and our figures as ratios of
// spdlog's, taken round by round. Both run on SERVER_CPUS (default 0,1):
// the callers and the writer share those cores on both sides.
//
// Goals: at least spdlog's lines/s, and at most 1.5 times its call time.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "bench/support/bench_support.h"
#include "framework/log/logger.h"
#include "logger/time_stamp.h"

namespace {

constexpr int K_THREADS = 4;
constexpr int K_LINES_PER_THREAD = 50000;
constexpr std::size_t K_MAX_FILE_BYTES = 1000000;
constexpr std::size_t K_BACKUPS = 5;
constexpr std::size_t K_SPDLOG_QUEUE = std::size_t{K_THREADS} * K_LINES_PER_THREAD;
constexpr int K_ROUNDS = 5;

const std::string& message() {
  static const std::string text(100, 'm');
  return text;
}

struct Figures {
  double lines_per_s = 0;
  double ns_per_call = 0;  // the callers' time in log calls, per call
};

// Swallows the file logger's own notices, so that they neither reach the
// console nor the measured file.
class Discard : public ILogger {
 public:
  explicit Discard(const velmarch::MonotonicClock& clock) : ILogger("discard", clock) {}
  std::ostream& get_stream() override { return stream_; }

 protected:
  void log_impl(LogLevel, std::string, std::string) override {}

 private:
  std::ostringstream stream_;
};

// Runs `log_one` K_LINES_PER_THREAD times on each of K_THREADS threads, then
// `finish`; returns lines/s up to the end of `finish` and the mean time per call.
template <typename LogOne, typename Finish>
Figures measure(LogOne&& log_one, Finish&& finish) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> go{false};
  std::vector<double> call_seconds(K_THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < K_THREADS; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const auto begin = Clock::now();
      for (int i = 0; i < K_LINES_PER_THREAD; ++i) log_one();
      call_seconds[t] = std::chrono::duration<double>(Clock::now() - begin).count();
    });
  }
  const auto start = Clock::now();
  go.store(true);
  for (auto& th : threads) th.join();
  finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double lines = static_cast<double>(K_THREADS) * K_LINES_PER_THREAD;
  double total_call_seconds = 0;
  for (double s : call_seconds) total_call_seconds += s;
  return {lines / seconds, total_call_seconds / lines * 1e9};
}

Figures run_ours(const std::string& dir) {
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady();
  Discard notices(clock);
  velmarch::Logger logger("bench", clock);
  logger.register_self_log_sink(&notices);
  if (!logger.redirect_to_directory(dir)) std::fprintf(stderr, "bench_log: cannot open %s\n", dir.c_str());
  return measure([&] { logger.log(LogLevel::INFO, message()); }, [&] { logger.flush(); });
}

Figures run_spdlog(const std::string& dir) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(K_SPDLOG_QUEUE, 1);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir + "/spdlog.log", K_MAX_FILE_BYTES, K_BACKUPS);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  logger->flush_on(spdlog::level::trace);
  return measure([&] { logger->log(spdlog::level::info, spdlog::string_view_t(message())); },
                 [&] {
                   logger->flush();
                   pool.reset();  // joins the worker once it has written every queued message
                 });
}

void BM_FileLoggerAgainstSpdlog(benchmark::State& state) {
  if (!bench_support::pin_to_server_cpus()) {
    state.SkipWithError("SERVER_CPUS names no cores to be had");
    return;
  }
  char tmpl[] = "/tmp/bench_log.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = tmpl;
  const int rounds = bench_support::rounds_or(K_ROUNDS);
  std::vector<double> ours_ns, spd_ns;
  int run = 0;
  // Each run in a directory of its own, removed after it.
  const auto in_new_dir = [&](const char* side, Figures (*log)(const std::string&), std::vector<double>& ns) {
    const std::string dir = root + "/" + side + std::to_string(run++);
    std::filesystem::create_directories(dir);
    const Figures f = log(dir);
    std::filesystem::remove_all(dir);
    ns.push_back(f.ns_per_call);
    return f.lines_per_s;
  };
  for (auto _ : state) {
    const bench_support::Rounds taken({[&] { return in_new_dir("ours", run_ours, ours_ns); },
                                       [&] { return in_new_dir("spdlog", run_spdlog, spd_ns); }},
                                      rounds);
    const bench_support::Rounds calls = bench_support::Rounds::of_figures({ours_ns, spd_ns});
    state.counters["ours_lines_per_s"] = taken.spread(0).median;
    state.counters["spdlog_lines_per_s"] = taken.spread(1).median;
    state.counters["throughput_ratio"] = taken.ratio(0, 1).median;
    state.counters["call_time_ratio"] = calls.ratio(0, 1).median;
    const char* cores = std::getenv("SERVER_CPUS");
    std::printf("%d threads x %d lines of %zu bytes on cores %s; spdlog's queue holds %zu messages, a whole run\n",
                K_THREADS, K_LINES_PER_THREAD, message().size(), cores != nullptr && *cores != '\0' ? cores : "0,1",
                K_SPDLOG_QUEUE);
    taken.print_ratio("lines/s", 0, "ours", 1, "spdlog", "", "goal >= 1");
    calls.print_ratio("ns per log call", 0, "ours", 1, "spdlog", "", "goal <= 1.5");
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_FileLoggerAgainstSpdlog)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
