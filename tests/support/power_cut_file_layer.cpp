#include "tests/support/power_cut_file_layer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "framework/system/files.h"

namespace test_support {

namespace {

// The names in the directory `path`, "." and ".." left out.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A tree deeper than this holds a directory inside itself.
constexpr int K_MAX_DEPTH = 64;

}  // namespace

PowerCutFileLayer::PowerCutFileLayer(std::string root) : root_(std::move(root)) {
  struct statfs fs {};
  if (::statfs(root_.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    throw std::runtime_error(root_ + " must lie on a tmpfs, whose inode numbers are never used twice");
  }
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error(root_ + " is no directory");
  root_ino_ = st.st_ino;
  platform::MutexLock lock(mutex_);
  note(root_, true);
}

void PowerCutFileLayer::cut_at(std::size_t step) {
  platform::MutexLock lock(mutex_);
  cut_step_ = step;
  if (steps_ >= step && !left_) left_ = durable_;
}

std::size_t PowerCutFileLayer::steps() const {
  platform::MutexLock lock(mutex_);
  return steps_;
}

bool PowerCutFileLayer::cut() const {
  platform::MutexLock lock(mutex_);
  return left_.has_value();
}

void PowerCutFileLayer::step() {
  platform::MutexLock lock(mutex_);
  if (steps_ == cut_step_ && !left_) left_ = durable_;
  ++steps_;
}

bool PowerCutFileLayer::inside(const std::string& path) const {
  return path == root_ || path.compare(0, root_.size() + 1, root_ + "/") == 0;
}

void PowerCutFileLayer::note(const std::string& path, bool tree) {
  if (!inside(path)) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    note_dir(path, st.st_ino, st.st_mode & 07777, tree);
  } else if (S_ISREG(st.st_mode)) {
    durable_.files[st.st_ino] = File{velmarch::read_file(path, SIZE_MAX).value_or(""), st.st_mode & 07777};
  }
}

void PowerCutFileLayer::note_dir(const std::string& path, ino_t ino, mode_t mode, bool tree) {
  Dir& dir = durable_.dirs[ino];
  dir.mode = mode;
  dir.entries.clear();
  for (const std::string& name : names_in(path)) {
    const std::string entry = path + "/" + name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (tree && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      note(entry, true);
    } else if (S_ISDIR(st.st_mode)) {
      durable_.dirs.emplace(st.st_ino, Dir{st.st_mode & 07777, {}});
    } else if (S_ISREG(st.st_mode)) {
      // Made and named, but what it holds is not on disk.
      durable_.files.emplace(st.st_ino, File{"", st.st_mode & 07777});
    } else {
      continue;
    }
    durable_.dirs[ino].entries[name] = st.st_ino;
  }
}

void PowerCutFileLayer::restore() {
  Model model;
  {
    platform::MutexLock lock(mutex_);
    model = left_ ? *left_ : durable_;
  }
  real_.remove_tree(root_);
  if (::mkdir(root_.c_str(), model.dirs[root_ino_].mode) != 0) throw std::runtime_error("couldn't make " + root_);
  std::map<ino_t, std::string> made;
  build(model, root_, root_ino_, made, 0);
}

void PowerCutFileLayer::build(const Model& model, const std::string& path, ino_t ino,
                              std::map<ino_t, std::string>& made, int depth) {
  if (depth > K_MAX_DEPTH) return;
  const auto dir = model.dirs.find(ino);
  if (dir == model.dirs.end()) return;
  for (const auto& [name, child] : dir->second.entries) {
    const std::string entry = path + "/" + name;
    if (const auto sub = model.dirs.find(child); sub != model.dirs.end()) {
      ::mkdir(entry.c_str(), sub->second.mode);
      ::chmod(entry.c_str(), sub->second.mode);
      build(model, entry, child, made, depth + 1);
      continue;
    }
    const auto file = model.files.find(child);
    if (file == model.files.end()) continue;
    if (const auto first = made.find(child); first != made.end()) {
      ::link(first->second.c_str(), entry.c_str());
      continue;
    }
    real_.write_file(entry, file->second.content, file->second.mode, false);
    made.emplace(child, entry);
  }
}

velmarch::Status PowerCutFileLayer::write_file(const std::string& path, std::string_view text, mode_t mode,
                                               bool exclusive) {
  step();
  return real_.write_file(path, text, mode, exclusive);
}

velmarch::Status PowerCutFileLayer::append_file(const std::string& path, std::string_view text) {
  step();
  return real_.append_file(path, text);
}

velmarch::Status PowerCutFileLayer::write_at_start(const std::string& path, std::string_view text) {
  step();
  return real_.write_at_start(path, text);
}

velmarch::Status PowerCutFileLayer::rename(const std::string& from, const std::string& to) {
  step();
  return real_.rename(from, to);
}

velmarch::Status PowerCutFileLayer::link(const std::string& from, const std::string& to) {
  step();
  return real_.link(from, to);
}

velmarch::Status PowerCutFileLayer::remove(const std::string& path) {
  step();
  return real_.remove(path);
}

velmarch::Status PowerCutFileLayer::remove_dir(const std::string& path) {
  step();
  return real_.remove_dir(path);
}

void PowerCutFileLayer::remove_tree(const std::string& path) {
  step();
  real_.remove_tree(path);
}

velmarch::Status PowerCutFileLayer::make_dir(const std::string& path, mode_t mode) {
  step();
  return real_.make_dir(path, mode);
}

velmarch::Status PowerCutFileLayer::sync_file(const std::string& path) {
  step();
  velmarch::Status synced = real_.sync_file(path);
  platform::MutexLock lock(mutex_);
  if (synced.ok()) note(path, false);
  return synced;
}

velmarch::Status PowerCutFileLayer::sync_dir(const std::string& path) {
  step();
  velmarch::Status synced = real_.sync_dir(path);
  platform::MutexLock lock(mutex_);
  if (synced.ok()) note(path, false);
  return synced;
}

velmarch::Status PowerCutFileLayer::sync_tree(const std::string& path) {
  step();
  velmarch::Status synced = real_.sync_tree(path);
  platform::MutexLock lock(mutex_);
  if (synced.ok()) note(path, true);
  return synced;
}

}  // namespace test_support
