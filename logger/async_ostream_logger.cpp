#include "logger/async_ostream_logger.h"

#include <iostream>

#include "platform/mutex.h"

AsyncOstreamLogger::~AsyncOstreamLogger() { stop_async(); }

std::ostream& AsyncOstreamLogger::get_stream() { return out_; }

void AsyncOstreamLogger::start_writer() { writer_ = std::thread(&AsyncOstreamLogger::log_loop, this); }

void AsyncOstreamLogger::log_impl(LogLevel level, std::string time_stamp, std::string message) {
  const char* level_name = log_level_name(level);
  std::string line;
  line.reserve(label().size() + std::char_traits<char>::length(level_name) + time_stamp.size() + message.size() + 10);
  line.append("[").append(label()).append("] [").append(level_name).append("] [");
  line.append(time_stamp).append("] ");
  // One call, one line: the line numbers that readers and session records
  // use count calls, so a line feed or any other control byte of the message
  // is written as a blank.
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    line.push_back(byte < 0x20 || byte == 0x7F ? ' ' : c);
  }
  {
    platform::MutexLock lock(queue_mutex_);
    queue_.emplace(level, std::move(line));
    ++lines_queued_;
  }
  wake_.notify_all();
}

void AsyncOstreamLogger::on_line_written(LogLevel, const std::string&) {}

void AsyncOstreamLogger::flush() {
  platform::MutexLock lock(queue_mutex_);
  const std::uint64_t target = lines_queued_;
  wake_.wait(lock, [this, target]() REQUIRES(queue_mutex_) { return writer_exited_ || lines_done_ >= target; });
}

void AsyncOstreamLogger::wait_until_idle(platform::MutexLock& lock) {
  ++idle_waiters_;
  wake_.wait(lock, [this]() REQUIRES(queue_mutex_) { return !write_in_progress_ && !hook_in_progress_; });
  --idle_waiters_;
  // The writer, held back while we waited, goes on once the lock is released.
  wake_.notify_all();
}

void AsyncOstreamLogger::stop_async() {
  {
    platform::MutexLock lock(queue_mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void AsyncOstreamLogger::log_loop() {
  for (;;) {
    LogLevel level;
    std::string line;
    {
      platform::MutexLock lock(queue_mutex_);
      wake_.wait(lock, [this]() REQUIRES(queue_mutex_) { return idle_waiters_ == 0 && (!running_.load() || !queue_.empty()); });
      if (queue_.empty()) {
        writer_exited_ = true;
        lock.unlock();
        wake_.notify_all();
        return;
      }
      level = queue_.front().first;
      line = std::move(queue_.front().second);
      queue_.pop();
      write_in_progress_ = true;
      hook_in_progress_ = true;
    }

    bool written = false;
    if (out_.rdbuf() == nullptr) {
      std::cerr << "Логгер " << label() << " больше недоступен (null rdbuf).\n";
    } else if (out_.fail()) {
      std::cerr << "Логгер " << label() << " в ошибочном состоянии.\n";
    } else {
      out_.write(line.data(), static_cast<std::streamsize>(line.size()));
      out_.put('\n');
      out_.flush();
      written = true;
    }

    {
      platform::MutexLock lock(queue_mutex_);
      write_in_progress_ = false;
      hook_in_progress_ = written;
      ++lines_done_;
    }
    wake_.notify_all();
    if (!written) continue;
    on_line_written(level, line);
    bool notify;
    {
      platform::MutexLock lock(queue_mutex_);
      hook_in_progress_ = false;
      notify = idle_waiters_ > 0;
    }
    if (notify) wake_.notify_all();
  }
}
