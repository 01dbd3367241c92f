#include "logger/async_ostream_logger.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/log_test_support.h"

namespace {

using log_test::FakeClock;
using log_test::StreamCapture;

// Counts the lines the writer reports as written.
class CountingLogger : public AsyncOstreamLogger {
 public:
  CountingLogger(std::string label, FakeClock& clock, std::ostream& out)
      : AsyncOstreamLogger(std::move(label), clock, out) {}
  ~CountingLogger() override { stop_async(); }

  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 protected:
  void on_line_written(LogLevel, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(line);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> written_;
};

// A stream buffer that refuses every character.
class RefusingBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

// A string buffer whose every flush takes a while until told otherwise, so
// that producers outrun the writer.
class SlowBuffer : public std::stringbuf {
 public:
  void go_fast() { slow_.store(false); }

 protected:
  int sync() override {
    if (slow_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
  }

 private:
  std::atomic<bool> slow_{true};
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AsyncOstreamLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2024-03-05 12:34:56.789 UTC
  FakeClock clock_{1709642096LL * 1000000 + 789000};
  std::ostringstream out_;
};

TEST_F(AsyncOstreamLoggerTest, WritesFormattedLineAndReportsIt) {
  CountingLogger logger("app", clock_, out_);
  logger.log(LogLevel::WARNING, "word");
  logger.log(static_cast<LogLevel>(9), "odd level");
  logger.log(LogLevel::INFO, "two\nlines\r\tand\x7f\x1b[31m");
  logger.flush();
  EXPECT_EQ(out_.str(),
            "[app] [WARNING] [2024-03-05_12:34:56.789] word\n"
            "[app] [UNKNOWN] [2024-03-05_12:34:56.789] odd level\n"
            "[app] [INFO] [2024-03-05_12:34:56.789] two lines  and  [31m\n");
  EXPECT_EQ(&logger.get_stream(), &out_);
  ASSERT_TRUE(test_support::eventually([&] { return logger.written().size() == 3; }));
  EXPECT_EQ(logger.written()[0], "[app] [WARNING] [2024-03-05_12:34:56.789] word");
}

TEST_F(AsyncOstreamLoggerTest, EveryControlByteBecomesABlankWhereverItStands) {
  // Each byte value at each place within eight bytes, amid printable text.
  std::string message;
  std::string expected;
  for (int value = 0; value < 256; ++value) {
    for (int place = 0; place < 9; ++place) {
      std::string piece = "abcdefghijklmnop";
      piece[static_cast<std::size_t>(place)] = static_cast<char>(value);
      message += piece;
      piece[static_cast<std::size_t>(place)] = value < 0x20 || value == 0x7F ? ' ' : static_cast<char>(value);
      expected += piece;
    }
  }
  {
    AsyncOstreamLogger logger("app", clock_, out_);
    logger.log(LogLevel::INFO, message);
  }
  EXPECT_EQ(out_.str(), "[app] [INFO] [2024-03-05_12:34:56.789] " + expected + "\n");
}

TEST_F(AsyncOstreamLoggerTest, ConcurrentLinesAreWholeAndKeepPerThreadOrder) {
  constexpr int K_THREADS = 4;
  constexpr int K_LINES = 500;
  {
    CountingLogger logger("app", clock_, out_);
    std::vector<std::thread> threads;
    for (int t = 0; t < K_THREADS; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < K_LINES; ++i) logger.log(LogLevel::INFO, "t", t, " i", i, " end");
      });
    }
    for (auto& th : threads) th.join();
  }
  const auto lines = split_lines(out_.str());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(K_THREADS * K_LINES));
  std::map<int, int> next;
  const std::string prefix = "[app] [INFO] [2024-03-05_12:34:56.789] t";
  for (const auto& line : lines) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    int t = -1, i = -1;
    char tail[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d i%d %3s", &t, &i, tail), 3) << line;
    EXPECT_STREQ(tail, "end");
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
}

TEST_F(AsyncOstreamLoggerTest, FlushWaitsForEveryEarlierLine) {
  AsyncOstreamLogger logger("app", clock_, out_);
  for (int round = 1; round <= 20; ++round) {
    for (int i = 0; i < 50; ++i) logger.log(LogLevel::INFO, i);
    logger.flush();
    EXPECT_EQ(split_lines(out_.str()).size(), static_cast<std::size_t>(round * 50));
  }
}

TEST_F(AsyncOstreamLoggerTest, DestructorWritesQueuedLines) {
  {
    AsyncOstreamLogger logger("app", clock_, out_);
    for (int i = 0; i < 2000; ++i) logger.log(LogLevel::INFO, i);
  }
  const auto lines = split_lines(out_.str());
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back(), "[app] [INFO] [2024-03-05_12:34:56.789] 1999");
}

TEST_F(AsyncOstreamLoggerTest, BrokenStreamDropsLinesWithOneMessageEach) {
  RefusingBuffer refusing;
  struct Case {
    const char* name;
    std::function<void(std::ostream&)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"null buffer", [](std::ostream& s) { s.rdbuf(nullptr); }, "Логгер lg больше недоступен (null rdbuf).\n"},
      {"failed state", [](std::ostream& s) { s.setstate(std::ios::failbit); }, "Логгер lg в ошибочном состоянии.\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream target;
    std::ostream stream(target.rdbuf());
    c.prepare(stream);
    StreamCapture err(std::cerr);
    {
      CountingLogger logger("lg", clock_, stream);
      logger.log(LogLevel::INFO, "one");
      logger.log(LogLevel::ERROR, "two");
      logger.flush();
      EXPECT_EQ(err.text(), std::string(c.message) + c.message) << c.name;
      EXPECT_TRUE(logger.written().empty()) << c.name;
    }
    EXPECT_EQ(target.str(), "") << c.name;
  }
}

TEST_F(AsyncOstreamLoggerTest, FailedWriteIsReportedThenNextLineDropped) {
  RefusingBuffer refusing;
  std::ostream stream(&refusing);
  StreamCapture err(std::cerr);
  CountingLogger logger("lg", clock_, stream);
  logger.log(LogLevel::INFO, "first");
  logger.flush();
  ASSERT_TRUE(test_support::eventually([&] { return logger.written().size() == 1; }));
  EXPECT_EQ(err.text(), "");
  logger.log(LogLevel::INFO, "second");
  logger.flush();
  EXPECT_EQ(err.text(), "Логгер lg в ошибочном состоянии.\n");
  logger.stop_async();
  EXPECT_EQ(logger.written(), std::vector<std::string>{"[lg] [INFO] [2024-03-05_12:34:56.789] first"});
}

TEST_F(AsyncOstreamLoggerTest, FlushAndStopReturnWhenIdleOrStopped) {
  AsyncOstreamLogger logger("app", clock_, out_);
  logger.flush();  // idle, empty queue
  logger.log(LogLevel::INFO, "before stop");
  logger.stop_async();
  logger.stop_async();
  EXPECT_EQ(out_.str(), "[app] [INFO] [2024-03-05_12:34:56.789] before stop\n");
  // A line logged after the stop is never written, and flush does not wait for it.
  logger.log(LogLevel::INFO, "after stop");
  logger.flush();
  EXPECT_EQ(out_.str(), "[app] [INFO] [2024-03-05_12:34:56.789] before stop\n");
}

// The producers queue a known number of lines before the marker and then keep
// the queue full while the flush waits: a flush that waited for an empty
// queue would sit behind 400,000 slow lines (80 s at least), one that does
// not behind some 1,000 (0.2 s on a quiet machine; the minute allowed is for
// a machine so busy that every wake-up of the writer waits its turn).
TEST_F(AsyncOstreamLoggerTest, FlushIsNotHeldUpByLinesQueuedAfterIt) {
  SlowBuffer slow;
  std::ostream stream(&slow);
  CountingLogger logger("app", clock_, stream);
  std::atomic<bool> stop{false};
  std::atomic<bool> marker_logged{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) logger.log(LogLevel::INFO, "before");
      ready.fetch_add(1);
      while (!marker_logged.load() && !stop.load()) std::this_thread::yield();
      for (int i = 0; i < 200000 && !stop.load(); ++i) logger.log(LogLevel::INFO, "after");
    });
  }
  ASSERT_TRUE(test_support::eventually([&] { return ready.load() == 2; }));
  logger.log(LogLevel::INFO, "marker");
  marker_logged.store(true);
  auto flushed = std::async(std::launch::async, [&] { logger.flush(); });
  const bool returned = flushed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop.store(true);
  slow.go_fast();
  for (auto& p : producers) p.join();
  ASSERT_TRUE(returned);
  logger.stop_async();
  EXPECT_NE(slow.str().find("] marker\n"), std::string::npos);
}

}  // namespace
