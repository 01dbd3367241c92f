#include "framework/log/log_line_index.h"

#include "framework/system/files.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

constexpr std::uint64_t K_CHECKPOINT_SPACING = 256;

// How much of the file's start the index compares, to notice a file
// rewritten in place.
constexpr std::size_t K_HEAD_BYTES = 4096;

}  // namespace

std::uint64_t LogLineIndex::epoch() const {
  platform::MutexLock lock(index_mutex_);
  return index_epoch_;
}

void LogLineIndex::invalidate() {
  platform::MutexLock lock(index_mutex_);
  reset_locked(std::string(), FileIdentity{});
  ++index_epoch_;
}

void LogLineIndex::reset_locked(const std::string& path, const FileIdentity& file) {
  index_path_ = path;
  index_file_ = file;
  index_head_.clear();
  index_checkpoints_.clear();
  index_line_count_ = 0;
  index_file_size_ = 0;
}

LogRange LogLineIndex::read(int fd, const std::string& path, std::uint64_t epoch, std::uint64_t from_line,
                            std::uint64_t to_line) {
  LogRange range;
  if (from_line == 0) from_line = 1;

  FileIdentity file;
  const bool known = file_identity(fd, file);
  const std::string head = read_head(fd, K_HEAD_BYTES);
  std::uint64_t start_offset = 0;
  std::uint64_t lines_before = 0;
  {
    platform::MutexLock lock(index_mutex_);
    // A file that took the place of the indexed one, even with its inode
    // number, differs in birth time or, rewritten in place, in its first
    // bytes (its size alone may have grown past the indexed size).
    const bool reuse = known && epoch == index_epoch_ && index_path_ == path && index_file_.same_file(file) &&
                       file.size >= index_file_size_ && head.compare(0, index_head_.size(), index_head_) == 0;
    if (!reuse) reset_locked(path, known ? file : FileIdentity{});
    for (const Checkpoint& cp : index_checkpoints_) {
      if (cp.line_number > from_line) break;
      start_offset = cp.byte_offset;
      lines_before = cp.line_number - 1;
    }
  }

  std::uint64_t n = lines_before;
  std::vector<Checkpoint> found;
  scan_lines(fd, start_offset, [&](std::uint64_t offset, std::string_view line) {
    ++n;
    if (n % K_CHECKPOINT_SPACING == 1) found.push_back({n, offset});
    if (n >= from_line && (to_line == 0 || n <= to_line)) range.lines.emplace_back(line);
  });

  {
    platform::MutexLock lock(index_mutex_);
    if (known && epoch == index_epoch_ && index_path_ == path && index_file_.same_file(file) &&
        index_line_count_ == lines_before) {
      if (lines_before == 0) index_head_ = head;
      index_checkpoints_.insert(index_checkpoints_.end(), found.begin(), found.end());
      index_line_count_ = n;
      FileIdentity now;
      index_file_size_ = file_identity(fd, now) ? now.size : 0;
    }
  }

  range.total_lines = n;
  const std::uint64_t last = (to_line != 0 && to_line <= n) ? to_line : n;
  if (n == 0 || from_line > n || last < from_line) {
    range.lines.clear();
  } else {
    range.from_line = from_line;
  }
  return range;
}

std::string LogLineIndex::path() const {
  platform::MutexLock lock(index_mutex_);
  return index_path_;
}

std::vector<LogLineIndex::Checkpoint> LogLineIndex::checkpoints() const {
  platform::MutexLock lock(index_mutex_);
  return index_checkpoints_;
}

std::uint64_t LogLineIndex::line_count() const {
  platform::MutexLock lock(index_mutex_);
  return index_line_count_;
}

}  // namespace velmarch
