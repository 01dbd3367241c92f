// Pieces the daemon-level benchmarks share: sides that take turns round by
// round, their medians with the range of their rounds and the ratios taken
// round by round, pinning to cores and their busy time, a polling wait, one
// HTTP request, and starting and stopping a daemon process.
#ifndef BENCH_SUPPORT_BENCH_SUPPORT_H_
#define BENCH_SUPPORT_BENCH_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench_support {

// The median of a figure's samples and their range.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// The spread of `samples` (the lower median of an even count); all zero
// when there are none.
inline Spread spread_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[(samples.size() - 1) / 2], samples.front(), samples.back()};
}

// "median (min-max)" with `decimals` digits after the point.
inline std::string show(const Spread& s, int decimals = 1) {
  char text[96];
  std::snprintf(text, sizeof(text), "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.min, decimals, s.max);
  return text;
}

// The milliseconds `f` takes.
inline double milliseconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The number of rounds: the environment's ROUNDS when it is a positive
// number, else `fallback`.
inline int rounds_or(int fallback) {
  const char* text = std::getenv("ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : fallback;
}

// Figures of sides that take turns, one run of each per round, so that a
// change in the machine's load meets every side alike.
class Rounds {
 public:
  // A side's run: its figure for the round (a time it measured, a rate).
  using Side = std::function<double()>;

  // Runs `sides` in the order given, round by round: `warm_up` rounds whose
  // figures are dropped, then `rounds` kept ones.
  Rounds(const std::vector<Side>& sides, int rounds, int warm_up = 0) : figures_(sides.size()) {
    for (int round = 0; round < warm_up + rounds; ++round) {
      for (std::size_t i = 0; i < sides.size(); ++i) {
        const double figure = sides[i]();
        if (round >= warm_up) figures_[i].push_back(figure);
      }
    }
  }

  // Figures taken already, one list a side, round by round: for a second
  // figure the sides' runs gave.
  static Rounds of_figures(std::vector<std::vector<double>> figures) {
    Rounds taken({}, 0);
    taken.figures_ = std::move(figures);
    return taken;
  }

  // Side `side`'s figures, round by round.
  const std::vector<double>& figures(std::size_t side) const { return figures_.at(side); }
  Spread spread(std::size_t side) const { return spread_of(figures_.at(side)); }

  // The spread of side `a`'s figure over side `b`'s, taken round by round.
  Spread ratio(std::size_t a, std::size_t b) const {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < figures_.at(a).size(); ++r) ratios.push_back(figures_[a][r] / figures_.at(b)[r]);
    return spread_of(std::move(ratios));
  }

  // Prints "<what>: <a_name> <spread> <unit>, <b_name> <spread> <unit>,
  // ratio <spread>" (a over b), the rounds' count and `note`.
  void print_ratio(const char* what, std::size_t a, const char* a_name, std::size_t b, const char* b_name,
                   const char* unit, const std::string& note = "") const {
    const std::string u = *unit != '\0' ? std::string(" ") + unit : "";
    std::printf("%s: %s %s%s, %s %s%s, ratio %s (median (min-max) of %zu rounds)%s%s\n", what, a_name,
                show(spread(a)).c_str(), u.c_str(), b_name, show(spread(b)).c_str(), u.c_str(),
                show(ratio(a, b), 2).c_str(), figures_.at(a).size(), note.empty() ? "" : "; ", note.c_str());
  }

 private:
  std::vector<std::vector<double>> figures_;
};

// Times `a` and `b` alternately, one call of each per round, after
// `warm_up` untimed rounds; the medians of their times in microseconds.
inline std::pair<double, double> alternating_medians(const std::function<void()>& a, const std::function<void()>& b,
                                                     int warm_up, int rounds) {
  const Rounds timed({[&] { return milliseconds_of(a) * 1e3; }, [&] { return milliseconds_of(b) * 1e3; }}, rounds,
                     warm_up);
  return {timed.spread(0).median, timed.spread(1).median};
}

// The cores of the environment's `variable`, else of `fallback`: a taskset
// list such as "0,1", "0-3" or "0-1,4". None when the list is malformed.
inline std::optional<cpu_set_t> cpu_list(const char* variable, const char* fallback) {
  const char* env = std::getenv(variable);
  const std::string list = env != nullptr && *env != '\0' ? env : fallback;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string piece = list.substr(at, comma - at);
    const std::size_t dash = piece.find('-');
    char* end = nullptr;
    const long first = std::strtol(piece.c_str(), &end, 10);
    long last = first;
    if (dash != std::string::npos) last = std::strtol(piece.c_str() + dash + 1, &end, 10);
    if (piece.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &cpus);
    at = comma + 1;
  }
  if (CPU_COUNT(&cpus) == 0) return std::nullopt;
  return cpus;
}

// Pins the calling thread, and the threads it starts from then on, to the
// cores of cpu_list(`variable`, `fallback`). False, pinning nothing, when
// the list is malformed or the cores cannot be had. Benchmarks run the side
// they measure on SERVER_CPUS (default 0,1) and their load generator on
// CLIENT_CPUS (default 2,3), as the web benchmarks' scripts do.
inline bool pin_thread(const char* variable, const char* fallback) {
  const std::optional<cpu_set_t> cpus = cpu_list(variable, fallback);
  return cpus && ::pthread_setaffinity_np(::pthread_self(), sizeof(*cpus), &*cpus) == 0;
}

// Seconds the cores `cpus` have spent busy since boot, by /proc/stat: user,
// nice, system, interrupt and softirq time, so that the kernel's network
// work done on them counts; idle, I/O wait and time taken by the
// hypervisor (steal) do not.
inline double busy_seconds(const cpu_set_t& cpus) {
  std::FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return 0;
  double ticks = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), stat) != nullptr) {
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle, &iowait,
                    &irq, &softirq) == 8 &&
        cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &cpus)) {
      ticks += static_cast<double>(user + nice + system + irq + softirq);
    }
  }
  std::fclose(stat);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The cores cpu_list(`variable`, `fallback`) names, as the list was given.
inline std::string cpu_list_text(const char* variable, const char* fallback) {
  const char* env = std::getenv(variable);
  return env != nullptr && *env != '\0' ? env : fallback;
}

// pin_thread for the measured side: SERVER_CPUS, default 0,1.
inline bool pin_to_server_cpus() { return pin_thread("SERVER_CPUS", "0,1"); }
// pin_thread for the load generator: CLIENT_CPUS, default 2,3.
inline bool pin_to_client_cpus() { return pin_thread("CLIENT_CPUS", "2,3"); }

// Polls `done` every `period` until it holds (true) or `limit` has passed (false).
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
                     std::chrono::microseconds period = std::chrono::microseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

// One request without a body to `port` on loopback; the reply's status
// line, empty when none came.
inline std::string http_status(std::uint16_t port, const std::string& method, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Starts the executable at `path` with no arguments and its standard output
// on /dev/null (its console log would drown the figures); its pid, or -1
// when it cannot be forked.
inline pid_t spawn_daemon(const char* path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(path, path, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Ends a daemon started by spawn_daemon: SIGTERM, then waits for it. A pid
// of a failed spawn is passed over (kill(-1) would signal every process).
inline void stop_daemon(pid_t daemon) {
  if (daemon <= 0) return;
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

}  // namespace bench_support

#endif  // BENCH_SUPPORT_BENCH_SUPPORT_H_
