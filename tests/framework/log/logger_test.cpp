#include "framework/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs_tools/fs_tools.h"
#include "tests/support/full_disk.h"
#include "tests/support/eventually.h"
#include "tests/support/log_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using log_test::FakeClock;
using log_test::file_lines;
using test_support::read_file;
using log_test::StreamCapture;
using velmarch::Logger;
using velmarch::LogRange;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Records the messages logged into it (the file logger's own reports).
class MessageLog : public ILogger {
 public:
  explicit MessageLog(const velmarch::MonotonicClock& clock) : ILogger("self", clock) {}
  std::ostream& get_stream() override { return unused_; }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 protected:
  void log_impl(LogLevel level, std::string, std::string message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::string(log_level_name(level)) + " " + message);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::ostringstream unused_;
};

// A Logger that reports when its per-line work is over, so that a test can
// wait until rotation and destination checks of every line have run.
class ObservedLogger : public Logger {
 public:
  ObservedLogger(std::string label, FakeClock& clock) : Logger(std::move(label), clock) {}
  ~ObservedLogger() override { stop_async(); }

  // Waits until every queued line is written and its after-line work done,
  // including the lines that work logs itself.
  void settle() {
    for (;;) {
      const long started = started_.load();
      flush();
      platform::MutexLock lock(queue_mutex_);
      wait_until_idle(lock);
      lock.unlock();
      if (started_.load() == started) return;
    }
  }

 protected:
  void on_line_written(LogLevel level, const std::string& line) override {
    started_.fetch_add(1);
    Logger::on_line_written(level, line);
  }

 private:
  std::atomic<long> started_{0};
};

// Lines handed to the line sink, by (generation, number).
class LineRecord {
 public:
  Logger::LineSink sink() {
    return [this](std::uint64_t n, const std::string& line, std::uint64_t g) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_[{g, n}] = line;
      order_.push_back({g, n});
    };
  }
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> lines_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    label_ = std::string("lg_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = scratch_.path();
    fallback_ = "/tmp/" + label_ + "/app.log";
    logger_ = std::make_unique<ObservedLogger>(label_, clock_);
  }
  void TearDown() override {
    logger_.reset();
    std::system(("rm -rf '/tmp/" + label_ + "'").c_str());
  }

  // Sends the logger's own messages to self_ instead of the file.
  void quiet() { logger_->register_self_log_sink(&self_); }
  std::string dir() const { return root_ + "/logs"; }
  std::string wanted() const { return dir() + "/" + label_ + "/app.log"; }
  void make_log_dirs() const {
    ::mkdir(dir().c_str(), 0755);
    ::mkdir((dir() + "/" + label_).c_str(), 0755);
  }
  // The line the logger writes for an INFO `message` at the clock's time.
  std::string line_for(const std::string& message) const {
    return "[" + label_ + "] [INFO] [" + format_time_stamp(clock_.wall_now()) + "] " + message;
  }

  // The logger's own reports for the wanted file and the fallback.
  std::string lost_report() const {
    return "WARNING Lost '" + wanted() + "' mid-run - falling back to '" + fallback_ + "'";
  }
  std::string recovered_report() const {
    return "INFO Recovered '" + wanted() + "' - migrated buffered lines from '" + fallback_ + "' here";
  }

  test_support::TempDir scratch_;
  FakeClock clock_;
  StreamCapture cout_{std::cout};
  MessageLog self_{clock_};
  std::string label_;
  std::string root_;
  std::string fallback_;
  std::unique_ptr<ObservedLogger> logger_;
};

TEST_F(LoggerTest, LinesBeforeFirstFileAreReplayedIntoIt) {
  LineRecord record;
  logger_->register_line_sink(record.sink());
  for (int i = 1; i <= 250; ++i) logger_->log(LogLevel::INFO, "early ", i);
  logger_->settle();
  make_log_dirs();
  std::ofstream(wanted()) << "from an earlier run\n";

  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->settle();
  const auto lines = file_lines(wanted());
  ASSERT_EQ(lines.size(), 1u + 200u + 1u);
  EXPECT_EQ(lines[0], "from an earlier run");
  EXPECT_EQ(lines[1], line_for("early 1"));
  EXPECT_EQ(lines[200], line_for("early 200"));
  EXPECT_EQ(lines[201], "[" + label_ + "] [INFO] [" + time_stamp(clock_) +
                            "] Log output redirected here from a previous destination");
  const std::string console = cout_.text();
  EXPECT_NE(console.find(line_for("early 250") + "\n"), std::string::npos);
  EXPECT_NE(console.find("Redirecting log output to '" + wanted() + "'"), std::string::npos);
  auto stats = logger_->stats();
  EXPECT_EQ(stats.path, wanted());
  EXPECT_EQ(stats.line_count, 202u);
  EXPECT_EQ(stats.file_size_bytes, read_file(wanted()).size());
  EXPECT_EQ(stats.generation, 0u);
  // Replayed lines do not reach the line sink a second time: 250 early lines
  // and the redirect notice on the console, then the notice in the file.
  const auto order = record.order();
  ASSERT_EQ(order.size(), 252u);
  EXPECT_EQ(order.back(), std::make_pair(std::uint64_t{0}, std::uint64_t{202}));
  EXPECT_EQ(record.lines().at({0, 202}), lines[201]);

  // A second redirect replays nothing and counts the new file.
  const std::string other = root_ + "/other.log";
  std::ofstream(other) << "x\ny\n";
  ASSERT_TRUE(logger_->redirect_to_file(other));
  logger_->settle();
  const auto other_lines = file_lines(other);
  ASSERT_EQ(other_lines.size(), 3u);
  EXPECT_NE(other_lines[2].find("Log output redirected here"), std::string::npos);
  EXPECT_EQ(logger_->stats().line_count, 3u);
  EXPECT_NE(file_lines(wanted()).back().find("Redirecting log output to '" + other + "'"), std::string::npos);
}

TEST_F(LoggerTest, MissingLogDirFallsBackAndReturnsOnceItExists) {
  quiet();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  EXPECT_EQ(self_.messages(), (std::vector<std::string>{
                                  "INFO Redirecting log output to '" + wanted() + "'",
                                  "WARNING Could not open '" + wanted() + "' - falling back to '" + fallback_ + "'",
                                  "INFO Log output redirected here from a previous destination",
                              }));
  EXPECT_EQ(logger_->stats().path, fallback_);
  const std::string a = line_for("a");
  logger_->log(LogLevel::INFO, "a");  // first check: the return fails silently
  logger_->settle();
  make_log_dirs();
  const std::string b = line_for("b");
  logger_->log(LogLevel::INFO, "b");  // the next check is 30 s away
  logger_->settle();
  EXPECT_FALSE(exists(wanted()));
  EXPECT_EQ(logger_->stats().path, fallback_);

  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  logger_->log(LogLevel::INFO, "c");
  logger_->settle();
  EXPECT_EQ(logger_->stats().path, wanted());
  EXPECT_EQ(self_.messages().back(), recovered_report());
  EXPECT_EQ(read_file(fallback_), "");
  logger_->log(LogLevel::INFO, "d");
  logger_->settle();
  EXPECT_EQ(file_lines(wanted()), (std::vector<std::string>{a, b, line_for("c"), line_for("d")}));
  EXPECT_EQ(logger_->stats().line_count, 4u);
  EXPECT_EQ(logger_->read_lines(0, 2, 2).lines, std::vector<std::string>{b});
}

TEST_F(LoggerTest, UnusableFallbackLeavesPreviousOutput) {
  quiet();
  struct Case {
    const char* name;
    std::function<void(const std::string& fallback_dir)> prepare;
  };
  const std::string outside = root_ + "/outside";
  const Case cases[] = {
      {"fallback directory is a file", [](const std::string& d) { std::ofstream(d) << "x"; }},
      {"fallback directory writable by others",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         ::chmod(d.c_str(), 0777);
       }},
      {"fallback directory owned by another user",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         if (::geteuid() == 0) ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         else ::chmod(d.c_str(), 0775);
       }},
      {"fallback directory is a link", [&](const std::string& d) {
         ::mkdir(outside.c_str(), 0755);
         ASSERT_EQ(::symlink(outside.c_str(), d.c_str()), 0);
       }},
      {"fallback file is a link", [&](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         std::ofstream(outside + ".target") << "keep\n";
         ASSERT_EQ(::symlink((outside + ".target").c_str(), (d + "/app.log").c_str()), 0);
       }},
  };
  const std::string fallback_dir = "/tmp/" + label_;
  for (const auto& c : cases) {
    std::system(("rm -rf '" + fallback_dir + "' '" + outside + "' '" + outside + ".target'").c_str());
    c.prepare(fallback_dir);
    const std::size_t before = self_.messages().size();
    EXPECT_FALSE(logger_->redirect_to_directory(dir())) << c.name;
    const auto messages = self_.messages();
    ASSERT_EQ(messages.size(), before + 3) << c.name;
    EXPECT_EQ(messages.back(),
              "WARNING Could not open fallback '" + fallback_ + "' either - staying on the current output")
        << c.name;
    EXPECT_EQ(logger_->stats().path, "") << c.name;
    EXPECT_FALSE(exists(outside + "/app.log")) << c.name;
  }
  EXPECT_EQ(read_file(outside + ".target"), "keep\n");
  logger_->log(LogLevel::INFO, "still on console");
  logger_->settle();
  EXPECT_NE(cout_.text().find(line_for("still on console") + "\n"), std::string::npos);
}

TEST_F(LoggerTest, RotatesAboveLimitAtByteBoundary) {
  quiet();
  make_log_dirs();
  std::ofstream(wanted() + ".3") << "old\n";
  std::ofstream(wanted() + ".8") << "old\n";
  const std::string first = line_for("first");
  // app.log reaches exactly 1,000,000 bytes with the first line.
  const std::size_t fill = 1000000 - (first.size() + 1);
  {
    std::string text;
    while (text.size() + 100 <= fill) text += std::string(99, 'f') + "\n";
    text += std::string(fill - text.size() - 1, 'f') + "\n";
    std::ofstream(wanted()) << text;
  }
  LineRecord record;
  logger_->register_line_sink(record.sink());
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  EXPECT_EQ(logger_->stats().generation, 9u);
  const std::uint64_t filled_lines = Logger::count_lines(wanted());

  logger_->log(LogLevel::INFO, "first");
  logger_->settle();
  std::error_code ec;
  EXPECT_EQ(fs_tools::file_size(wanted(), ec), 1000000u);
  EXPECT_FALSE(exists(wanted() + ".9"));

  logger_->log(LogLevel::INFO, "second");
  logger_->settle();
  EXPECT_EQ(fs_tools::file_size(wanted() + ".9", ec), 1000000u + line_for("second").size() + 1);
  EXPECT_EQ(read_file(wanted()), "");
  auto stats = logger_->stats();
  EXPECT_EQ(stats.generation, 10u);
  EXPECT_EQ(stats.line_count, 0u);

  logger_->log(LogLevel::INFO, "third");
  logger_->settle();
  const auto order = record.order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], std::make_pair(std::uint64_t{9}, filled_lines + 1));
  EXPECT_EQ(order[1], std::make_pair(std::uint64_t{9}, filled_lines + 2));
  EXPECT_EQ(order[2], std::make_pair(std::uint64_t{10}, std::uint64_t{1}));
  EXPECT_EQ(logger_->read_lines(9, filled_lines + 2, 0).lines, std::vector<std::string>{line_for("second")});
  EXPECT_EQ(logger_->read_lines(10, 0, 0).lines, std::vector<std::string>{line_for("third")});
  EXPECT_TRUE(exists(wanted() + ".3"));  // three backups: nothing pruned
}

TEST_F(LoggerTest, RotationKeepsFiveLargestGenerations) {
  quiet();
  make_log_dirs();
  for (int g : {3, 7, 9, 10, 11}) std::ofstream(wanted() + "." + std::to_string(g)) << g << "\n";
  std::ofstream(wanted() + ".old") << "kept\n";
  std::ofstream(wanted()) << std::string(1000000, 'z');
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  EXPECT_EQ(logger_->stats().generation, 12u);
  logger_->log(LogLevel::INFO, "over the limit");
  logger_->settle();
  std::vector<std::uint64_t> left = Logger::existing_backup_generations(wanted());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::uint64_t>{7, 9, 10, 11, 12}));
  EXPECT_TRUE(exists(wanted() + ".old"));
  EXPECT_EQ(logger_->stats().generation, 13u);
  EXPECT_FALSE(logger_->read_lines(3, 0, 0).available);
  EXPECT_EQ(logger_->read_lines(11, 0, 0).lines, std::vector<std::string>{"11"});
}

TEST_F(LoggerTest, BackupGenerationsFromNames) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::uint64_t> want;
    std::uint64_t next;
  };
  const Case cases[] = {
      {"none", {}, {}, 0},
      {"3 and 8", {"app.log.3", "app.log.8"}, {3, 8}, 9},
      {"not generations", {"app.log.old", "app.log.1a", "app.log.", "other.log.4", "app.log.-1"}, {}, 0},
      {"beyond 64 bits", {"app.log.99999999999999999999999", "app.log.2"}, {2}, 3},
      {"leading zeros", {"app.log.007"}, {7}, 8},
  };
  for (const auto& c : cases) {
    const std::string d = root_ + "/" + c.name;
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (const auto& f : c.files) std::ofstream(d + "/" + f) << "x\n";
    auto found = Logger::existing_backup_generations(d + "/app.log");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.want) << c.name;
    EXPECT_EQ(Logger::next_generation_from_existing_backups(d + "/app.log"), c.next) << c.name;
  }
  EXPECT_EQ(Logger::backup_path_for_generation("/x/app.log", 12), "/x/app.log.12");
}

TEST_F(LoggerTest, FailedRenameIsReportedOnceAndRetriedEveryInterval) {
  quiet();
  make_log_dirs();
  std::ofstream(wanted()) << std::string(1000000, 'z') << "\n";
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  ASSERT_EQ(logger_->stats().generation, 0u);
  ASSERT_EQ(::mkdir((wanted() + ".0").c_str(), 0755), 0);  // a non-empty directory in the backup's place
  std::ofstream(wanted() + ".0/occupied") << "x";
  const std::string report = "WARNING Could not rotate '" + wanted() + "' to '" + wanted() + ".0' - retrying every 30 s";
  for (int i = 0; i < 20; ++i) logger_->log(LogLevel::INFO, "line ", i);
  logger_->settle();
  auto messages = self_.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), report), 1);
  auto stats = logger_->stats();
  EXPECT_EQ(stats.generation, 0u);
  EXPECT_EQ(stats.line_count, 21u);
  EXPECT_EQ(file_lines(wanted()).size(), 21u);

  // Still blocked 30 s later: tried once more, not reported again.
  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  logger_->log(LogLevel::INFO, "retry");
  logger_->settle();
  messages = self_.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), report), 1);
  EXPECT_EQ(logger_->stats().generation, 0u);

  std::system(("rm -rf '" + wanted() + ".0'").c_str());
  logger_->log(LogLevel::INFO, "not yet");
  logger_->settle();
  EXPECT_FALSE(exists(wanted() + ".0"));
  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  logger_->log(LogLevel::INFO, "now");
  logger_->settle();
  stats = logger_->stats();
  EXPECT_EQ(stats.generation, 1u);
  EXPECT_EQ(stats.line_count, 0u);
  EXPECT_EQ(file_lines(wanted() + ".0").back(), line_for("now"));
}

// The file's size is kept in memory; what others do to the file is seen when
// the logger's count says the limit is passed and at each check interval.
TEST_F(LoggerTest, RotationFollowsTheFileWhenOthersCutOrGrowIt) {
  quiet();
  make_log_dirs();
  const std::size_t line_bytes = line_for("l1").size() + 1;  // every "lN" line below
  const std::size_t prefill = 1000000 - 2 * line_bytes;      // two lines reach the limit exactly
  std::ofstream(wanted()) << std::string(prefill - 1, 'f') << "\n";
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->log(LogLevel::INFO, "l1");
  logger_->settle();

  // Cut short by someone else: the next lines would pass the limit by the
  // logger's own count, but the file is small and stays.
  ASSERT_EQ(::truncate(wanted().c_str(), 0), 0);
  logger_->log(LogLevel::INFO, "l2");
  logger_->log(LogLevel::INFO, "l3");
  logger_->settle();
  EXPECT_FALSE(exists(wanted() + ".0"));
  EXPECT_EQ(file_lines(wanted()), (std::vector<std::string>{line_for("l2"), line_for("l3")}));

  // Grown by someone else to the limit: the next check finds it there, and
  // the line after it is rotated with the file.
  {
    std::ofstream grow(wanted(), std::ios::app);
    grow << std::string(1000000 - 2 * line_bytes - 1, 'g') << "\n";
  }
  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  logger_->log(LogLevel::INFO, "l4");
  logger_->settle();
  std::error_code ec;
  EXPECT_EQ(fs_tools::file_size(wanted() + ".0", ec), 1000000u + line_bytes);
  EXPECT_EQ(file_lines(wanted() + ".0").back(), line_for("l4"));
  EXPECT_EQ(read_file(wanted()), "");
  EXPECT_EQ(logger_->stats().generation, 1u);

  // From the new file's start the logger's own count rotates it as soon as
  // a line takes it past the limit.
  const std::string filler(200, 'x');
  const std::size_t filler_bytes = line_for(filler).size() + 1;
  const std::size_t lines_to_limit = 1000000 / filler_bytes;
  for (std::size_t i = 0; i <= lines_to_limit; ++i) logger_->log(LogLevel::INFO, filler);
  logger_->settle();
  EXPECT_EQ(fs_tools::file_size(wanted() + ".1", ec), (lines_to_limit + 1) * filler_bytes);
  EXPECT_EQ(read_file(wanted()), "");
  EXPECT_EQ(logger_->stats().generation, 2u);
}

// A log file moved away or deleted by someone else is not written on out of
// sight: the next check opens the file at the path again, and the numbers
// count that file's lines.
TEST_F(LoggerTest, FileReplacedOrRemovedIsReopenedAtTheNextCheck) {
  struct Case {
    const char* name;
    bool replaced;  // moved away and a new file put in its place; else deleted
  };
  const Case cases[] = {{"replaced", true}, {"removed", false}};
  quiet();
  make_log_dirs();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  const std::string report = "WARNING Reopened '" + wanted() + "' - the file there was not the one written to";
  for (const Case& c : cases) {
    logger_->log(LogLevel::INFO, "before ", c.name);
    logger_->settle();
    if (c.replaced) {
      ASSERT_EQ(::rename(wanted().c_str(), (wanted() + ".moved").c_str()), 0) << c.name;
      std::ofstream(wanted()) << "other\n";
    } else {
      ASSERT_EQ(::unlink(wanted().c_str()), 0) << c.name;
    }
    clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
    logger_->log(LogLevel::INFO, "at the check ", c.name);  // still in the file it was written to
    logger_->log(LogLevel::INFO, "after ", c.name);
    logger_->settle();
    std::vector<std::string> want;
    if (c.replaced) want.push_back("other");
    want.push_back(line_for(std::string("after ") + c.name));
    EXPECT_EQ(file_lines(wanted()), want) << c.name;
    EXPECT_EQ(logger_->stats().line_count, want.size()) << c.name;
    EXPECT_EQ(logger_->read_lines(logger_->stats().generation, 0, 0).lines, want) << c.name;
    if (c.replaced) {
      EXPECT_EQ(file_lines(wanted() + ".moved").back(), line_for("at the check replaced"));
    }
    const auto messages = self_.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), report), c.replaced ? 1 : 2) << c.name;
  }
}

TEST_F(LoggerTest, LostFileFallsBackAndReturnsWithoutLosingLines) {
  quiet();
  make_log_dirs();
  ASSERT_EQ(::symlink("/dev/full", wanted().c_str()), 0);  // opens, but every write fails
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  EXPECT_EQ(logger_->stats().path, wanted());

  logger_->log(LogLevel::INFO, "x");
  logger_->settle();
  EXPECT_NE(cout_.text().find(line_for("x") + "\n"), std::string::npos);
  EXPECT_EQ(self_.messages().back(), lost_report());
  EXPECT_EQ(logger_->stats().path, fallback_);
  const std::string y = line_for("y");
  logger_->log(LogLevel::INFO, "y");
  logger_->settle();
  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  const std::string z = line_for("z");
  logger_->log(LogLevel::INFO, "z");  // the return fails: the copy cannot be written
  logger_->settle();
  EXPECT_EQ(logger_->stats().path, fallback_);
  EXPECT_EQ(file_lines(fallback_), (std::vector<std::string>{y, z}));

  ASSERT_EQ(::unlink(wanted().c_str()), 0);
  std::ofstream(wanted()) << "before\n";
  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  logger_->log(LogLevel::INFO, "w");
  logger_->settle();
  EXPECT_EQ(logger_->stats().path, wanted());
  EXPECT_EQ(self_.messages().back(), recovered_report());
  EXPECT_EQ(file_lines(wanted()), (std::vector<std::string>{"before", y, z, line_for("w")}));
  EXPECT_EQ(read_file(fallback_), "");
  EXPECT_EQ(logger_->stats().line_count, 4u);
}

TEST_F(LoggerTest, LostFileWithUnusableFallbackStaysOnConsole) {
  quiet();
  make_log_dirs();
  ASSERT_EQ(::symlink("/dev/full", wanted().c_str()), 0);
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  std::ofstream("/tmp/" + label_) << "in the way";
  logger_->log(LogLevel::INFO, "x");
  logger_->settle();
  auto messages = self_.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], lost_report());
  EXPECT_EQ(messages.back(), "WARNING Could not open fallback '" + fallback_ + "' either - staying on console");
  EXPECT_EQ(logger_->stats().path, wanted());
  logger_->log(LogLevel::INFO, "still shown");
  logger_->settle();
  EXPECT_NE(cout_.text().find(line_for("still shown") + "\n"), std::string::npos);
}

// The base writer's note for a line it drops because the stream is failed.
bool dropped_a_line(const std::string& stderr_text) { return stderr_text.find("ошибочном") != std::string::npos; }

// Standard output closed before the first file: the lines are still held for
// that file, and none is dropped.
TEST_F(LoggerTest, ClosedStandardOutputBeforeTheFirstFileLosesNoLine) {
  quiet();
  StreamCapture err(std::cerr);
  {
    log_test::BrokenStream closed(std::cout);
    logger_->log(LogLevel::INFO, "one");
    logger_->log(LogLevel::INFO, "two");
    logger_->settle();
  }
  make_log_dirs();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->log(LogLevel::INFO, "three");
  logger_->settle();
  EXPECT_EQ(file_lines(wanted()), (std::vector<std::string>{line_for("one"), line_for("two"), line_for("three")}));
  EXPECT_FALSE(dropped_a_line(err.text())) << err.text();
}

// Standard output closed and the wanted file failing from the redirect on:
// the held lines have nowhere to go, but the lines after them move on to the
// fallback at once instead of being dropped for good.
TEST_F(LoggerTest, ClosedStandardOutputAndFailingFileMoveOnToTheFallback) {
  quiet();
  make_log_dirs();
  ASSERT_EQ(::symlink("/dev/full", wanted().c_str()), 0);
  StreamCapture err(std::cerr);
  log_test::BrokenStream closed(std::cout);
  logger_->log(LogLevel::INFO, "held");
  logger_->settle();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->log(LogLevel::INFO, "three");
  logger_->log(LogLevel::INFO, "four");
  logger_->settle();
  EXPECT_EQ(logger_->stats().path, fallback_);
  EXPECT_EQ(file_lines(fallback_), (std::vector<std::string>{line_for("three"), line_for("four")}));
  EXPECT_EQ(self_.messages().back(), lost_report());
  EXPECT_FALSE(dropped_a_line(err.text())) << err.text();
}

TEST_F(LoggerTest, ConsoleEchoAndTraceLinesAndMessagesWithLineFeeds) {
  quiet();
  LineRecord record;
  logger_->register_line_sink(record.sink());
  logger_->set_level(LogLevel::TRACE);
  logger_->set_verbose_console_echo(true);
  logger_->log(LogLevel::INFO, "on console");
  logger_->settle();
  make_log_dirs();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->log(LogLevel::INFO, "a");
  logger_->log(LogLevel::TRACE, "b");
  logger_->log(LogLevel::INFO, "c\nd");
  logger_->log(LogLevel::INFO, "e");
  logger_->settle();
  const std::string console = cout_.text();
  EXPECT_EQ(console, line_for("on console") + "\n" + line_for("a") + "\n" +
                         "[" + label_ + "] [TRACE] [" + time_stamp(clock_) + "] b\n" + line_for("c d") + "\n" +
                         line_for("e") + "\n");
  const auto lines = record.lines();
  EXPECT_EQ(lines.at({0, 2}), line_for("a"));
  EXPECT_EQ(lines.count({0, 3}), 0u);  // TRACE: counted, not passed on
  EXPECT_EQ(lines.at({0, 4}), line_for("c d"));
  EXPECT_EQ(lines.at({0, 5}), line_for("e"));
  EXPECT_EQ(logger_->stats().line_count, 5u);
  EXPECT_EQ(Logger::count_lines(wanted()), 5u);  // one call, one line of the file
}

// Lines queued before the echo is switched on keep the setting they were
// logged under, however late the writer gets to them.
TEST_F(LoggerTest, TheEchoSettingAppliesToLinesLoggedAfterIt) {
  quiet();
  make_log_dirs();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->settle();
  std::mutex mutex;
  std::condition_variable changed;
  bool writer_held = false;
  bool release = false;
  logger_->register_line_sink([&](std::uint64_t, const std::string& line, std::uint64_t) {
    if (line != line_for("held")) return;
    std::unique_lock<std::mutex> lock(mutex);
    writer_held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  const std::size_t before = cout_.text().size();
  logger_->log(LogLevel::INFO, "held");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return writer_held; }));
  }
  logger_->log(LogLevel::INFO, "queued");
  std::thread switcher([&] { logger_->set_verbose_console_echo(true); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  switcher.join();
  logger_->log(LogLevel::INFO, "after");
  logger_->settle();
  EXPECT_EQ(cout_.text().substr(before), line_for("after") + "\n");
}

TEST_F(LoggerTest, EveryCallReachesRingAndErrorsReachIncidentSink) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> incidents;
  logger_->set_incident_trigger_sink([&](LogLevel level, const std::string& message) {
    EXPECT_EQ(level, LogLevel::ERROR);
    std::lock_guard<std::mutex> lock(mutex);
    incidents.emplace_back(message, std::this_thread::get_id());
  });
  make_log_dirs();
  quiet();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->set_level(static_cast<LogLevel>(4));
  clock_.set(1709642096LL * 1000000 + 123456);
  logger_->log(LogLevel::ERROR, "boom ", 7);
  logger_->log(LogLevel::TRACE, "quiet");
  logger_->settle();
  EXPECT_EQ(read_file(wanted()), "");
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0].first, "boom 7");
    EXPECT_EQ(incidents[0].second, std::this_thread::get_id());
  }
  const auto [entries, count] = logger_->log_trace_snapshot();
  ASSERT_GE(count, 2u);
  EXPECT_EQ(count, logger_->log_trace_raw_write_index());
  EXPECT_STREQ(entries[(count - 2) % 500].text, "boom 7");
  EXPECT_EQ(entries[(count - 2) % 500].level, LogLevel::ERROR);
  EXPECT_EQ(entries[(count - 2) % 500].ts_us, 1709642096ULL * 1000000 + 123456);
  velmarch::LogTraceEntry live;
  ASSERT_TRUE(logger_->log_trace_raw_entries()[(count - 1) % 500].load(&live));
  EXPECT_STREQ(live.text, "quiet");
  EXPECT_EQ(live.level, LogLevel::TRACE);
}

TEST_F(LoggerTest, StatsAndReadsWithoutFile) {
  logger_->log(LogLevel::INFO, "console only");
  const auto stats = logger_->stats();
  EXPECT_EQ(stats.path, "");
  EXPECT_EQ(stats.line_count, 0u);
  EXPECT_EQ(stats.file_size_bytes, 0u);
  EXPECT_EQ(stats.generation, 0u);
  for (std::uint64_t g : {0, 1}) {
    const LogRange r = logger_->read_lines(g, 0, 0);
    EXPECT_TRUE(r.available);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.total_lines, 0u);
  }
  EXPECT_TRUE(logger_->read_lines_from_path("", 0, 0).lines.empty());
}

TEST_F(LoggerTest, ReadsBackupGenerationsBesideCurrentFile) {
  quiet();
  make_log_dirs();
  for (int g = 4; g <= 8; ++g) std::ofstream(wanted() + "." + std::to_string(g)) << "gen " << g << "\nmore\n";
  std::ofstream(wanted()) << "current\n";
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  struct Case {
    std::uint64_t generation;
    bool available;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {9, true, {"current"}}, {6, true, {"gen 6", "more"}}, {3, false, {}}, {12, false, {}},
  };
  for (const auto& c : cases) {
    const LogRange r = logger_->read_lines(c.generation, 0, 0);
    EXPECT_EQ(r.available, c.available) << c.generation;
    EXPECT_EQ(r.lines, c.lines) << c.generation;
  }
  ::unlink((wanted() + ".5").c_str());
  ASSERT_EQ(::symlink((wanted() + ".6").c_str(), (wanted() + ".5").c_str()), 0);
  EXPECT_FALSE(logger_->read_lines(5, 0, 0).available);  // a link is no backup
}

TEST_F(LoggerTest, GenerationsRotatedOnFallbackAreNotFoundAfterReturn) {
  quiet();
  ::mkdir(("/tmp/" + label_).c_str(), 0755);
  std::ofstream(fallback_) << std::string(1000000, 'z') << "\n";
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  EXPECT_EQ(logger_->stats().path, fallback_);
  logger_->log(LogLevel::INFO, "rotates the fallback");
  logger_->settle();
  EXPECT_TRUE(exists(fallback_ + ".0"));
  EXPECT_TRUE(logger_->read_lines(0, 0, 0).available);
  make_log_dirs();
  clock_.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
  logger_->log(LogLevel::INFO, "back");
  logger_->settle();
  EXPECT_EQ(logger_->stats().path, wanted());
  EXPECT_EQ(logger_->stats().generation, 1u);
  EXPECT_FALSE(logger_->read_lines(0, 0, 0).available);
  EXPECT_EQ(logger_->read_lines(1, 0, 0).lines, std::vector<std::string>{line_for("back")});
}

TEST_F(LoggerTest, LogFileDescriptorsAreCloseOnExec) {
  quiet();
  make_log_dirs();
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  logger_->log(LogLevel::INFO, "x");
  logger_->settle();
  const std::vector<int> fds = log_test::descriptors_of(wanted());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
}

// Lines read back by (generation, number) while the log is written and
// rotated must be exactly the lines the line sink saw under those numbers,
// and at the end every generation reads like a plain scan of its file.
TEST_F(LoggerTest, ReadingBackAcrossRotationsMatchesFiles) {
  quiet();
  make_log_dirs();
  LineRecord record;
  logger_->register_line_sink(record.sink());
  ASSERT_TRUE(logger_->redirect_to_directory(dir()));
  const std::string padding(900, 'p');
  constexpr int K_LINES = 2600;  // about 2.4 MB: two rotations
  std::atomic<bool> writing{true};
  std::atomic<int> mismatches{0};
  std::atomic<int> compared{0};
  std::thread reader([&] {
    while (writing.load()) {
      const auto stats = logger_->stats();
      const std::uint64_t from = stats.line_count > 20 ? stats.line_count - 20 : 1;
      const LogRange r = logger_->read_lines(stats.generation, from, from + 39);
      const auto seen = record.lines();
      for (std::size_t i = 0; i < r.lines.size(); ++i) {
        const auto it = seen.find({stats.generation, r.from_line + i});
        if (it == seen.end()) continue;
        compared.fetch_add(1);
        if (it->second != r.lines[i]) mismatches.fetch_add(1);
      }
    }
  });
  bool compared_half_way = false;
  for (int i = 0; i < K_LINES; ++i) {
    // Half-way the reader is waited for, so that on every run its reads
    // overlap the writes and the rotation still to come.
    if (i == K_LINES / 2) compared_half_way = test_support::eventually([&] { return compared.load() > 0; });
    logger_->log(LogLevel::INFO, "seq ", i, " ", padding);
  }
  logger_->settle();
  writing.store(false);
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(compared_half_way) << "the reader compared no line while the log was written";

  const auto stats = logger_->stats();
  ASSERT_EQ(stats.generation, 2u);
  const auto seen = record.lines();
  std::size_t total = 0;
  for (std::uint64_t g = 0; g <= stats.generation; ++g) {
    const std::string file = g == stats.generation ? wanted() : Logger::backup_path_for_generation(wanted(), g);
    const auto expected = file_lines(file);
    const LogRange all = logger_->read_lines(g, 0, 0);
    EXPECT_EQ(all.lines, expected) << g;
    EXPECT_EQ(all.total_lines, expected.size()) << g;
    for (std::uint64_t n = 1; n <= expected.size(); n += 97) {
      EXPECT_EQ(logger_->read_lines(g, n, n + 2).lines,
                std::vector<std::string>(expected.begin() + static_cast<long>(n - 1),
                                         expected.begin() + static_cast<long>(std::min<std::uint64_t>(n + 2, expected.size()))))
          << g << ":" << n;
      EXPECT_EQ(seen.at({g, n}), expected[n - 1]) << g << ":" << n;
    }
    total += expected.size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(K_LINES));
}

// Redirects while other threads keep logging: every line lands in exactly
// one file, and its number as the line sink saw it is its position there.
TEST_F(LoggerTest, RedirectWhileLoggingKeepsNumbersExact) {
  quiet();
  std::mutex mutex;
  std::map<std::string, std::uint64_t> number_of;
  logger_->register_line_sink([&](std::uint64_t n, const std::string& line, std::uint64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    number_of[line] = n;
  });
  const std::vector<std::string> files = {root_ + "/a.log", root_ + "/b.log", root_ + "/c.log"};
  ASSERT_TRUE(logger_->redirect_to_file(files[0]));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Held to the writer's pace, and below the rotation limit in all.
      for (int i = 0; !stop.load() && i < 4000; ++i) {
        logger_->log(LogLevel::INFO, "t", t, " i", i);
        if (i % 16 == 0) logger_->flush();
      }
    });
  }
  for (std::size_t f = 1; f < files.size(); ++f) {
    ASSERT_TRUE(test_support::eventually([&] { return Logger::count_lines(files[f - 1]) >= 300; }));
    ASSERT_TRUE(logger_->redirect_to_file(files[f]));
  }
  ASSERT_TRUE(test_support::eventually([&] { return Logger::count_lines(files.back()) >= 300; }));
  stop.store(true);
  for (auto& th : threads) th.join();
  logger_->settle();

  std::lock_guard<std::mutex> lock(mutex);
  std::size_t total = 0;
  for (const auto& file : files) {
    const auto lines = file_lines(file);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto it = number_of.find(lines[k]);
      ASSERT_NE(it, number_of.end()) << file << ":" << k + 1;
      EXPECT_EQ(it->second, k + 1) << file << ": " << lines[k];
    }
    total += lines.size();
  }
  EXPECT_EQ(total, number_of.size());
  EXPECT_EQ(logger_->stats().line_count, file_lines(files.back()).size());
}

// The messages of log lines, without label, level and time stamp.
std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
      at = line.find("] ", at);
      if (at != std::string::npos) at += 2;
    }
    messages.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return messages;
}

// The first line of LoggerLostOutput: one that fills a page of the file
// exactly, so that on the full tmpfs the next line needs a page of its own.
std::string page_filling_message(const std::string& label, FakeClock& clock) {
  const std::size_t prefix = ("[" + label + "] [INFO] [" + time_stamp(clock) + "] ").size();
  return "first" + std::string(4096 - 1 - prefix - 5, '.');
}

// In a child process whose standard output is a pipe without reader
// (SIGPIPE ignored, so writes fail with EPIPE) and whose standard error goes
// to `err_path`: logs the first line to the file in `dir`, fills the file's
// disk, logs a, b and c, makes room again and, one check interval later,
// logs d. Returns the child's exit status.
int run_with_broken_stdout(const std::string& label, const std::string& dir, test_support::FullDisk& disk,
                           const std::string& err_path) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(10);
    ::close(fds[0]);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::dup2(fds[1], 1) < 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(11);
    FakeClock clock;
    MessageLog self(clock);
    {
      ObservedLogger logger(label, clock);
      logger.register_self_log_sink(&self);
      if (!logger.redirect_to_directory(dir)) ::_exit(12);
      logger.log(LogLevel::INFO, page_filling_message(label, clock));
      logger.settle();
      if (!disk.fill()) ::_exit(13);
      for (const char* m : {"a", "b", "c"}) {
        logger.log(LogLevel::INFO, m);
        logger.settle();
      }
      disk.make_room();
      clock.advance(Logger::K_RECOVERY_CHECK_INTERVAL);
      logger.log(LogLevel::INFO, "d");
      logger.settle();
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The log file's disk full while standard output is a broken pipe: the lines
// go on to the fallback and come back to the file once it has room; without
// a usable fallback only the lines logged while nothing could take them are
// lost, and the lines after flow into the file again.
TEST(LoggerLostOutput, FullDiskAndBrokenStandardOutput) {
  struct Case {
    const char* what;
    bool fallback_usable;
    std::vector<std::string> wanted_lines;
  };
  FakeClock clock;
  const std::string first = page_filling_message("lg_lost_fb", clock);
  const std::string first_blocked = page_filling_message("lg_lost_nofb", clock);
  const Case cases[] = {
      {"fallback usable", true, {first, "a", "b", "c", "d"}},
      {"fallback blocked", false, {first_blocked, "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string label = std::string("lg_lost_") + (c.fallback_usable ? "fb" : "nofb");
    const std::string fallback_dir = "/tmp/" + label;
    std::system(("rm -rf '" + fallback_dir + "'").c_str());
    if (!c.fallback_usable) std::ofstream(fallback_dir) << "in the way";
    test_support::TempDir root;
    const std::string dir = root.path("logs");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/" + label).c_str(), 0755), 0);
    test_support::FullDisk disk(dir + "/" + label);
    if (!disk.available()) GTEST_SKIP() << "needs the test launcher's private mount namespace";
    disk.make_room();

    const std::string err_path = root.path("stderr");
    ASSERT_EQ(run_with_broken_stdout(label, dir, disk, err_path), 0);
    EXPECT_EQ(messages_of(file_lines(dir + "/" + label + "/app.log")), c.wanted_lines);
    if (c.fallback_usable) {
      EXPECT_EQ(read_file(fallback_dir + "/app.log"), "");
    }
    EXPECT_FALSE(dropped_a_line(read_file(err_path))) << read_file(err_path);
    std::system(("rm -rf '" + fallback_dir + "'").c_str());
  }
}

}  // namespace
