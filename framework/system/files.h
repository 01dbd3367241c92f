// Files as the daemon reads and writes them whole: descriptors, bounded
// reads, atomic replacement, and making and removing directory trees. Every
// descriptor is opened close-on-exec, so that a child started from another
// thread never inherits one. Paths are byte strings as fs_tools takes them.
//
// Here: what opens a file, reads or writes its content, or makes or removes
// a whole tree. Paths as text, and single questions about one entry (what
// it is, its size, a directory's entries), are fs_tools'. Every change
// goes through file_layer() (file_layer.h), which also makes it durable.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/system/result.h"
#include "framework/system/status.h"

namespace velmarch {

// Owns one file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added and EINTR retried.
UniqueFd open_cloexec(const std::string& path, int flags, mode_t mode = 0666);

// Opens `path` for reading when it is a regular file (a link to one counts
// unless `extra_flags` holds O_NOFOLLOW); an empty descriptor for anything
// else, as a device or FIFO would never end or would block the reader.
UniqueFd open_regular_for_reading(const std::string& path, int extra_flags = 0);

// Writes all `n` bytes, retrying short writes and EINTR. On failure returns
// false with errno set (EIO when the file took nothing) and `*written` (when
// given) holding the bytes that did get out.
bool write_all(int fd, const char* data, std::size_t n, std::size_t* written = nullptr);

// Up to `n` bytes of the open file `fd` from its start (fewer at its end or
// on a read error). Memory grows with what is read, not with `n`.
std::string read_head(int fd, std::size_t n);

// The whole content of the regular file at `path` (see
// open_regular_for_reading) when it holds at most `limit` bytes. Fails when it
// cannot be opened (Status::from_errno: not found for a missing one), and as
// invalid when it is no regular file ("not a regular file") or holds more
// ("larger than <limit> bytes"). A read error ends the content where it
// happened.
Result<std::string> read_file(const std::string& path, std::size_t limit);

struct ReplaceOptions {
  // The new file is flushed to disk before the rename and its directory
  // after it, so that a crash, too, leaves either the old or the new file.
  bool durable = false;
  // The temporary file is path + ".tmp." and six random characters, so that
  // writers in several processes never share one; otherwise path + ".tmp".
  // Such a writer holds a shared lock on the directory (flock) from the
  // file's creation to its rename or removal.
  bool unique_temporary = false;
};

// Replaces the file at `path` with `text`: a temporary file beside it takes
// the text and is renamed over it, so that no reader ever sees a part. The
// replaced file's permission bits are kept; a new file gets 0644. The
// system's error text (errno_text) when a step failed; `path` is then
// unchanged and no temporary file is left behind.
Status replace_file(const std::string& path, std::string_view text, ReplaceOptions options = {});

// Removes the unique temporary files of `path` (see ReplaceOptions) that a
// writer left when it ended before its rename, as a kill does. Does nothing
// while any writer of the directory is between creating and renaming one, as
// its file cannot be told from a dead one's then.
void remove_stale_temporaries(const std::string& path);

// Removes `path` and everything below it without following links, as
// "rm -rf" does; a failure is ignored.
void remove_tree(const std::string& path);

// Creates `path` and its missing parents, outermost first, each with `mode`
// (the umask applies), as "mkdir -p" does, each new one flushed into its
// parent at once. True when `path` is a directory afterwards.
bool mkdir_recursive(const std::string& path, mode_t mode = 0777);

// Creates the one directory `path` with mode 0700, refusing an entry that is
// there already; the new entry must be a directory of this user and no link.
// When it is refused: "couldn't create <what> <path>: <system's text>" or
// "<what> <path> is not a directory of this user".
Status make_private_dir(const std::string& path, const std::string& what);

}  // namespace velmarch
