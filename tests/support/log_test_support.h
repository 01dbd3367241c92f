// Helpers shared by the logging tests: a clock the test moves by hand, a
// capture of std::cout or std::cerr, a std::cout through which nothing gets
// out, and plain file reads to compare the logger's work against.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "logger/time_stamp.h"

namespace log_test {

// A clock that stands still until advanced, its monotonic and wall time
// the same count of microseconds; safe to read from any thread.
class FakeClock : public velmarch::MonotonicClock {
 public:
  explicit FakeClock(std::int64_t start_us = 1'700'000'000'000'000) : now_us_(start_us) {}
  time_point now() const override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return time_point(std::chrono::microseconds(now_us_.load()));
  }
  wall_time wall_now() const override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return wall_time(std::chrono::microseconds(now_us_.load()));
  }
  void set(std::int64_t us) { now_us_.store(us); }
  void advance(std::chrono::microseconds d) { now_us_.fetch_add(d.count()); }
  int reads() const { return reads_.load(); }

 private:
  std::atomic<std::int64_t> now_us_;
  mutable std::atomic<int> reads_{0};
};

// Sends what `stream` writes into a string for the capture's lifetime. Make
// it before any logger that writes to the stream, read it once that logger
// has been flushed or destroyed.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(captured_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(saved_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string text() const { return captured_.str(); }

 private:
  std::ostream& stream_;
  std::stringstream captured_;
  std::streambuf* saved_;
};

// Makes `stream` write into a buffer through which nothing gets out, as
// through a closed standard output or a broken pipe: every write and flush
// fails. Restores the stream's buffer when it goes.
class BrokenStream {
 public:
  explicit BrokenStream(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(&failing_)) {}
  ~BrokenStream() { stream_.rdbuf(saved_); }
  BrokenStream(const BrokenStream&) = delete;
  BrokenStream& operator=(const BrokenStream&) = delete;

 private:
  class Failing : public std::streambuf {
   protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int sync() override { return -1; }
  };

  std::ostream& stream_;
  Failing failing_;
  std::streambuf* saved_;
};

// The file's lines as std::getline splits them.
inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The descriptors this process holds open on `path`.
inline std::vector<int> descriptors_of(const std::string& path) {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found.push_back(fd);
  }
  return found;
}

}  // namespace log_test
