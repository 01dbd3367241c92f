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
//    WebSocket (/api/console/ws) from a C++ client. Beside them, the two
//    parts a keystroke through any network relay is made of: a bare TCP
//    echo between the same cores, and a minimal relay of TCP to a terminal
//    (one thread polling the socket and the master, as socat relays them).
//    The four take turns round by round (ROUNDS, default 15, after one
//    warm-up round) with 200 keystrokes a round; printed are the rounds' p50
//    and p99 as median (min-max), with the ratios taken round by round.
//
// Cores: the relays (the daemon's web server and websockify) and both
// shells run on SERVER_CPUS (default 0,1); the stream server and the
// client, the load generator, on CLIENT_CPUS (default 2,3), so that the
// direct stream and a relayed one, and the bare terminal and the
// WebSocket, have the same ends on the same cores.
//
// Goals: relay >= websockify and >= 0.6 of the direct stream; echo p50 of
// the WebSocket <= 1.5 times that of the bare terminal. A keystroke through
// the WebSocket crosses TCP both ways and the terminal both ways, one after
// the other: the TCP echo and the minimal relay show how much of its time
// those take on the machine at hand. (The terminal hands bytes on through a
// kernel worker, which the scheduler starts off the writer's busy core: used
// from the shell's own cores, as any relay uses it, the terminal costs more
// cross-core wake-ups than from the client's.) Needs nothing but loopback. On a machine
// that other work keeps busy, scheduling delays of its many threads swamp
// the figures; a raised priority (websockify inherits it) keeps the
// comparison fair:
//   SERVER_CPUS=6,7 CLIENT_CPUS=4,5 nice -n -15 build/bench/console/bench_console
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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
constexpr int K_ECHO_ROUNDS = 15;
constexpr int K_ECHOES_PER_ROUND = 200;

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

// The p50 and p99 of `samples`, in the same unit.
std::pair<double, double> p50_p99(std::vector<double> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// One side of the echo comparison: `type` sends one byte as a keystroke,
// `echo` waits for what comes back; both false when the terminal is gone.
struct EchoSide {
  std::function<bool(const char* bytes, std::size_t n)> type;
  std::function<std::optional<std::string>()> echo;
};

// Turns the side's shell into `cat` on a raw terminal; true once the shell
// has said that the terminal is raw (the quotes keep the terminal's echo of
// the command from saying it) and a typed probe comes back alone.
bool make_cat(const EchoSide& side) {
  const std::string setup = "stty raw -echo; printf 'RE''ADY'; exec cat\n";
  if (!side.type(setup.data(), setup.size())) return false;
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    const std::optional<std::string> got = side.echo();
    if (!got) return false;
    seen += *got;
  }
  if (!side.type("#", 1)) return false;
  std::string probe = seen.substr(seen.find("READY") + 5);
  while (probe.empty() || probe.back() != '#') {
    const std::optional<std::string> got = side.echo();
    if (!got) return false;
    probe += *got;
  }
  return probe == "#";
}

// K_ECHOES_PER_ROUND keystrokes, each timed from its write to its echo; the
// round's p50 and p99 in microseconds, or nothing when the terminal failed.
std::optional<std::pair<double, double>> echo_round(const EchoSide& side) {
  std::vector<double> samples;
  samples.reserve(K_ECHOES_PER_ROUND);
  for (int i = 0; i < K_ECHOES_PER_ROUND; ++i) {
    const auto start = Clock::now();
    if (!side.type("x", 1)) return std::nullopt;
    const std::optional<std::string> got = side.echo();
    if (!got || *got != "x") return std::nullopt;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return p50_p99(std::move(samples));
}

// Accepts one connection on 127.0.0.1 and hands it to `serve` on a thread
// of its own, started on the caller's cores; the client side is `client`.
class OneConnection {
 public:
  explicit OneConnection(std::function<void(int socket)> serve) {
    std::uint16_t port = 0;
    const int listener = test_support::listen_loopback(1, port);
    client = test_support::connect_loopback(port);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    thread_ = std::thread([serve = std::move(serve), accepted] {
      serve(accepted);
      ::close(accepted);
    });
  }
  ~OneConnection() {
    ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(client);
  }
  int client = -1;

 private:
  std::thread thread_;
};

// Sends every byte back as it comes: the network's share of a keystroke.
void tcp_echo(int socket) {
  char buffer[rurarezivud::K_TERMINAL_READ_CHUNK];
  ssize_t n;
  while ((n = ::recv(socket, buffer, sizeof(buffer), 0)) > 0) {
    if (::send(socket, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
  }
}

// The least a network terminal can do: one thread that waits on the socket
// and the master together and copies whatever either has to the other.
void relay_to_terminal(int socket, int master) {
  char buffer[rurarezivud::K_TERMINAL_READ_CHUNK];
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
      if (n < 1 || ::write(master, buffer, static_cast<std::size_t>(n)) != n) return;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(master, buffer, sizeof(buffer));
      if (n < 1 || ::send(socket, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// A side that types on and reads from a plain TCP connection, waiting as
// the WebSocket client does.
EchoSide socket_side(int socket) {
  return {[socket](const char* bytes, std::size_t n) {
            return ::send(socket, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
          },
          [socket]() -> std::optional<std::string> {
            char buffer[rurarezivud::K_TERMINAL_READ_CHUNK];
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, -1) != 1) return std::nullopt;
            const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
            if (n < 1) return std::nullopt;
            return std::string(buffer, static_cast<std::size_t>(n));
          }};
}

}  // namespace

int main() {
  if (!bench_support::pin_to_server_cpus()) {
    std::fprintf(stderr, "SERVER_CPUS names no cores to be had\n");
    return 1;
  }
  // The bare terminal's shell, spawned here, runs on the server's cores
  // like the shell of the terminal WebSocket.
  const std::unique_ptr<rurarezivud::PtySession> shell = rurarezivud::PtySession::spawn();
  if (!shell) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  // The TCP echo and the minimal relay serve from the server's cores too.
  const std::unique_ptr<rurarezivud::PtySession> relayed_shell = rurarezivud::PtySession::spawn();
  if (!relayed_shell) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  const OneConnection echoed(tcp_echo);
  const OneConnection relayed([&](int socket) { relay_to_terminal(socket, relayed_shell->master_fd()); });
  StreamServer source;
  WebServer server("127.0.0.1", 0);
  const std::uint16_t source_port = source.port();
  server.route_ws("GET", "/api/vnc/ws", [source_port](int socket, const HttpRequest& r) {
    rurarezivud::handle_vnc_ws(socket, r, source_port);
  });
  server.route_ws("GET", "/api/console/ws", rurarezivud::handle_console_ws);
  if (const velmarch::Status started = server.start(); !started.ok()) {
    std::fprintf(stderr, "web server: %s\n", started.text().c_str());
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

  // The two terminals take turns round by round, each round K_ECHOES_PER_ROUND
  // keystrokes; the figures are the rounds' p50 and p99.
  test_support::WsTestClient terminal(server.port());
  if (!terminal.upgrade("/api/console/ws")) {
    std::fprintf(stderr, "terminal upgrade refused: %s\n", terminal.reply_head.c_str());
    return 1;
  }
  const EchoSide direct_side{
      [&](const char* bytes, std::size_t n) { return shell->write_input(bytes, n); },
      [&]() -> std::optional<std::string> {
        char buffer[rurarezivud::K_TERMINAL_READ_CHUNK];
        const ssize_t n = shell->read_output(buffer, sizeof(buffer));
        if (n < 1) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
      }};
  const EchoSide websocket_side{
      [&](const char* bytes, std::size_t n) { return terminal.send_frame(2, std::string(bytes, n)); },
      [&]() -> std::optional<std::string> {
        const auto frame = terminal.read_frame();
        if (!frame) return std::nullopt;
        return frame->payload;
      }};
  const EchoSide tcp_side = socket_side(echoed.client);
  const EchoSide relay_side = socket_side(relayed.client);
  if (!make_cat(direct_side) || !make_cat(websocket_side) || !make_cat(relay_side)) {
    std::fprintf(stderr, "a terminal did not become cat\n");
    return 1;
  }
  bool echo_failed = false;
  std::vector<double> p99_direct, p99_websocket, p99_tcp, p99_relay;
  const auto echo_side = [&](const EchoSide& side, std::vector<double>& p99) {
    const auto figures = echo_round(side);
    if (!figures) {
      echo_failed = true;
      return 0.0;
    }
    p99.push_back(figures->second);
    return figures->first;
  };
  const int echo_rounds = bench_support::rounds_or(K_ECHO_ROUNDS);
  const bench_support::Rounds echoes({[&] { return echo_side(direct_side, p99_direct); },
                                      [&] { return echo_side(websocket_side, p99_websocket); },
                                      [&] { return echo_side(tcp_side, p99_tcp); },
                                      [&] { return echo_side(relay_side, p99_relay); }},
                                     echo_rounds, 1);
  if (echo_failed) {
    std::fprintf(stderr, "a terminal stopped echoing\n");
    return 1;
  }
  // The warm-up round's p99 is dropped as the Rounds drop its p50.
  for (std::vector<double>* p99 : {&p99_direct, &p99_websocket, &p99_tcp, &p99_relay}) p99->erase(p99->begin());
  const bench_support::Rounds tails = bench_support::Rounds::of_figures({p99_direct, p99_websocket, p99_tcp, p99_relay});
  std::printf("Terminal keystroke to echo, %d keystrokes a round (cat on a raw terminal; the shells, the TCP echo and "
              "the relay on SERVER_CPUS %s, the client on CLIENT_CPUS %s):\n",
              K_ECHOES_PER_ROUND, bench_support::cpu_list_text("SERVER_CPUS", "0,1").c_str(),
              bench_support::cpu_list_text("CLIENT_CPUS", "2,3").c_str());
  echoes.print_ratio("  p50", 1, "WebSocket", 0, "pseudo-terminal", "us", "goal <= 1.5");
  tails.print_ratio("  p99", 1, "WebSocket", 0, "pseudo-terminal", "us");
  echoes.print_ratio("  p50, the network's share", 2, "TCP echo", 0, "pseudo-terminal", "us");
  echoes.print_ratio("  p50 against the least relay", 1, "WebSocket", 3, "TCP relayed to a terminal", "us");
  tails.print_ratio("  p99 against the least relay", 1, "WebSocket", 3, "TCP relayed to a terminal", "us");
  return 0;
}
