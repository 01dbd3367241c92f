// The log file's stream buffer: appends to one path through a close-on-exec
// descriptor, writes each line with one system call when its newline arrives
// (nothing stays buffered across lines), retries a failed write once on a
// reopened file and then sends the text to standard output, so that no line
// is lost, and reports through is_degraded_to_console() that it did so. It
// keeps the file's size in memory: taken from the file at every open and
// check, grown by what it appends.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>

#include "framework/system/files.h"

class ResilientFileBuffer : public std::streambuf {
 public:
  // Whether opening the path may follow a symbolic link at its last part.
  enum class Links { kFollow, kRefuse };

  // Opens `path` for appending, creating it when missing. A file that cannot
  // be opened leaves is_open() false; every later write tries again.
  explicit ResilientFileBuffer(std::string path, Links links = Links::kFollow);
  ~ResilientFileBuffer() override;

  ResilientFileBuffer(const ResilientFileBuffer&) = delete;
  ResilientFileBuffer& operator=(const ResilientFileBuffer&) = delete;

  // Closes the file when open and opens it again for appending.
  void reopen();
  bool is_open() const;

  // Writes what is pending, closes the file, renames it to `new_path` and
  // opens a new one at path(). True only when the rename succeeded; when it
  // fails the old file is reopened for appending and stays in use.
  bool rotate(const std::string& new_path);

  // Empties the file through its open descriptor. True when it is open.
  bool truncate();

  // True while the last text could not be written to the file and went to
  // standard output; cleared by the next write that reaches the file.
  bool is_degraded_to_console() const;

  // The open file's size as of its last open or check plus what this buffer
  // has appended since; 0 while no file is open.
  std::uint64_t size() const { return size_; }

  // Checks the open file against the file system: when path() names another
  // file or none (it was replaced, moved away or deleted), reopens path(),
  // creating it when missing; then takes size() from the file. True when it
  // reopened.
  bool check_file();

  const std::string& path() const { return path_; }

 protected:
  // Writes pending text; opens the file when it is closed. -1 when the text
  // reached neither the file nor standard output.
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  // Writes pending_ to the file, retrying once on a reopened file, else to
  // standard output; empties pending_. False when both failed.
  bool write_pending();

  const std::string path_;
  const Links links_;
  velmarch::UniqueFd file_;
  bool degraded_to_console_ = false;
  std::uint64_t size_ = 0;
  std::string pending_;  // text of the line being written, up to its newline
};
