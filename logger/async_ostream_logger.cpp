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
  const std::size_t message_at = line.size();
  line.append(message);
  for (std::size_t i = message_at; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) line[i] = ' ';
  }
  bool writer_waits;
  {
    platform::MutexLock lock(queue_mutex_);
    queue_.emplace_back(level, std::move(line));
    ++lines_queued_;
    writer_waits = writer_waiting_;
  }
  // A busy writer finds the line when it comes back for the next one.
  if (writer_waits) wake_.notify_all();
}

void AsyncOstreamLogger::on_line_written(LogLevel, const std::string&) {}

void AsyncOstreamLogger::flush() {
  platform::MutexLock lock(queue_mutex_);
  const std::uint64_t target = lines_queued_;
  const auto mine = flush_targets_.insert(target);
  if (target < next_flush_target_.load()) next_flush_target_.store(target);
  wake_.wait(lock, [this, target]() REQUIRES(queue_mutex_) { return writer_exited_ || lines_done_.load() >= target; });
  flush_targets_.erase(mine);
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
  // The writer takes every queued line at once, so that the callers meet it
  // at the queue once a batch, for no longer than a swap, rather than twice
  // a line; each line is still written, flushed and handed to
  // on_line_written on its own.
  Queue batch;
  for (;;) {
    {
      platform::MutexLock lock(queue_mutex_);
      if (write_in_progress_) {
        write_in_progress_ = false;
        hook_in_progress_ = false;
        if (idle_waiters_ > 0) wake_.notify_all();
      }
      const auto ready = [this]() REQUIRES(queue_mutex_) {
        return idle_waiters_ == 0 && (!running_.load() || !queue_.empty());
      };
      if (!ready()) {
        writer_waiting_ = true;
        wake_.wait(lock, ready);
        writer_waiting_ = false;
      }
      if (queue_.empty()) {
        writer_exited_ = true;
        lock.unlock();
        wake_.notify_all();
        return;
      }
      queue_.swap(batch);
      write_in_progress_ = true;
      hook_in_progress_ = true;
    }

    for (auto& [level, line] : batch) {
      bool written = false;
      if (out_.rdbuf() == nullptr) {
        std::cerr << "Логгер " << label() << " больше недоступен (null rdbuf).\n";
      } else if (out_.fail()) {
        std::cerr << "Логгер " << label() << " в ошибочном состоянии.\n";
      } else {
        line.push_back('\n');
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        out_.flush();
        line.pop_back();
        written = true;
      }
      // A line counts as done for flush() before its hook runs. A flush()
      // caller lowers next_flush_target_ under the lock before it tests the
      // count, so either it sees this line done or this thread sees its
      // target reached; callers whose lines are not all done sleep on.
      const std::uint64_t done = lines_done_.fetch_add(1) + 1;
      if (done >= next_flush_target_.load()) {
        {
          platform::MutexLock lock(queue_mutex_);
          const auto later = flush_targets_.upper_bound(done);
          next_flush_target_.store(later == flush_targets_.end() ? K_NO_FLUSH_TARGET : *later);
        }
        wake_.notify_all();
      }
      if (written) on_line_written(level, line);
    }
    batch.clear();
  }
}
