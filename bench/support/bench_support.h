// Pieces the daemon-level benchmarks share: a console reporter that keeps
// each benchmark's time, so that main can print the ratios, side-by-side
// medians of two alternating calls, a polling wait, and starting and
// stopping a daemon process.
#ifndef BENCH_SUPPORT_BENCH_SUPPORT_H_
#define BENCH_SUPPORT_BENCH_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench_support {

// Prints as the console reporter does and keeps, per benchmark function, the
// real time of its run (or of its "mean" aggregate) in milliseconds.
class MillisecondsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean") {
        ms_[r.run_name.function_name] =
            r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }

  // The kept time of `name`; 0 when it did not run.
  double ms(const std::string& name) const {
    const auto it = ms_.find(name);
    return it == ms_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

// Times `a` and `b` alternately, one call of each per round, after
// `warm_up` untimed rounds; the medians of their times in microseconds.
inline std::pair<double, double> alternating_medians(const std::function<void()>& a, const std::function<void()>& b,
                                                     int warm_up, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> a_us, b_us;
  for (int i = 0; i < warm_up; ++i) {
    a();
    b();
  }
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    a();
    a_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    b();
    b_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
  };
  return {median(a_us), median(b_us)};
}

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
