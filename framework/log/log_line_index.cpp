#include "framework/log/log_line_index.h"

#include <sys/stat.h>

#include "framework/log/log_file_io.h"

namespace velmarch {

namespace {

constexpr std::uint64_t K_CHECKPOINT_SPACING = 256;

}  // namespace

std::uint64_t LogLineIndex::epoch() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  return index_epoch_;
}

void LogLineIndex::invalidate() {
  std::lock_guard<std::mutex> lock(index_mutex_);
  reset_locked(std::string(), 0, 0);
  ++index_epoch_;
}

void LogLineIndex::reset_locked(const std::string& path, dev_t device, ino_t inode) {
  index_path_ = path;
  index_device_ = device;
  index_inode_ = inode;
  index_checkpoints_.clear();
  index_line_count_ = 0;
  index_file_size_ = 0;
}

LogRange LogLineIndex::read(int fd, const std::string& path, std::uint64_t epoch, std::uint64_t from_line,
                            std::uint64_t to_line) {
  LogRange range;
  if (from_line == 0) from_line = 1;

  struct stat st {};
  const bool have_size = ::fstat(fd, &st) == 0;
  std::uint64_t start_offset = 0;
  std::uint64_t lines_before = 0;
  {
    std::lock_guard<std::mutex> lock(index_mutex_);
    const bool reuse = have_size && epoch == index_epoch_ && index_path_ == path &&
                       index_device_ == st.st_dev && index_inode_ == st.st_ino &&
                       static_cast<std::uint64_t>(st.st_size) >= index_file_size_;
    if (!reuse) reset_locked(path, have_size ? st.st_dev : 0, have_size ? st.st_ino : 0);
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
    std::lock_guard<std::mutex> lock(index_mutex_);
    if (have_size && epoch == index_epoch_ && index_path_ == path && index_device_ == st.st_dev &&
        index_inode_ == st.st_ino && index_line_count_ == lines_before) {
      index_checkpoints_.insert(index_checkpoints_.end(), found.begin(), found.end());
      index_line_count_ = n;
      struct stat now {};
      index_file_size_ = ::fstat(fd, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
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
  std::lock_guard<std::mutex> lock(index_mutex_);
  return index_path_;
}

std::vector<LogLineIndex::Checkpoint> LogLineIndex::checkpoints() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  return index_checkpoints_;
}

std::uint64_t LogLineIndex::line_count() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  return index_line_count_;
}

}  // namespace velmarch
