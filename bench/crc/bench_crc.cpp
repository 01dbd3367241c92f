// CrcSoft over 4096-byte buffers against its floor, a byte-at-a-time loop
// over one 256-entry table, with zlib's crc32 for reference. Prints the
// three timings and CrcSoft's ratio to the floor (goal: at most 1.1).
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libraries/crc/crcSoft/crc_soft.h"

namespace {

constexpr size_t kBufferSize = 4096;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBufferSize);
    std::mt19937 rng(42);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

void BM_FloorTableLoop(benchmark::State& state) {
  static const std::array<uint32_t, 256> table = make_table();
  const uint8_t* p = buffer().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < kBufferSize; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    benchmark::DoNotOptimize(~c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void BM_CrcSoft(benchmark::State& state) {
  CrcSoft crc;
  ICrc& checksum = crc;
  const CustomSpan<unsigned char> data(buffer().data(), kBufferSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(checksum.append(0, data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void BM_ZlibCrc32(benchmark::State& state) {
  const uint8_t* p = buffer().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crc32(0L, p, static_cast<uInt>(kBufferSize)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

BENCHMARK(BM_FloorTableLoop)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CrcSoft)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ZlibCrc32)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per iteration of every benchmark run.
class MedianRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.median("BM_FloorTableLoop");
  const double soft = reporter.median("BM_CrcSoft");
  const double zlib = reporter.median("BM_ZlibCrc32");
  std::printf("\nCRC-32 over %zu bytes, median ns per buffer:\n", kBufferSize);
  std::printf("  floor table loop  %10.1f\n  CrcSoft           %10.1f\n  zlib crc32        %10.1f\n", floor, soft,
              zlib);
  if (floor > 0) std::printf("CrcSoft / floor = %.3f (goal <= 1.100)\n", soft / floor);
  benchmark::Shutdown();
  return 0;
}
