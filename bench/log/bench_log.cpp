// Our file logger against spdlog's asynchronous logger with a rotating file
// sink, side by side: both flush every line and rotate at 1,000,000 bytes
// with 5 backups; four threads log 100-byte messages; spdlog's queue holds
// 8192 messages and blocks when full. Each run is timed until the logger's
// final flush has completed. Prints lines/s and the caller's time per log
// call for both, and our figures as ratios of spdlog's.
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

#include "framework/log/logger.h"
#include "logger/time_provider.h"

namespace {

constexpr int K_THREADS = 4;
constexpr int K_LINES_PER_THREAD = 50000;
constexpr std::size_t K_MAX_FILE_BYTES = 1000000;
constexpr std::size_t K_BACKUPS = 5;
constexpr std::size_t K_SPDLOG_QUEUE = 8192;
constexpr int K_ROUNDS = 3;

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
  explicit Discard(ITimeProvider& clock) : ILogger("discard", clock) {}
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
  SystemTimeProvider clock;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


void BM_FileLoggerAgainstSpdlog(benchmark::State& state) {
  char tmpl[] = "/tmp/bench_log.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = tmpl;
  Figures ours;
  Figures spd;
  for (auto _ : state) {
    std::vector<double> ours_lps, ours_ns, spd_lps, spd_ns;
    for (int round = 0; round < K_ROUNDS; ++round) {
      const std::string ours_dir = root + "/ours" + std::to_string(round);
      const std::string spd_dir = root + "/spdlog" + std::to_string(round);
      std::filesystem::create_directories(ours_dir);
      std::filesystem::create_directories(spd_dir);
      const Figures o = run_ours(ours_dir);
      const Figures s = run_spdlog(spd_dir);
      ours_lps.push_back(o.lines_per_s);
      ours_ns.push_back(o.ns_per_call);
      spd_lps.push_back(s.lines_per_s);
      spd_ns.push_back(s.ns_per_call);
      std::filesystem::remove_all(ours_dir);
      std::filesystem::remove_all(spd_dir);
    }
    ours = {median(ours_lps), median(ours_ns)};
    spd = {median(spd_lps), median(spd_ns)};
  }
  std::filesystem::remove_all(root);
  const double throughput_ratio = ours.lines_per_s / spd.lines_per_s;
  const double call_ratio = ours.ns_per_call / spd.ns_per_call;
  state.counters["ours_lines_per_s"] = ours.lines_per_s;
  state.counters["spdlog_lines_per_s"] = spd.lines_per_s;
  state.counters["ours_ns_per_call"] = ours.ns_per_call;
  state.counters["spdlog_ns_per_call"] = spd.ns_per_call;
  state.counters["throughput_ratio"] = throughput_ratio;
  state.counters["call_time_ratio"] = call_ratio;

  std::printf("%d threads x %d lines of %zu bytes, median of %d rounds\n", K_THREADS, K_LINES_PER_THREAD,
              message().size(), K_ROUNDS);
  std::printf("%-8s %14s %16s\n", "logger", "lines/s", "ns per log call");
  std::printf("%-8s %14.0f %16.1f\n", "ours", ours.lines_per_s, ours.ns_per_call);
  std::printf("%-8s %14.0f %16.1f\n", "spdlog", spd.lines_per_s, spd.ns_per_call);
  std::printf("throughput ratio (ours/spdlog): %.2f (goal >= 0.5)\n", throughput_ratio);
  std::printf("call time ratio  (ours/spdlog): %.2f (goal <= 2)\n\n", call_ratio);
}

BENCHMARK(BM_FileLoggerAgainstSpdlog)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
