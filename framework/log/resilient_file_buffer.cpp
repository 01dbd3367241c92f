#include "framework/log/resilient_file_buffer.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

namespace {

// A line longer than this is written in pieces instead of held whole.
constexpr std::size_t K_MAX_PENDING_BYTES = 64 * 1024;

// The size of the open file `fd`; 0 when it cannot be read.
std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether flushing standard output's buffer succeeds now (std::cout's own
// state keeps an earlier failure for good).
bool console_flushed() {
  std::streambuf* console = std::cout.rdbuf();
  return console != nullptr && console->pubsync() == 0;
}

}  // namespace

ResilientFileBuffer::ResilientFileBuffer(std::string path, Links links)
    : path_(std::move(path)), links_(links) {
  reopen();
}

ResilientFileBuffer::~ResilientFileBuffer() {
  if (!pending_.empty()) write_pending();
}

void ResilientFileBuffer::reopen() {
  file_.reset();
  int flags = O_WRONLY | O_APPEND | O_CREAT;
  if (links_ == Links::kRefuse) flags |= O_NOFOLLOW;
  file_ = velmarch::open_cloexec(path_, flags);
  size_ = file_ ? size_of(file_.get()) : 0;
}

bool ResilientFileBuffer::check_file() {
  if (!pending_.empty()) write_pending();
  if (!file_) {
    reopen();
    return true;
  }
  // While the descriptor is open its inode cannot be handed to another file,
  // so device and inode tell whether the path still names it.
  struct stat open_file {};
  struct stat at_path {};
  const bool same = ::fstat(file_.get(), &open_file) == 0 && ::stat(path_.c_str(), &at_path) == 0 &&
                    open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
  if (!same) {
    reopen();
    return true;
  }
  size_ = static_cast<std::uint64_t>(open_file.st_size);
  return false;
}

bool ResilientFileBuffer::is_open() const { return static_cast<bool>(file_); }

bool ResilientFileBuffer::is_degraded_to_console() const { return degraded_to_console_; }

bool ResilientFileBuffer::write_pending() {
  std::size_t done = 0;
  if (!file_) reopen();
  if (file_) {
    std::size_t written = 0;
    const bool ok = velmarch::write_all(file_.get(), pending_.data(), pending_.size(), &written);
    done = written;
    size_ += written;
    if (!ok) {
      reopen();
      if (file_) {
        velmarch::write_all(file_.get(), pending_.data() + done, pending_.size() - done, &written);
        done += written;
        size_ += written;
      }
    }
  }
  bool ok = true;
  if (done == pending_.size()) {
    degraded_to_console_ = false;
  } else {
    degraded_to_console_ = true;
    const std::streamsize rest = static_cast<std::streamsize>(pending_.size() - done);
    std::streambuf* console = std::cout.rdbuf();
    ok = console != nullptr && console->sputn(pending_.data() + done, rest) == rest;
  }
  pending_.clear();
  return ok;
}

std::streamsize ResilientFileBuffer::xsputn(const char* s, std::streamsize n) {
  if (n < 1) return 0;
  pending_.append(s, static_cast<std::size_t>(n));
  if (s[n - 1] == '\n' || pending_.size() >= K_MAX_PENDING_BYTES) {
    if (!write_pending()) return 0;
  }
  return n;
}

ResilientFileBuffer::int_type ResilientFileBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  pending_.push_back(ch);
  if (ch == '\n' || pending_.size() >= K_MAX_PENDING_BYTES) {
    if (!write_pending()) return traits_type::eof();
  }
  return c;
}

int ResilientFileBuffer::sync() {
  if (!pending_.empty()) {
    const bool ok = write_pending();
    if (!ok) return -1;
    return degraded_to_console_ ? (console_flushed() ? 0 : -1) : 0;
  }
  if (!file_) reopen();
  if (!file_) {
    degraded_to_console_ = true;
    return console_flushed() ? 0 : -1;
  }
  if (degraded_to_console_) return console_flushed() ? 0 : -1;
  return 0;
}

bool ResilientFileBuffer::rotate(const std::string& new_path) {
  if (!pending_.empty()) write_pending();
  file_.reset();
  const bool moved = std::rename(path_.c_str(), new_path.c_str()) == 0;
  reopen();
  return moved;
}

bool ResilientFileBuffer::truncate() {
  if (!pending_.empty()) write_pending();
  if (!file_) reopen();
  if (!file_) return false;
  while (::ftruncate(file_.get(), 0) != 0) {
    if (errno != EINTR) return false;
  }
  size_ = 0;
  return true;
}
