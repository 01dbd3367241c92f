// Parse and dump of a 1 MB document of mixed objects, arrays, numbers and
// strings: velmarch::json::Value against nlohmann::json on the same bytes.
// Prints both times and the ratios (goal: parse at most 0.5, dump at most 1).

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "framework/json/json_value.h"

namespace {

constexpr std::size_t K_DOCUMENT_BYTES = 1 << 20;

// A deterministic document of records, each mixing every kind of value.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "[";
    unsigned seed = 1;
    const auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) & 0xFFFF;
    };
    for (int i = 0; s.size() < K_DOCUMENT_BYTES; ++i) {
      if (i != 0) s += ",";
      s += "{\"id\":" + std::to_string(i);
      s += ",\"name\":\"package-" + std::to_string(next()) + "\"";
      s += ",\"price\":" + std::to_string(next()) + "." + std::to_string(next() % 100);
      s += ",\"ratio\":-" + std::to_string(next() % 10) + ".5e-3";
      s += ",\"active\":" + std::string(next() % 2 ? "true" : "false");
      s += ",\"owner\":null";
      s += ",\"tags\":[\"alpha\",\"beta\",\"gamma " + std::to_string(next() % 50) + "\"]";
      s += ",\"sizes\":[" + std::to_string(next()) + "," + std::to_string(next()) + "," + std::to_string(next()) + "]";
      s += ",\"note\":\"line one\\nline \\\"two\\\" caf\xc3\xa9 \xe2\x82\xac\\t end\"";
      s += ",\"geo\":{\"lat\":" + std::to_string(next() % 90) + ".25,\"lon\":" + std::to_string(next() % 180) +
           ".75,\"alt\":" + std::to_string(next()) + "}";
      s += "}";
    }
    s += "]";
    return s;
  }();
  return doc;
}

template <typename Doc>
Doc parse(const std::string& text);

template <>
velmarch::json::Value parse(const std::string& text) {
  return velmarch::json::Value::parse(text);
}

template <>
nlohmann::json parse(const std::string& text) {
  return nlohmann::json::parse(text);
}

// Parse of the document, the parsed value destroyed each time.
template <typename Doc>
void bench_parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(parse<Doc>(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Dump of the parsed document to a fresh string each time.
template <typename Doc>
void bench_dump(benchmark::State& state) {
  const Doc value = parse<Doc>(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = value.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The console report, remembering each benchmark's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per operation: both times and ours / nlohmann.
  void print_ratio(const char* what, const std::string& ours, const std::string& theirs, double goal) const {
    const auto a = seconds_.find(ours);
    const auto b = seconds_.find(theirs);
    if (a == seconds_.end() || b == seconds_.end()) return;
    const double ratio = a->second / b->second;
    std::printf("%s: ours %.3f ms, nlohmann %.3f ms, ratio %.3f (goal <= %.1f: %s)\n", what, a->second * 1e3,
                b->second * 1e3, ratio, goal, ratio <= goal ? "met" : "missed");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  benchmark::RegisterBenchmark("parse/ours", bench_parse<velmarch::json::Value>)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("parse/nlohmann", bench_parse<nlohmann::json>)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dump/ours", bench_dump<velmarch::json::Value>)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dump/nlohmann", bench_dump<nlohmann::json>)->Unit(benchmark::kMillisecond);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("parse", "parse/ours", "parse/nlohmann", 0.5);
  reporter.print_ratio("dump", "dump/ours", "dump/nlohmann", 1.0);
  benchmark::Shutdown();
  return 0;
}
