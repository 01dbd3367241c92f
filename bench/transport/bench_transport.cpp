// Round trips of one datagram each way over the multicast transport, between
// two transports whose reader threads answer each other, against the same
// exchange over plain UDP multicast sockets driven by two threads of the
// benchmark (the floor). Prints both and the ratio per datagram size.
// Needs multicast on loopback: run it through netns-run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace {

using namespace std::chrono_literals;
using proto::interface::MulticastUdpInterface;

constexpr const char* K_GROUP = "239.255.19.35";
constexpr uint16_t K_TRANSPORT_PORT = 47765;
constexpr uint16_t K_PLAIN_PORT = 47766;
constexpr int K_ROUND_TRIPS_PER_ITERATION = 100;
constexpr uint8_t K_QUERY = 'Q', K_REPLY = 'R';

// Counts round trips down and wakes the benchmark thread at zero.
class Batch {
 public:
  void start(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = n;
  }
  // Notes one finished round trip; true when another one is due.
  bool finish_one() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--left_ > 0) return true;
    done_cv_.notify_all();
    return false;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_cv_.wait_for(lock, 5s, [this] { return left_ <= 0; }))
      throw std::runtime_error("round trip lost: datagram dropped or peer silent");
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  int left_ = 0;
};

// Our transport: A sends a query, B's reader answers, A's reader sends the
// next query.
void BM_Transport(benchmark::State& state, bool keyed) {
  const size_t size = size_t(state.range(0));
  MulticastUdpInterface a, b;
  if (keyed) {
    std::array<uint8_t, 32> key{};
    key.fill(0x42);
    a.set_encryption_key(key);
    b.set_encryption_key(key);
  }
  Batch batch;
  std::vector<uint8_t> query(size, 0x33);
  query[0] = K_QUERY;
  const auto send = [](MulticastUdpInterface& t, uint8_t tag, CustomSpan<uint8_t> rest) {
    t.begin_frame();
    t.write(CustomSpan<uint8_t>(&tag, 1), 1s);
    t.write(rest, 1s);
    t.end_frame();
  };
  const CustomSpan<uint8_t> rest(query.data() + 1, size - 1);
  auto tb = b.add_receive_callback([&](CustomSpan<uint8_t> data, size_t&) {
    if (!data.empty() && data.data()[0] == K_QUERY) send(b, K_REPLY, data.subspan(1));
  });
  auto ta = a.add_receive_callback([&](CustomSpan<uint8_t> data, size_t&) {
    if (!data.empty() && data.data()[0] == K_REPLY && batch.finish_one()) send(a, K_QUERY, rest);
  });
  if (!a.open_multicast(K_GROUP, K_TRANSPORT_PORT, "0.0.0.0") || !b.open_multicast(K_GROUP, K_TRANSPORT_PORT, "0.0.0.0")) {
    state.SkipWithError("cannot open the multicast transport (run inside netns-run)");
    return;
  }
  for (auto _ : state) {
    batch.start(K_ROUND_TRIPS_PER_ITERATION);
    send(a, K_QUERY, rest);
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * K_ROUND_TRIPS_PER_ITERATION);
}

int open_plain_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  const timeval timeout{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(K_PLAIN_PORT);
  ip_mreq membership{};
  ::inet_pton(AF_INET, K_GROUP, &membership.imr_multiaddr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    ::close(fd);
    return -1;
  }
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
  return fd;
}

// The floor: the same exchange over two plain sockets, each read by a thread
// that answers from a buffer of its own.
void BM_PlainUdp(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int fa = open_plain_socket(), fb = open_plain_socket();
  if (fa < 0 || fb < 0) {
    state.SkipWithError("cannot join the group (run inside netns-run)");
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(K_PLAIN_PORT);
  ::inet_pton(AF_INET, K_GROUP, &group.sin_addr);
  const auto send = [&](int fd, uint8_t tag, const uint8_t* rest) {
    std::vector<uint8_t> out(size);
    out[0] = tag;
    std::memcpy(out.data() + 1, rest, size - 1);
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group));
  };
  std::vector<uint8_t> query(size, 0x33);
  Batch batch;
  std::atomic<bool> stop{false};
  const auto serve = [&](int fd, bool is_a) {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      if (!is_a && buf[0] == K_QUERY) send(fd, K_REPLY, buf.data() + 1);
      if (is_a && buf[0] == K_REPLY && batch.finish_one()) send(fd, K_QUERY, query.data() + 1);
    }
  };
  std::thread ta(serve, fa, true), tb(serve, fb, false);
  for (auto _ : state) {
    batch.start(K_ROUND_TRIPS_PER_ITERATION);
    send(fa, K_QUERY, query.data() + 1);
    batch.wait();
  }
  stop = true;
  ta.join();
  tb.join();
  ::close(fa);
  ::close(fb);
  state.SetItemsProcessed(state.iterations() * K_ROUND_TRIPS_PER_ITERATION);
}

// Repetitions run in random interleaving (set in main), so that load from
// elsewhere on the machine falls on both sides alike; the medians are compared.
constexpr int K_REPETITIONS = 9;
BENCHMARK(BM_PlainUdp)->Arg(1)->Arg(4096)->UseRealTime()->Repetitions(K_REPETITIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Transport, plain, false)
    ->Arg(1)->Arg(4096)->UseRealTime()->Repetitions(K_REPETITIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Transport, chacha20, true)
    ->Arg(1)->Arg(4096)->UseRealTime()->Repetitions(K_REPETITIONS)->Unit(benchmark::kMicrosecond);

// Keeps each repetition's real time per round trip, by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        samples_[run.run_name.str()].push_back(run.real_accumulated_time * 1e6 / double(run.iterations) /
                                               K_ROUND_TRIPS_PER_ITERATION);
  }
  // Median microseconds per round trip; 0 when the run is missing.
  double median(const std::string& name) {
    auto& v = samples_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int args_count = int(args.size());
  benchmark::Initialize(&args_count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedian round trip (us)   plain UDP   transport   ratio   transport+chacha20   ratio\n");
  const std::string suffix = "/repeats:" + std::to_string(K_REPETITIONS) + "/real_time";
  for (const char* size : {"1", "4096"}) {
    const double floor = reporter.median(std::string("BM_PlainUdp/") + size + suffix);
    const double ours = reporter.median(std::string("BM_Transport/plain/") + size + suffix);
    const double keyed = reporter.median(std::string("BM_Transport/chacha20/") + size + suffix);
    if (floor == 0 || ours == 0 || keyed == 0) continue;
    std::printf("%5s bytes              %9.2f   %9.2f   %5.2f   %18.2f   %5.2f\n", size, floor, ours, ours / floor,
                keyed, keyed / floor);
  }
  std::printf("goal: transport / plain UDP <= 1.30\n");
  benchmark::Shutdown();
  return 0;
}
