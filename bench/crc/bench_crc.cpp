// CrcSoft over 4096-byte buffers against its floor, a byte-at-a-time loop
// over one 256-entry table, with zlib's crc32 for reference. Prints the
// three timings and, from alternating runs of the two, CrcSoft's time over
// the floor's as the counter soft_over_floor (goal: at most 1.1).
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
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

// Times the floor loop and CrcSoft alternately over the same buffer and
// reports CrcSoft's time as a multiple of the floor's.
void BM_CrcSoftOverFloorRatio(benchmark::State& state) {
  static const std::array<uint32_t, 256> table = make_table();
  CrcSoft crc;
  ICrc& checksum = crc;
  const uint8_t* p = buffer().data();
  const CustomSpan<unsigned char> data(p, kBufferSize);
  std::chrono::nanoseconds floor_time{0};
  std::chrono::nanoseconds soft_time{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < 64; ++round) {
      benchmark::DoNotOptimize(p);
      uint32_t c = 0xFFFFFFFFu;
      for (size_t i = 0; i < kBufferSize; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
      benchmark::DoNotOptimize(~c);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int round = 0; round < 64; ++round) benchmark::DoNotOptimize(checksum.append(0, data));
    auto t2 = std::chrono::steady_clock::now();
    floor_time += t1 - t0;
    soft_time += t2 - t1;
  }
  state.counters["soft_over_floor"] = static_cast<double>(soft_time.count()) / static_cast<double>(floor_time.count());
  state.counters["floor_ns"] = static_cast<double>(floor_time.count()) / (64.0 * state.iterations());
  state.counters["soft_ns"] = static_cast<double>(soft_time.count()) / (64.0 * state.iterations());
}

BENCHMARK(BM_FloorTableLoop);
BENCHMARK(BM_CrcSoft);
BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_CrcSoftOverFloorRatio)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
