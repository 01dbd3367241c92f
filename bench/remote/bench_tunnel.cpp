// The reverse tunnel's "http" streams, like for like with the same work done
// directly on the web port of the same web server (the REST routes over a
// store of 10 installed packages, plus one route of 64 MiB):
//  1. GET /api/packages requests per second, one request per connection or
//     stream (the web server closes after each reply), with 1 and with 8
//     requests at a time, in runs of SECONDS (default 5) each;
//  2. one GET of the 64 MiB route, in MB/s.
// The direct and the tunnelled side take turns round by round (ROUNDS,
// default 5, runs of each for 1; three times as many GETs of each for 2),
// printed as median (min-max) of the rounds with the ratio taken round by
// round. Each request figure also prints the busy time of the measured
// cores (user, system, interrupt and softirq) per request on each side.
// The tunnel server here is a small C++ one on 127.0.0.1 that keeps no more
// than the frame in hand and checks each reply's length, so that it is not
// the slow side; the direct client reads the same way. The web server and
// the tunnel client run on SERVER_CPUS (default 0,1), the clients and the
// tunnel server, the load generator, on CLIENT_CPUS (default 2,3). Goal:
// the tunnelled figures at least 0.8 of the direct ones. Needs nothing but
// loopback:
//   SERVER_CPUS=6,7 CLIENT_CPUS=4,5 build/bench/remote/bench_tunnel [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "framework/system/shell_command.h"
#include "framework/config/json_config_codec.h"
#include "framework/services/package_manager_service.h"
#include "logger/async_ostream_logger.h"
#include "logger/time_stamp.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/remote/socket_io.h"
#include "RurarEzivudApp/remote/tunnel_client.h"
#include "RurarEzivudApp/remote/tunnel_frame.h"
#include "RurarEzivudApp/web/rest_routes.h"
#include "RurarEzivudApp/web/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tunnel = rurarezivud::tunnel;

constexpr std::size_t K_BLOB_BYTES = 64u << 20;
const std::string K_GET_PACKAGES = "GET /api/packages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string K_GET_BLOB = "GET /bench/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "bench_tunnel: " << what << "\n";
  std::exit(1);
}

bool send_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 1) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, char* out, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd, out, length, MSG_WAITALL);
    if (n < 1) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("connect failed");
  return fd;
}

// One exchange straight to the web port; the reply's length.
std::size_t direct_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (!send_all(fd, request.data(), request.size())) fail("direct send failed");
  static thread_local std::vector<char> buffer(256 * 1024);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// The server end of the tunnel: accepts the client's connection, takes its
// REGISTER, opens "http" streams and counts each one's reply bytes until
// the client closes the stream. Frames are read through a buffer, so that
// a small one costs no receive of its own. Without a Reader, one waiting
// caller at a time reads the frames for every stream, so a lone caller
// reads its own reply as the direct client does. The reading caller wakes
// the caller of each stream it sees closed, and hands the reading on to a
// waiting caller when its own stream has closed; no caller whose reply is
// complete waits for another's. Callers at once each take the reading in
// turn, and while the next one is being woken nobody reads: for them a
// Reader reads on a thread of its own, as a tunnel server would.
class TunnelEnd {
 public:
  TunnelEnd() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("tunnel listener failed");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TunnelEnd() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the client and its REGISTER; the registered name.
  std::string accept_client() {
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) fail("accept failed");
    reader_ = std::make_unique<rurarezivud::BufferedReader>(fd_);
    // Each frame goes out in one write, and at once.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    unsigned char header[tunnel::K_HEADER_BYTES];
    if (!recv_all(fd_, reinterpret_cast<char*>(header), sizeof(header))) fail("no REGISTER");
    const tunnel::FrameHeader h = tunnel::decode_header(header);
    std::string name(h.length, '\0');
    if (h.type != tunnel::kRegister || !recv_all(fd_, name.data(), name.size())) fail("no REGISTER");
    return name;
  }

  // While it lives, a thread of its own reads the frames of every stream;
  // callers only wait for their stream's CLOSE. Made while no caller is in
  // exchange().
  class Reader {
   public:
    explicit Reader(TunnelEnd& end) : end_(end) {
      {
        std::lock_guard<std::mutex> lock(end_.state_mutex_);
        end_.reading_ = true;
        stop_id_ = end_.next_id_++;
        end_.streams_[stop_id_] = std::make_shared<Stream>();
      }
      thread_ = std::thread([this] { read(); });
    }
    // Opens a stream of a kind the client does not know; its CLOSE, the
    // last frame the thread reads, ends it.
    ~Reader() {
      const std::string open = frame(tunnel::kOpen, stop_id_, "none");
      {
        std::lock_guard<std::mutex> lock(end_.write_mutex_);
        if (!send_all(end_.fd_, open.data(), open.size())) fail("tunnel send failed");
      }
      thread_.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    void read() {
      bench_support::pin_to_client_cpus();
      std::unique_lock<std::mutex> lock(end_.state_mutex_);
      for (;;) {
        lock.unlock();
        const tunnel::FrameHeader h = end_.read_frame();
        lock.lock();
        end_.count_frame(h);
        if (h.type == tunnel::kClose && h.stream_id == stop_id_) break;
      }
      end_.reading_ = false;
    }

    TunnelEnd& end_;
    std::uint32_t stop_id_ = 0;
    std::thread thread_;
  };

  // One exchange on a new "http" stream (OPEN and DATA in one write); the
  // reply's length.
  std::size_t exchange(const std::string& request) {
    auto stream = std::make_shared<Stream>();
    std::uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      id = next_id_++;
      streams_[id] = stream;
    }
    std::string frames = frame(tunnel::kOpen, id, "http") + frame(tunnel::kData, id, request);
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      if (!send_all(fd_, frames.data(), frames.size())) fail("tunnel send failed");
    }
    std::unique_lock<std::mutex> lock(state_mutex_);
    stream->woken.wait(lock, [&] { return stream->closed || !reading_; });
    if (stream->closed) return stream->bytes;
    reading_ = true;
    while (!stream->closed) {
      lock.unlock();
      const tunnel::FrameHeader h = read_frame();
      lock.lock();
      count_frame(h);
    }
    reading_ = false;
    // Every stream still listed has a caller waiting, or about to wait.
    if (!streams_.empty()) streams_.begin()->second->woken.notify_one();
    return stream->bytes;
  }

 private:
  struct Stream {
    std::size_t bytes = 0;  // guarded by state_mutex_, as are the two below
    bool closed = false;
    std::condition_variable woken;  // closed, or no caller reads
  };

  static std::string frame(std::uint8_t type, std::uint32_t id, const std::string& payload) {
    const auto header = tunnel::encode_header(type, id, static_cast<std::uint32_t>(payload.size()));
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + payload;
  }

  // The next frame, its payload in payload_; only the reading caller calls it.
  tunnel::FrameHeader read_frame() {
    unsigned char header[tunnel::K_HEADER_BYTES];
    if (!reader_->read_exact(reinterpret_cast<char*>(header), sizeof(header))) fail("the tunnel closed");
    const tunnel::FrameHeader h = tunnel::decode_header(header);
    if (h.length > payload_.size() || !reader_->read_exact(payload_.data(), h.length)) fail("the tunnel closed");
    return h;
  }

  // Counts frame `h` to its stream and wakes its caller at CLOSE;
  // state_mutex_ is held.
  void count_frame(const tunnel::FrameHeader& h) {
    const auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) return;
    Stream& stream = *it->second;
    if (h.type == tunnel::kData) stream.bytes += h.length;
    if (h.type != tunnel::kClose) return;
    stream.closed = true;
    stream.woken.notify_one();
    streams_.erase(it);
  }

  int listener_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex write_mutex_;  // one caller's frames at a time
  std::unique_ptr<rurarezivud::BufferedReader> reader_;  // the reading caller's, as is payload_
  std::vector<char> payload_ = std::vector<char>(tunnel::K_MAX_PAYLOAD);
  std::mutex state_mutex_;  // guards streams_, next_id_, reading_ and each Stream
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t next_id_ = 1;
  bool reading_ = false;  // a caller reads frames
};

// What a run of requests gave: their rate and the busy time of the measured
// cores for each.
struct RequestRun {
  double per_second = 0;
  double server_us_each = 0;
};

// `exchange` run by `workers` threads for `seconds`; each reply must be
// `expected` bytes long. The busy time is that of `server_cpus`.
RequestRun run_requests(int workers, double seconds, std::size_t expected, const cpu_set_t& server_cpus,
                        const std::function<std::size_t()>& exchange) {
  std::atomic<bool> go{true};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const double busy_before = bench_support::busy_seconds(server_cpus);
  const auto start = Clock::now();
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      bench_support::pin_to_client_cpus();
      while (go.load(std::memory_order_relaxed)) {
        if (exchange() != expected) fail("a reply of the wrong length");
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  go.store(false);
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double busy = bench_support::busy_seconds(server_cpus) - busy_before;
  const auto requests = static_cast<double>(std::max(1L, done.load()));
  return {requests / elapsed, busy / requests * 1e6};
}

// MB/s of one run of `exchange`.
double megabytes_per_second(std::size_t expected, const std::function<std::size_t()>& exchange) {
  std::size_t got = 0;
  const double ms = bench_support::milliseconds_of([&] { got = exchange(); });
  if (got != expected) fail("a transfer of the wrong length");
  return static_cast<double>(expected) / 1e3 / ms;
}

// Ten installable artifacts of a package that only sleeps.
void make_artifacts(const std::string& dir) {
  const std::string script =
      "set -e; cd " + velmarch::shell_word(dir) +
      "; for i in 0 1 2 3 4 5 6 7 8 9; do a=a$i; mkdir -p $a/payload/bin $a/art;"
      " printf '#!/bin/sh\\nexec sleep 600\\n' > $a/payload/bin/run; chmod 755 $a/payload/bin/run;"
      " tar -cf $a/art/payload.tar -C $a/payload .;"
      " printf '{\"executable\":\"bin/run\",\"name\":\"pkg%s\",\"version\":\"1.0\"}' $i > $a/art/manifest.json;"
      " tar -czf pkg$i-1.0.tar.gz -C $a/art .; done";
  if (!velmarch::run_shell(script).ok()) fail("cannot build the artifacts");
}

}  // namespace

int main(int argc, char** argv) {
  // What starts here, the web server and the tunnel client, on the measured cores.
  if (!bench_support::pin_to_server_cpus()) fail("SERVER_CPUS names no cores to be had");
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  char pattern[] = "/tmp/bench_tunnel.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  const std::string dir = pattern;
  make_artifacts(dir);

  velmarch::PackageManagerService packages(dir + "/store");
  for (int i = 0; i < 10; ++i) {
    velmarch::PackageInstallRequest request;
    request.name = "pkg" + std::to_string(i);
    request.version = "1.0";
    request.arch = "x86_64-linux";
    request.artifact_path = dir + "/pkg" + std::to_string(i) + "-1.0.tar.gz";
    request.start_after_install = false;
    velmarch::PackageManagerReply reply = packages.install(request);
    if (reply.ok) reply = packages.stop(request.name);
    if (!reply.ok) fail(reply.error);
  }
  velmarch::config::JsonConfigCodec codec;
  velmarch::config::ConfigStore<8192> settings(rurarezivud::config::K_ALL_FIELDS, codec, "");
  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady();
  AsyncOstreamLogger log("bench_tunnel", clock, std::cerr);
  rurarezivud::RegistryClient registry("http://127.0.0.1:9");
  rurarezivud::PackageUpdates updates(dir + "/downloads", registry, packages);
  rurarezivud::WebServer web("127.0.0.1", 0);
  const std::string blob(K_BLOB_BYTES, 'x');
  web.route("GET", "/bench/blob", [&](const rurarezivud::HttpRequest&) {
    rurarezivud::HttpResponse response;
    response.content_type = "application/octet-stream";
    response.body = blob;
    return response;
  });
  const velmarch::Status started =
      rurarezivud::RestRoutes({packages, settings, registry, updates}).start_web_server(web, log, std::cerr);
  if (!started.ok()) fail(started.text());

  TunnelEnd end;
  rurarezivud::TunnelClient client(end.address(), "bench", web.port(), 1);
  client.start();
  if (end.accept_client() != "bench") fail("wrong registration");
  // This thread is a client from here on.
  if (!bench_support::pin_to_client_cpus()) fail("CLIENT_CPUS names no cores to be had");

  const std::uint16_t port = web.port();
  const std::size_t listing = direct_exchange(port, K_GET_PACKAGES);
  if (end.exchange(K_GET_PACKAGES) != listing) fail("the tunnelled listing differs in length");
  const std::size_t blob_reply = direct_exchange(port, K_GET_BLOB);
  if (blob_reply < K_BLOB_BYTES) fail("the blob route is short");
  std::printf("GET /api/packages reply %zu bytes; blob reply %zu bytes; %.1f s per request figure\n", listing,
              blob_reply, seconds);

  const int rounds = bench_support::rounds_or(5);
  const std::optional<cpu_set_t> server_cpus = bench_support::cpu_list("SERVER_CPUS", "0,1");
  for (const int workers : {1, 8}) {
    std::vector<std::vector<double>> busy(2);
    const auto side = [&](std::size_t index, const std::function<std::size_t()>& exchange) {
      const RequestRun run = run_requests(workers, seconds, listing, *server_cpus, exchange);
      busy[index].push_back(run.server_us_each);
      return run.per_second;
    };
    const bench_support::Rounds taken(
        {[&] {
           std::optional<TunnelEnd::Reader> reader;
           if (workers > 1) reader.emplace(end);
           return side(0, [&] { return end.exchange(K_GET_PACKAGES); });
         },
         [&] { return side(1, [&] { return direct_exchange(port, K_GET_PACKAGES); }); }},
        rounds);
    const std::string what = "GET /api/packages, " + std::to_string(workers) + " at a time";
    taken.print_ratio(what.c_str(), 0, "tunnelled", 1, "direct", "req/s");
    // The direct side's share of what a tunnelled request costs the
    // measured cores: the most the rate ratio can be once they are busy.
    bench_support::Rounds::of_figures(busy).print_ratio("  busy time of the measured cores per request", 1,
                                                        "direct", 0, "tunnelled", "us");
  }
  const bench_support::Rounds transfers({[&] { return megabytes_per_second(blob_reply, [&] { return end.exchange(K_GET_BLOB); }); },
                                    [&] {
                                      return megabytes_per_second(blob_reply,
                                                                  [&] { return direct_exchange(port, K_GET_BLOB); });
                                    }},
                                   3 * rounds, 1);
  transfers.print_ratio("64 MiB GET", 0, "tunnelled", 1, "direct", "MB/s");
  std::printf("goal: tunnelled at least 0.8 of direct\n");

  client.stop();
  web.stop();
  velmarch::run_shell("rm -rf " + velmarch::shell_word(dir));
  return 0;
}
