// Bus node figures between two processes on one multicast group:
//   - request/reply round trips of a 64-byte and a 4 KB payload through
//     Hub::request and a served topic, side by side with ZeroMQ REQ/REP over
//     TCP loopback between the same two processes carrying the same bytes,
//     the two taking turns in rounds of round trips; the median of the
//     rounds' p50 with their range and the p99 of all round trips of each,
//     and the ratio of the p50s taken round by round;
//   - events per second from one publisher to one subscriber at rising
//     rates, with the delivered/sent ratio.
// The process re-executes itself as the peer, which runs on SERVER_CPUS
// (default 0,1), this process on CLIENT_CPUS (default 2,3); one core each:
// SERVER_CPUS=6 CLIENT_CPUS=7. Needs multicast on loopback:
//   /work/shared/tools/netns-run build/bench/bus/bench_hub
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus/round_trip.h"
#include "bench/support/bench_support.h"
#include "framework/bus/node/hub.h"
#include "framework/bus/wire/topic.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* K_GROUP = "239.255.77.1";
constexpr uint16_t K_BUS_PORT = 47801;
constexpr const char* K_ZMQ_ENDPOINT = "tcp://127.0.0.1:47802";
constexpr int K_ROUNDS = 10;
constexpr int K_ROUND_TRIPS_PER_ROUND = 300;
constexpr int K_WARM_UP = 200;
constexpr auto K_RATE_WINDOW = 1s;

uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
using BenchHub = velmarch::bus::Hub<g_rx, g_tx>;

proto::bus::NodeIdentity identity(const char* name) {
  return proto::bus::make_identity(name, "bench_hub", 1, "", "");
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The peer: echoes on the bus and over ZeroMQ, counts events, ends on
// "bench.quit".
int run_peer() {
  if (!bench_support::pin_to_server_cpus()) {
    std::fprintf(stderr, "SERVER_CPUS names no cores to be had\n");
    return 5;
  }
  proto::interface::MulticastUdpInterface transport;
  if (!transport.open_multicast(K_GROUP, K_BUS_PORT, "0.0.0.0")) return 3;
  std::atomic<uint64_t> events{0};
  std::mutex mutex;
  std::condition_variable quit_cv;
  bool quit = false;

  void* context = zmq_ctx_new();
  void* rep = zmq_socket(context, ZMQ_REP);
  if (zmq_bind(rep, K_ZMQ_ENDPOINT) != 0) return 4;
  std::thread zmq_echo([&] {
    std::vector<char> buffer(64 * 1024);
    while (true) {
      const int n = zmq_recv(rep, buffer.data(), buffer.size(), 0);
      if (n < 0) return;  // the context was shut down
      zmq_send(rep, buffer.data(), static_cast<size_t>(n), 0);
    }
  });
  {
    BenchHub hub(300, identity("bench-peer"));
    hub.set_interfaces(transport, transport);
    hub.serve(
        "bench.echo", [](const Bytes& in) { return in; }, "");
    hub.serve(
        "bench.count", [&](const Bytes&) { return bytes_of(std::to_string(events.exchange(0))); },
        "");
    hub.serve(
        "bench.quit",
        [&](const Bytes&) {
          std::lock_guard<std::mutex> lock(mutex);
          quit = true;
          quit_cv.notify_all();
          return Bytes{};
        },
        "");
    hub.subscribe_pattern(
        "bench.event",
        [&](const std::string&, const Bytes&, proto::bus::Origin) {
          events.fetch_add(1, std::memory_order_relaxed);
        },
        "");
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex);
    quit_cv.wait_for(lock, 300s, [&] { return quit; });
    lock.unlock();
    std::this_thread::sleep_for(50ms);
  }
  zmq_ctx_shutdown(context);
  zmq_echo.join();
  zmq_close(rep);
  zmq_ctx_term(context);
  transport.close();
  return 0;
}

int run_main(const char* self) {
  if (!bench_support::pin_to_client_cpus()) {
    std::fprintf(stderr, "CLIENT_CPUS names no cores to be had\n");
    return 5;
  }
  std::printf("cores: the echoing peer on SERVER_CPUS %s, the requesting process on CLIENT_CPUS %s\n",
              bench_support::cpu_list_text("SERVER_CPUS", "0,1").c_str(),
              bench_support::cpu_list_text("CLIENT_CPUS", "2,3").c_str());
  const pid_t peer = bench_bus::start_peer(self);
  if (peer < 0) {
    std::fprintf(stderr, "peer did not start\n");
    return 1;
  }

  proto::interface::MulticastUdpInterface transport;
  if (!transport.open_multicast(K_GROUP, K_BUS_PORT, "0.0.0.0")) return 3;
  BenchHub hub(200, identity("bench-main"));
  hub.set_interfaces(transport, transport);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i)
    answered = hub.request("bench.echo", Bytes{0}, 200ms).has_value();
  if (!answered) {
    std::fprintf(stderr, "peer does not answer on the bus\n");
    return 1;
  }

  void* context = zmq_ctx_new();
  void* req = zmq_socket(context, ZMQ_REQ);
  zmq_connect(req, K_ZMQ_ENDPOINT);

  const int rounds = bench_support::rounds_or(K_ROUNDS);
  std::printf("request/reply round trips between two processes: %d rounds of %d of each side in turns, after %d "
              "warm-up; p50: median (min-max) of the rounds' p50\n",
              rounds, K_ROUND_TRIPS_PER_ROUND, K_WARM_UP);
  std::printf("%-8s %26s %10s %26s %10s %20s\n", "payload", "bus p50 us", "bus p99", "zmq p50 us", "zmq p99",
              "p50 ratio");
  int failures = 0;
  for (size_t size : {size_t{64}, size_t{4096}}) {
    Bytes payload(size, 0x5A);
    std::vector<char> buffer(size + 16);
    const bench_bus::Comparison c = bench_bus::compare(
        [&] {
          if (!hub.request("bench.echo", payload, 1000ms)) ++failures;
        },
        [&] {
          zmq_send(req, payload.data(), payload.size(), 0);
          if (zmq_recv(req, buffer.data(), buffer.size(), 0) != static_cast<int>(size)) ++failures;
        },
        K_WARM_UP, rounds, K_ROUND_TRIPS_PER_ROUND);
    std::printf("%-8zu %26s %10.1f %26s %10.1f %20s\n", size, bench_support::show(c.a_p50_us).c_str(), c.a_p99_us,
                bench_support::show(c.b_p50_us).c_str(), c.b_p99_us, bench_support::show(c.ratio, 2).c_str());
  }
  std::printf("lost round trips: %d\n\n", failures);

  std::printf("events from one publisher to one subscriber (%lld ms per rate, 64-byte payload)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(K_RATE_WINDOW).count()));
  std::printf("%-12s %10s %10s %10s %16s\n", "target/s", "sent", "delivered", "ratio",
              "achieved/s");
  const Bytes event(64, 0x42);
  const uint16_t topic = proto::bus::topic_hash("bench.event");
  for (int rate : {1000, 5000, 10000, 20000, 50000}) {
    hub.request("bench.count", Bytes{}, 1000ms);  // resets the peer's count
    const auto period = std::chrono::nanoseconds(1000000000LL / rate);
    const auto start = Clock::now();
    auto next = start;
    uint64_t sent = 0;
    while (Clock::now() - start < K_RATE_WINDOW) {
      hub.send_envelope_with_id(proto::bus::MessageType::EVENT,
                                velmarch::bus::HubCore::BROADCAST_ADDRESS, hub.next_msg_id(), 0,
                                event, 0, topic, "");
      ++sent;
      next += period;
      std::this_thread::sleep_until(next);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(200ms);  // lets the last events arrive
    const auto reply = hub.request("bench.count", Bytes{}, 1000ms);
    const uint64_t delivered = reply ? std::stoull(text_of(*reply)) : 0;
    std::printf("%-12d %10llu %10llu %10.4f %16.0f\n", rate, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(delivered),
                sent ? static_cast<double>(delivered) / static_cast<double>(sent) : 0.0,
                static_cast<double>(sent) / seconds);
  }

  hub.request("bench.quit", Bytes{}, 1000ms);
  zmq_close(req);
  zmq_ctx_term(context);
  int status = 0;
  ::waitpid(peer, &status, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return run_peer();
  return run_main("/proc/self/exe");
}
