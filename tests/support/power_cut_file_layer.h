// PowerCutFileLayer: a file layer over the system's that keeps what a power
// cut would leave of one directory tree, under the strictest model a file
// system allows: a file's content is on disk only as it was at its last
// sync_file (a file never flushed is empty), and a directory's entries only
// as they were at its last sync_dir (an entry made since is gone, one
// removed since is back). Files written behind the layer's back, as tar's,
// count from the moment the layer flushes them (sync_tree, sync_file).
//
// Every call of the layer is one step, counted from 0; cut_at(n) takes what
// is durable right before step n as what the cut leaves, and restore() puts
// that in place of the tree. Files are told apart by their inode numbers,
// which tmpfs never hands out twice, so the tree must lie on a tmpfs.
//
// Thread safety: calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/system/file_layer.h"
#include "platform/mutex.h"

namespace test_support {

class PowerCutFileLayer : public velmarch::FileLayer {
 public:
  // Models the tree at `root`, a directory, whose present content counts as
  // durable.
  explicit PowerCutFileLayer(std::string root);

  // The cut comes right before step `step`.
  void cut_at(std::size_t step);
  // Steps so far.
  std::size_t steps() const;
  // Whether the cut has come.
  bool cut() const;
  // Replaces the tree with what the cut left; with no cut yet, with what is
  // durable now.
  void restore();

  velmarch::Status write_file(const std::string& path, std::string_view text, mode_t mode, bool exclusive) override;
  velmarch::Status append_file(const std::string& path, std::string_view text) override;
  velmarch::Status write_at_start(const std::string& path, std::string_view text) override;
  velmarch::Status rename(const std::string& from, const std::string& to) override;
  velmarch::Status link(const std::string& from, const std::string& to) override;
  velmarch::Status remove(const std::string& path) override;
  velmarch::Status remove_dir(const std::string& path) override;
  void remove_tree(const std::string& path) override;
  velmarch::Status make_dir(const std::string& path, mode_t mode) override;
  velmarch::Status sync_file(const std::string& path) override;
  velmarch::Status sync_dir(const std::string& path) override;
  velmarch::Status sync_tree(const std::string& path) override;

 private:
  struct File {
    std::string content;
    mode_t mode = 0644;
  };
  struct Dir {
    mode_t mode = 0755;
    std::map<std::string, ino_t> entries;
  };
  struct Model {
    std::map<ino_t, File> files;
    std::map<ino_t, Dir> dirs;
  };

  // Counts one step, taking the cut when it is the one.
  void step();
  bool inside(const std::string& path) const;
  // Takes what `path` holds now as durable: a file's content, or a
  // directory's entries (with `tree`, those of everything below it too).
  void note(const std::string& path, bool tree) REQUIRES(mutex_);
  void note_dir(const std::string& path, ino_t ino, mode_t mode, bool tree) REQUIRES(mutex_);
  // Makes the directory `path` as `model` has the directory `ino`.
  void build(const Model& model, const std::string& path, ino_t ino, std::map<ino_t, std::string>& made, int depth);

  const std::string root_;
  velmarch::SystemFileLayer real_;
  mutable platform::Mutex mutex_;
  ino_t root_ino_ = 0;
  Model durable_ GUARDED_BY(mutex_);
  std::optional<Model> left_ GUARDED_BY(mutex_);
  std::size_t steps_ GUARDED_BY(mutex_) = 0;
  std::size_t cut_step_ GUARDED_BY(mutex_) = SIZE_MAX;
};

}  // namespace test_support
