// Pieces the daemon-level benchmarks share: a console reporter that keeps
// each benchmark's time, so that main can print the ratios, and a polling wait.
#ifndef BENCH_SUPPORT_BENCH_SUPPORT_H_
#define BENCH_SUPPORT_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

// Prints as the console reporter does and keeps, per benchmark function, the
// real time of its run (or of its "mean" aggregate) in milliseconds.
class MillisecondsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean") {
        ms_[r.run_name.function_name] =
            r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }

  // The kept time of `name`; 0 when it did not run.
  double ms(const std::string& name) const {
    const auto it = ms_.find(name);
    return it == ms_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

// Polls `done` every `period` until it holds (true) or `limit` has passed (false).
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
                     std::chrono::microseconds period = std::chrono::microseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace bench_support

#endif  // BENCH_SUPPORT_BENCH_SUPPORT_H_
