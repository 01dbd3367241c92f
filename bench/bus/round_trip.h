// Helpers of the bus benchmarks that time request/reply round trips against
// a peer process: the peer is this program re-executed with "--peer", and
// timings are reported as the median and 99th percentile.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

namespace bench_bus {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

// Times `round_trips` calls of `round_trip` after `warm_up` untimed ones.
template <typename RoundTrip>
Percentiles measure(RoundTrip&& round_trip, int warm_up, int round_trips) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < warm_up; ++i) round_trip();
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(round_trips));
  for (int i = 0; i < round_trips; ++i) {
    const auto start = Clock::now();
    round_trip();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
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
