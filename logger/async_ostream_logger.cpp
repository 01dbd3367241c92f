#include "logger/async_ostream_logger.h"

#include <cstdint>
#include <cstring>
#include <iostream>

#include "platform/mutex.h"

namespace {

// Replaces every byte below 0x20 and every 0x7F of `text` by a blank. Eight
// bytes are tested at a time; a word holds such a byte when one of its bytes
// is below 0x20 (a borrow reaches its top bit, which the byte itself has
// clear) or equals 0x7F (the same test for 0 on the word xor 0x7F7F...).
void blank_control_bytes(std::string& text) {
  constexpr std::uint64_t K_ONES = 0x0101010101010101;
  constexpr std::uint64_t K_TOPS = K_ONES * 0x80;
  const auto is_control = [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; };
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof(word));
    const std::uint64_t del = word ^ (K_ONES * 0x7F);
    if ((((word - K_ONES * 0x20) & ~word) | ((del - K_ONES) & ~del)) & K_TOPS) {
      for (std::size_t j = i; j < i + sizeof(word); ++j) {
        if (is_control(static_cast<unsigned char>(text[j]))) text[j] = ' ';
      }
    }
  }
  for (; i < text.size(); ++i) {
    if (is_control(static_cast<unsigned char>(text[i]))) text[i] = ' ';
  }
}

// Buffers that keep their room between lines give back the room a rare long
// line took.
void release_room_of_long_line(std::string& buffer) {
  if (buffer.capacity() > LogLineQueue::K_BLOCK_BYTES) std::string().swap(buffer);
}

}  // namespace

AsyncOstreamLogger::~AsyncOstreamLogger() { stop_async(); }

std::ostream& AsyncOstreamLogger::get_stream() { return out_; }

void AsyncOstreamLogger::start_writer() { writer_ = std::thread(&AsyncOstreamLogger::log_loop, this); }

void AsyncOstreamLogger::log_impl(LogLevel level, std::string time_stamp, std::string message) {
  // One call, one line: the line numbers that readers and session records
  // use count calls, so a line feed or any other control byte of the message
  // is written as a blank.
  blank_control_bytes(message);
  // Each thread formats into its own buffer, which keeps its room; the
  // queue copies the line under the lock.
  thread_local std::string line;
  line.clear();
  line.append("[").append(label()).append("] [").append(log_level_name(level)).append("] [");
  line.append(time_stamp).append("] ").append(message);
  bool writer_waits;
  {
    platform::MutexLock lock(queue_mutex_);
    // Memory for more lines is made without the lock, so that the other
    // callers and the writer do not wait for it.
    while (!queue_.has_room(line.size())) {
      const std::size_t bytes = queue_.block_bytes_for(line.size());
      lock.unlock();
      LogLineQueue::Block block = LogLineQueue::make_block(bytes);
      lock.lock();
      queue_.add_block(std::move(block));
    }
    queue_.push(level, line);
    ++lines_queued_;
    writer_waits = writer_waiting_;
  }
  // A busy writer finds the line when it comes back for the next one.
  if (writer_waits) wake_.notify_all();
  release_room_of_long_line(line);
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
  // at the queue once a batch rather than twice a line; each line is still
  // written, flushed and handed to on_line_written on its own.
  LogLineQueue batch;
  std::string line;  // the line for on_line_written, which keeps its room
  for (;;) {
    {
      platform::MutexLock lock(queue_mutex_);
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
      queue_.take_lines(batch);
      write_in_progress_ = true;
      hook_in_progress_ = true;
    }

    batch.for_each([&](LogLevel level, std::string_view text) {
      bool written = false;
      if (out_.rdbuf() == nullptr) {
        std::cerr << "Логгер " << label() << " больше недоступен (null rdbuf).\n";
      } else if (out_.fail()) {
        std::cerr << "Логгер " << label() << " в ошибочном состоянии.\n";
      } else {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        out_.flush();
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
      if (written) {
        line.assign(text.data(), text.size() - 1);
        on_line_written(level, line);
      }
    });

    {
      platform::MutexLock lock(queue_mutex_);
      write_in_progress_ = false;
      hook_in_progress_ = false;
      if (idle_waiters_ > 0) wake_.notify_all();
      queue_.take_back_blocks(batch);
    }
    batch.clear();
    release_room_of_long_line(line);
  }
}
