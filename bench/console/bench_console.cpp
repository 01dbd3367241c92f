// The browser-facing halves of the console, measured like for like:
//
// 1. VNC relay throughput. A local TCP server streams 64 MiB of binary data
//    to every connection. Read three ways by the same C++ client: directly
//    over TCP (the floor), through the daemon's VNC relay (WebSocket route
//    /api/vnc/ws), and through Debian's websockify relaying the same server.
//    The client reads into a 256 KiB buffer and skips payloads by their frame
//    headers without copying them, so that it is never the slow side; each
//    run is timed from the upgrade to the last byte. The three take turns
//    round by round (ROUNDS, default 15, after one warm-up round), printed as
//    median (min-max) with the ratios taken round by round.
// 2. Terminal keystroke-to-echo latency. The shell becomes `cat` on a raw
//    terminal, so every keystroke comes back from a program as it does from
//    an editor or a readline shell. One byte typed and its echo read back,
//    directly on the pseudo-terminal's master, and through the terminal
//    WebSocket (/api/console/ws) from a C++ client; p50 and p99 of 2000
//    rounds each.
//
// Cores: the relays (the daemon's web server and websockify) run on
// SERVER_CPUS (default 0,1); the stream server and the client, the load
// generator, on CLIENT_CPUS (default 2,3), so that the direct stream and a
// relayed one have the same ends on the same cores.
//
// Goals: relay >= websockify and >= 0.6 of the direct stream; echo p50 <= 3
// times the direct round trip. Needs nothing but loopback. On a machine
// that other work keeps busy, scheduling delays of its many threads swamp
// the figures; a raised priority (websockify inherits it) keeps the
// comparison fair:
//   SERVER_CPUS=6,7 CLIENT_CPUS=4,5 nice -n -15 build/bench/console/bench_console
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "RurarEzivudApp/console/console_ws.h"
#include "RurarEzivudApp/console/pty_session.h"
#include "RurarEzivudApp/console/vnc_proxy.h"
#include "RurarEzivudApp/web/web_server.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/test_process.h"
#include "tests/support/ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using rurarezivud::HttpRequest;
using rurarezivud::WebServer;

constexpr std::uint64_t K_STREAM_BYTES = 64ULL << 20;
constexpr int K_THROUGHPUT_ROUNDS = 15;
constexpr int K_ECHO_ROUNDS = 2000;
constexpr int K_ECHO_WARM_UP = 100;

// Streams K_STREAM_BYTES to every connection it accepts, then closes it;
// on the load generator's cores.
class StreamServer {
 public:
  StreamServer() : chunk_(1 << 20, '\0') {
    for (std::size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>(i * 31 + (i >> 12));
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      bench_support::pin_to_client_cpus();
      int c;
      while ((c = ::accept(listener_, nullptr, nullptr)) >= 0) {
        std::thread([this, c] {
          std::uint64_t left = K_STREAM_BYTES;
          while (left > 0) {
            const ssize_t n = ::send(c, chunk_.data(), std::min<std::uint64_t>(left, chunk_.size()), MSG_NOSIGNAL);
            if (n < 1) break;
            left -= static_cast<std::uint64_t>(n);
          }
          ::shutdown(c, SHUT_WR);
          char sink[256];
          while (::recv(c, sink, sizeof(sink), 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~StreamServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string chunk_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(d).count();
}

// The direct stream: plain receives into the same 256 KiB buffer.
double direct_run(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
  std::vector<char> buffer(262144);
  const auto start = Clock::now();
  std::uint64_t got = 0;
  ssize_t n;
  while (got < K_STREAM_BYTES && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) got += static_cast<std::uint64_t>(n);
  const auto elapsed = Clock::now() - start;
  ::close(fd);
  return got == K_STREAM_BYTES ? mib_per_s(got, elapsed) : 0;
}

// Through a WebSocket relay at `port` and `path`; frames counted in `frames`.
double relay_run(std::uint16_t port, const std::string& path, std::uint64_t& frames, const std::string& extra = "") {
  test_support::WsTestClient client(port);
  const auto start = Clock::now();
  if (!client.upgrade(path, extra)) {
    std::fprintf(stderr, "upgrade of %s on %u refused: %s\n", path.c_str(), port, client.reply_head.c_str());
    return 0;
  }
  const auto counted = client.drain_payload(K_STREAM_BYTES);
  const auto elapsed = Clock::now() - start;
  if (!counted) return 0;
  frames = *counted;
  return mib_per_s(K_STREAM_BYTES, elapsed);
}

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Keystroke to echo on the master of a shell turned into `cat` on a raw terminal.
Percentiles direct_echo() {
  std::unique_ptr<rurarezivud::PtySession> session = rurarezivud::PtySession::spawn();
  const std::string setup = "stty raw -echo; exec cat\n";
  session->write_input(setup.data(), setup.size());
  // The setup is done when a typed byte comes back alone.
  char buffer[4096];
  std::string seen;
  for (;;) {
    session->write_input("#", 1);
    const ssize_t n = session->read_output(buffer, sizeof(buffer));
    if (n < 1) return {};
    seen.assign(buffer, static_cast<std::size_t>(n));
    if (seen == "#") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> samples;
  for (int i = 0; i < K_ECHO_WARM_UP + K_ECHO_ROUNDS; ++i) {
    const auto start = Clock::now();
    session->write_input("x", 1);
    std::size_t got = 0;
    while (got < 1) {
      const ssize_t n = session->read_output(buffer, sizeof(buffer));
      if (n < 1) return {};
      got += static_cast<std::size_t>(n);
    }
    if (i >= K_ECHO_WARM_UP) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return percentiles(samples);
}

// The same through the terminal WebSocket.
Percentiles websocket_echo(std::uint16_t port) {
  test_support::WsTestClient client(port);
  if (!client.upgrade("/api/console/ws")) return {};
  client.send_frame(2, "stty raw -echo; exec cat\n");
  for (;;) {
    client.send_frame(2, "#");
    // Everything up to the lone echo of the probe is the setup's output.
    std::string text;
    while (text.empty() || text.back() != '#') {
      const auto frame = client.read_frame();
      if (!frame) return {};
      text += frame->payload;
    }
    if (text == "#") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> samples;
  for (int i = 0; i < K_ECHO_WARM_UP + K_ECHO_ROUNDS; ++i) {
    const auto start = Clock::now();
    client.send_frame(2, "x");
    const auto frame = client.read_frame();
    if (!frame || frame->payload.empty()) return {};
    if (i >= K_ECHO_WARM_UP) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return percentiles(samples);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main() {
  if (!bench_support::pin_to_server_cpus()) {
    std::fprintf(stderr, "SERVER_CPUS names no cores to be had\n");
    return 1;
  }
  StreamServer source;
  WebServer server("127.0.0.1", 0);
  const std::uint16_t source_port = source.port();
  server.route_ws("GET", "/api/vnc/ws", [source_port](int socket, const HttpRequest& r) {
    rurarezivud::handle_vnc_ws(socket, r, source_port);
  });
  server.route_ws("GET", "/api/console/ws", rurarezivud::handle_console_ws);
  if (const std::string failure = server.start(); !failure.empty()) {
    std::fprintf(stderr, "web server: %s\n", failure.c_str());
    return 1;
  }

  const std::uint16_t websockify_port = test_support::free_port();
  test_support::TestProcess websockify(
      "/usr/bin/websockify",
      {"127.0.0.1:" + std::to_string(websockify_port), "127.0.0.1:" + std::to_string(source_port)},
      {.error = test_support::ErrorStream::kWithOutput});
  if (!test_support::eventually([&] { return test_support::accepts_connections(websockify_port); })) {
    std::fprintf(stderr, "websockify did not start: %s\n", websockify.out().c_str());
    return 1;
  }

  // The client, and the direct stream with it, on the load generator's cores.
  if (!bench_support::pin_to_client_cpus()) {
    std::fprintf(stderr, "CLIENT_CPUS names no cores to be had\n");
    return 1;
  }
  std::uint64_t relay_frames = 0, websockify_frames = 0;
  const int rounds = bench_support::rounds_or(K_THROUGHPUT_ROUNDS);
  const bench_support::Rounds taken({[&] { return direct_run(source_port); },
                                     [&] { return relay_run(server.port(), "/api/vnc/ws", relay_frames); },
                                     [&] { return relay_run(websockify_port, "/", websockify_frames); }},
                                    rounds, 1);
  for (std::size_t side = 0; side < 3; ++side) {
    const auto& figures = taken.figures(side);
    if (std::find(figures.begin(), figures.end(), 0.0) != figures.end()) {
      std::fprintf(stderr, "a stream fell short\n");
      return 1;
    }
  }
  std::printf("VNC relay, %llu MiB streamed by a local TCP server (%llu frames through the relay, %llu through "
              "websockify):\n",
              static_cast<unsigned long long>(K_STREAM_BYTES >> 20), static_cast<unsigned long long>(relay_frames),
              static_cast<unsigned long long>(websockify_frames));
  taken.print_ratio("  relay against the direct stream", 1, "relay", 0, "direct", "MiB/s", "goal >= 0.6");
  taken.print_ratio("  relay against websockify", 1, "relay", 2, "websockify", "MiB/s", "goal >= 1");

  const Percentiles pty = direct_echo();
  const Percentiles ws = websocket_echo(server.port());
  std::printf("Terminal keystroke to echo, %d rounds (cat on a raw terminal):\n", K_ECHO_ROUNDS);
  std::printf("  direct pseudo-terminal  p50 %7.1f us  p99 %7.1f us\n", pty.p50_us, pty.p99_us);
  std::printf("  terminal WebSocket      p50 %7.1f us  p99 %7.1f us\n", ws.p50_us, ws.p99_us);
  std::printf("  WebSocket / direct p50  %7.2f   (goal <= 3)\n", ratio(ws.p50_us, pty.p50_us));
  return 0;
}
