// CrcSoft against zlib's crc32, the same CRC-32, over 4096-byte buffers (a
// full bus frame) and over 64-byte ones (a frame's header fields). Prints
// both timings and, from alternating runs of the two over the same buffer,
// CrcSoft's time over zlib's as the counter soft_over_zlib (goal: at most
// 2).
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "libraries/crc/crcSoft/crc_soft.h"

namespace {

constexpr double K_GOAL_RATIO = 2.0;
constexpr int K_ROUNDS = 64;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(4096);
    std::mt19937 rng(42);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

size_t size_of(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

void BM_CrcSoft(benchmark::State& state) {
  CrcSoft crc;
  ICrc& checksum = crc;
  const CustomSpan<unsigned char> data(buffer().data(), size_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(checksum.append(0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size_of(state)));
}

void BM_ZlibCrc32(benchmark::State& state) {
  const uint8_t* p = buffer().data();
  const auto n = static_cast<uInt>(size_of(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(::crc32(0L, p, n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size_of(state)));
}

// Times zlib and CrcSoft alternately over the same buffer and reports
// CrcSoft's time as a multiple of zlib's.
void BM_CrcSoftOverZlib(benchmark::State& state) {
  CrcSoft crc;
  ICrc& checksum = crc;
  const uint8_t* p = buffer().data();
  const size_t n = size_of(state);
  const CustomSpan<unsigned char> data(p, n);
  std::chrono::nanoseconds zlib_time{0};
  std::chrono::nanoseconds soft_time{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < K_ROUNDS; ++round) {
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(::crc32(0L, p, static_cast<uInt>(n)));
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int round = 0; round < K_ROUNDS; ++round) benchmark::DoNotOptimize(checksum.append(0, data));
    const auto t2 = std::chrono::steady_clock::now();
    zlib_time += t1 - t0;
    soft_time += t2 - t1;
  }
  const double runs = static_cast<double>(K_ROUNDS) * static_cast<double>(state.iterations());
  const double ratio = static_cast<double>(soft_time.count()) / static_cast<double>(zlib_time.count());
  state.counters["zlib_ns"] = static_cast<double>(zlib_time.count()) / runs;
  state.counters["soft_ns"] = static_cast<double>(soft_time.count()) / runs;
  state.counters["soft_over_zlib"] = ratio;
  state.SetLabel(ratio <= K_GOAL_RATIO ? "goal met (<= 2)" : "goal missed (<= 2)");
}

BENCHMARK(BM_CrcSoft)->Arg(64)->Arg(4096);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(4096);
BENCHMARK(BM_CrcSoftOverZlib)->Arg(64)->Arg(4096)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
