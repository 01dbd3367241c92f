// Descriptor-level file access of the file logger beyond what every file
// user has (framework/system/files.h): telling an open file from its
// successor at the same path, copying one file onto the end of another, and
// scanning a file line by line.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmarch {

// What tells an open file from another one that later takes its place at
// the same path: device and inode number, and the birth time where the file
// system records one (a new file can get a freed inode number).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool has_birth = false;
  std::int64_t birth_seconds = 0;
  std::uint32_t birth_nanoseconds = 0;
  std::uint64_t size = 0;  // not part of the identity

  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && has_birth == other.has_birth &&
           birth_seconds == other.birth_seconds && birth_nanoseconds == other.birth_nanoseconds;
  }
};

// The identity and size of the open file `fd`; false when it cannot be read.
bool file_identity(int fd, FileIdentity& out);

// Appends the whole content of the open file `from_fd` to the open file
// `to_fd`. On a failure the destination is cut back to its size before the
// call and false is returned.
bool append_file_contents(int from_fd, int to_fd);

// Reads the open file `fd` from byte `start` to its end and calls
// on_line(offset, line) for every line, as std::getline splits them: each
// newline ends a line (not part of it) and a last line without one counts
// too. A read error ends the scan like the end of the file.
template <typename OnLine>
void scan_lines(int fd, std::uint64_t start, OnLine&& on_line) {
  char buf[64 * 1024];
  std::string carry;
  std::uint64_t carry_offset = start;
  std::uint64_t pos = start;
  for (;;) {
    const ssize_t got = ::pread(fd, buf, sizeof(buf), static_cast<off_t>(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    std::size_t begin = 0;
    for (;;) {
      const std::size_t nl = chunk.find('\n', begin);
      if (nl == std::string_view::npos) break;
      const std::string_view piece = chunk.substr(begin, nl - begin);
      if (carry.empty()) {
        on_line(pos + begin, piece);
      } else {
        carry.append(piece);
        on_line(carry_offset, std::string_view(carry));
        carry.clear();
      }
      begin = nl + 1;
    }
    if (begin < chunk.size()) {
      if (carry.empty()) carry_offset = pos + begin;
      carry.append(chunk.substr(begin));
    }
    pos += static_cast<std::uint64_t>(got);
  }
  if (!carry.empty()) on_line(carry_offset, std::string_view(carry));
}

}  // namespace velmarch
