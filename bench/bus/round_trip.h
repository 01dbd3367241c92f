// Helpers of the bus benchmarks that time request/reply round trips against
// a peer process: the peer is this program re-executed with "--peer", and
// timings are reported as the median and 99th percentile; the two sides of
// a comparison take turns in rounds of round trips (bench_support::Rounds).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/support/bench_support.h"

namespace bench_bus {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

// The median and 99th percentile of `samples`, not empty.
inline Percentiles percentiles_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// Times `round_trips` calls of `round_trip` after `warm_up` untimed ones;
// appends each time to `all` when given.
template <typename RoundTrip>
Percentiles measure(RoundTrip&& round_trip, int warm_up, int round_trips, std::vector<double>* all = nullptr) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < warm_up; ++i) round_trip();
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(round_trips));
  for (int i = 0; i < round_trips; ++i) {
    const auto start = Clock::now();
    round_trip();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (all != nullptr) all->insert(all->end(), samples.begin(), samples.end());
  return percentiles_of(std::move(samples));
}

// Two sides' round trips, taken in turns.
struct Comparison {
  bench_support::Spread a_p50_us, b_p50_us;  // the rounds' medians
  double a_p99_us = 0, b_p99_us = 0;        // of every round trip
  bench_support::Spread ratio;              // a's median over b's, round by round
};

// `warm_up` untimed round trips of each side, then `rounds` rounds of
// `per_round` round trips of `a` and then of `b`.
inline Comparison compare(const std::function<void()>& a, const std::function<void()>& b, int warm_up, int rounds,
                          int per_round) {
  for (int i = 0; i < warm_up; ++i) {
    a();
    b();
  }
  std::vector<double> all_a, all_b;
  const bench_support::Rounds taken({[&] { return measure(a, 0, per_round, &all_a).p50_us; },
                                     [&] { return measure(b, 0, per_round, &all_b).p50_us; }},
                                    rounds);
  return {taken.spread(0), taken.spread(1), percentiles_of(all_a).p99_us, percentiles_of(all_b).p99_us,
          taken.ratio(0, 1)};
}

// Starts `self` with "--peer" and waits for it to print "ready"; its process
// id, or -1 when it did not get ready. The pipe stays open while this process
// runs, so the peer may go on writing.
inline pid_t start_peer(const char* self) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(self, self, "--peer", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[16] = {};
  const bool started = ::read(out[0], ready, sizeof(ready) - 1) > 0 && std::strncmp(ready, "ready", 5) == 0;
  return started ? peer : -1;
}

}  // namespace bench_bus
