// Envelope encode/decode of a 10-field, 4 KB message against the same data
// as a nlohmann::json object (ten string members, the payload as a binary
// value) written with to_cbor and read with from_cbor. Prints each figure
// and the ratio envelope / CBOR for encode, decode and the round trip.

#include "framework/bus/wire/envelope.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using velmarch::bus::Envelope;
using Bytes = std::vector<uint8_t>;

struct Message {
  std::vector<std::pair<std::string, std::string>> fields;
  Bytes payload;
};

const Message& message() {
  static const Message m = [] {
    Message out;
    const char* keys[] = {"status", "error", "table", "column", "row_id",
                          "value", "max_records", "listener_address", "timestamp", "source"};
    std::mt19937 rng(7);
    for (int i = 0; i < 10; ++i) {
      std::string value(12 + i * 3, 'a');
      for (char& c : value) c = static_cast<char>('a' + rng() % 26);
      out.fields.emplace_back(keys[i], value);
    }
    out.payload.resize(4096);
    for (auto& b : out.payload) b = static_cast<uint8_t>(rng());
    return out;
  }();
  return m;
}

Envelope as_envelope(const Message& m) {
  Envelope e;
  for (const auto& [k, v] : m.fields) e.fields[k] = v;
  e.payload = m.payload;
  return e;
}

nlohmann::json as_json(const Message& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m.fields) j[k] = v;
  j["payload"] = nlohmann::json::binary(m.payload);
  return j;
}

// Wall time per iteration of each benchmark's last (longest) run, by name,
// printed side by side with the ratios when the program ends.
std::map<std::string, double>& timings() {
  static std::map<std::string, double> ns;
  return ns;
}

template <typename Body>
void timed(benchmark::State& state, const char* name, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    timings()[name] = std::chrono::duration<double, std::nano>(elapsed).count() /
                      static_cast<double>(state.iterations());
  }
}

void print_ratios() {
  std::printf("\nEnvelope vs nlohmann::json CBOR, 10 fields + 4096-byte payload (goal: ratio <= 0.25)\n");
  for (const char* op : {"Encode", "Decode", "RoundTrip"}) {
    const auto ours = timings().find(std::string("Envelope") + op);
    const auto cbor = timings().find(std::string("Cbor") + op);
    if (ours == timings().end() || cbor == timings().end()) continue;
    std::printf("  %-9s envelope %9.1f ns   cbor %9.1f ns   ratio %.3f\n", op, ours->second,
                cbor->second, ours->second / cbor->second);
  }
}

const int K_RATIOS_AT_EXIT = [] {
  timings();  // built before the handler is registered, so it outlives it
  return std::atexit(print_ratios);
}();

void BM_EnvelopeEncode(benchmark::State& state) {
  const Envelope e = as_envelope(message());
  timed(state, "EnvelopeEncode", [&] { benchmark::DoNotOptimize(velmarch::bus::encode_envelope(e)); });
}

void BM_CborEncode(benchmark::State& state) {
  const nlohmann::json j = as_json(message());
  timed(state, "CborEncode", [&] { benchmark::DoNotOptimize(nlohmann::json::to_cbor(j)); });
}

void BM_EnvelopeDecode(benchmark::State& state) {
  const Bytes wire = velmarch::bus::encode_envelope(as_envelope(message()));
  timed(state, "EnvelopeDecode", [&] { benchmark::DoNotOptimize(velmarch::bus::decode_envelope(wire)); });
}

void BM_CborDecode(benchmark::State& state) {
  const Bytes wire = nlohmann::json::to_cbor(as_json(message()));
  timed(state, "CborDecode", [&] { benchmark::DoNotOptimize(nlohmann::json::from_cbor(wire)); });
}

void BM_EnvelopeRoundTrip(benchmark::State& state) {
  const Envelope e = as_envelope(message());
  timed(state, "EnvelopeRoundTrip", [&] {
    benchmark::DoNotOptimize(velmarch::bus::decode_envelope(velmarch::bus::encode_envelope(e)));
  });
}

void BM_CborRoundTrip(benchmark::State& state) {
  const nlohmann::json j = as_json(message());
  timed(state, "CborRoundTrip", [&] {
    benchmark::DoNotOptimize(nlohmann::json::from_cbor(nlohmann::json::to_cbor(j)));
  });
}

BENCHMARK(BM_EnvelopeEncode);
BENCHMARK(BM_CborEncode);
BENCHMARK(BM_EnvelopeDecode);
BENCHMARK(BM_CborDecode);
BENCHMARK(BM_EnvelopeRoundTrip);
BENCHMARK(BM_CborRoundTrip);

}  // namespace

BENCHMARK_MAIN();
