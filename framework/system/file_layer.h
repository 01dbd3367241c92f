// FileLayer: the one way the daemon changes the files it keeps and makes
// those changes durable. A change is durable only once flushed: a file's
// content by sync_file, an entry made, renamed or removed in a directory by
// sync_dir of that directory. Files another process wrote (tar's output, a
// copy made by cp) are durable once flushed through here too (sync_file,
// sync_tree). The functions of files.h go through file_layer(), so a test
// can put a layer of its own under everything the daemon writes.
//
// Every call returns the failure of the system call (Status::from_errno) when
// it fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "framework/system/status.h"

namespace velmarch {

class FileLayer {
 public:
  virtual ~FileLayer() = default;

  // Creates the file `path` with `mode` (the umask does not apply) and
  // writes `text` into it. With `exclusive` an existing entry is refused
  // (EEXIST); otherwise an existing file is truncated first. Not flushed.
  virtual Status write_file(const std::string& path, std::string_view text, mode_t mode, bool exclusive) = 0;
  // Appends `text` to `path`, created with mode 0644 when missing, whole or
  // not at all (a failed write is cut off again). Not flushed.
  virtual Status append_file(const std::string& path, std::string_view text) = 0;
  // Writes `text` over the existing file `path` from its start, keeping its
  // length where `text` is shorter; no block is added for a text the file
  // holds already. Not flushed.
  virtual Status write_at_start(const std::string& path, std::string_view text) = 0;
  // rename(2): `to` is replaced when it exists.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // link(2): a second name for the file `from`.
  virtual Status link(const std::string& from, const std::string& to) = 0;
  // Removes the file `path` (unlink(2)).
  virtual Status remove(const std::string& path) = 0;
  // Removes the empty directory `path` (rmdir(2)).
  virtual Status remove_dir(const std::string& path) = 0;
  // Removes `path` and everything below it without following links, as
  // "rm -rf" does; a failure is ignored.
  virtual void remove_tree(const std::string& path) = 0;
  // Creates the one directory `path` with `mode` (the umask applies).
  virtual Status make_dir(const std::string& path, mode_t mode) = 0;

  // Makes the content of the file `path` durable (fsync).
  virtual Status sync_file(const std::string& path) = 0;
  // Makes the entries of the directory `path` durable (fsync).
  virtual Status sync_dir(const std::string& path) = 0;
  // Makes every file and directory at and below `path` durable, whoever
  // wrote them; `path`'s own entry in its parent is not (sync_dir of that).
  virtual Status sync_tree(const std::string& path) = 0;
};

// The system's calls. sync_tree flushes the whole file system that holds
// the tree (syncfs).
class SystemFileLayer : public FileLayer {
 public:
  // Without `error_texts` a failure's text is empty and no call but
  // remove_tree allocates memory or takes a lock: a layer a child forked
  // from a process with threads can use, given paths made before the fork.
  explicit SystemFileLayer(bool error_texts = true) : error_texts_(error_texts) {}

  Status write_file(const std::string& path, std::string_view text, mode_t mode, bool exclusive) override;
  Status append_file(const std::string& path, std::string_view text) override;
  Status write_at_start(const std::string& path, std::string_view text) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status link(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status remove_dir(const std::string& path) override;
  void remove_tree(const std::string& path) override;
  Status make_dir(const std::string& path, mode_t mode) override;
  Status sync_file(const std::string& path) override;
  Status sync_dir(const std::string& path) override;
  Status sync_tree(const std::string& path) override;

 private:
  // The failure of error number `err`.
  Status failure(int err) const;
  // Success when `result` is 0, else the failure of errno.
  Status checked(int result) const;
  // fsync(2) of what `path` names, opened with `flags`.
  Status sync_path(const std::string& path, int flags) const;

  const bool error_texts_;
};

// The one SystemFileLayer of the process.
FileLayer& real_file_layer();

// The layer the daemon's files go through: real_file_layer() unless a test
// put another in place.
FileLayer& file_layer();

// Puts `layer` in place of the process's file layer for as long as the
// object lives; `layer` must outlive it. Not for use while another thread
// writes files.
class ScopedFileLayer {
 public:
  explicit ScopedFileLayer(FileLayer& layer);
  ~ScopedFileLayer();
  ScopedFileLayer(const ScopedFileLayer&) = delete;
  ScopedFileLayer& operator=(const ScopedFileLayer&) = delete;

 private:
  FileLayer* const before_;
};

}  // namespace velmarch
