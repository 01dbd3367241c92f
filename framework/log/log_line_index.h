// Reads numbered lines of a log file back while it is written, with an index
// of every 256th line's position that spares reads deep into the file most
// of the scan. The index describes one file at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/log/log_file_io.h"
#include "platform/mutex.h"

namespace velmarch {

// A range of lines read from one file.
struct LogRange {
  std::uint64_t total_lines = 0;  // lines in the file read
  std::uint64_t from_line = 0;    // number of lines.front(); 0 when lines is empty
  std::vector<std::string> lines;  // without their newlines, in file order
  bool available = true;           // false only for a backup generation that does not exist
};

class LogLineIndex {
 public:
  struct Checkpoint {
    std::uint64_t line_number;  // 1, 257, 513, ...
    std::uint64_t byte_offset;  // where that line starts
  };

  // The index's epoch; take it before opening the file handed to read().
  std::uint64_t epoch() const;

  // Lines from_line..to_line (1-based, inclusive; from_line 0 means 1,
  // to_line 0 means to the end) of the open file `fd`, known as `path`.
  // total_lines is the file's line count at the read. The index is used when
  // it describes this file (same path; same device, inode and birth time; not
  // smaller than at its fill; its first bytes unchanged) and filled by a read
  // that scans the file from its start; a read whose `epoch` is no longer
  // current leaves it alone.
  LogRange read(int fd, const std::string& path, std::uint64_t epoch, std::uint64_t from_line,
                std::uint64_t to_line);

  // Forgets the file (its content was replaced, moved or emptied) and starts
  // a new epoch, so that no read begun before changes the index afterwards.
  void invalidate();

  // What the index holds, for tests and diagnostics.
  std::string path() const;
  std::vector<Checkpoint> checkpoints() const;
  std::uint64_t line_count() const;

 private:
  void reset_locked(const std::string& path, const FileIdentity& file) REQUIRES(index_mutex_);

  mutable platform::Mutex index_mutex_;
  std::string index_path_ GUARDED_BY(index_mutex_);
  FileIdentity index_file_ GUARDED_BY(index_mutex_);
  std::string index_head_ GUARDED_BY(index_mutex_);  // the file's first bytes at the fill
  std::vector<Checkpoint> index_checkpoints_ GUARDED_BY(index_mutex_);
  std::uint64_t index_line_count_ GUARDED_BY(index_mutex_) = 0;
  std::uint64_t index_file_size_ GUARDED_BY(index_mutex_) = 0;
  std::uint64_t index_epoch_ GUARDED_BY(index_mutex_) = 0;
};

}  // namespace velmarch
