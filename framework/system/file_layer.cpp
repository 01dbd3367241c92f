#include "framework/system/file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "framework/system/errno_text.h"
#include "framework/system/files.h"

namespace velmarch {

namespace {

std::atomic<FileLayer*> current_layer{nullptr};

}  // namespace

Status SystemFileLayer::failure(int err) const {
  // An empty text fits the string object itself: no allocation.
  return error_texts_ ? Status::from_errno(err) : Status::error(std::string());
}

Status SystemFileLayer::checked(int result) const { return result == 0 ? Status() : failure(errno); }

Status SystemFileLayer::sync_path(const std::string& path, int flags) const {
  const UniqueFd fd = open_cloexec(path, flags);
  if (!fd) return failure(errno);
  return checked(::fsync(fd.get()));
}

Status SystemFileLayer::write_file(const std::string& path, std::string_view text, mode_t mode, bool exclusive) {
  UniqueFd fd = open_cloexec(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), mode);
  if (!fd) return failure(errno);
  int err = 0;
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text.data(), text.size())) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  return err == 0 ? Status() : failure(err);
}

Status SystemFileLayer::append_file(const std::string& path, std::string_view text) {
  const UniqueFd fd = open_cloexec(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return failure(errno);
  if (!write_all(fd.get(), text.data(), text.size())) {
    const int err = errno;
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
    return failure(err);
  }
  return Status();
}

Status SystemFileLayer::write_at_start(const std::string& path, std::string_view text) {
  const UniqueFd fd = open_cloexec(path, O_WRONLY);
  if (!fd) return failure(errno);
  return write_all(fd.get(), text.data(), text.size()) ? Status() : failure(errno);
}

Status SystemFileLayer::rename(const std::string& from, const std::string& to) {
  return checked(::rename(from.c_str(), to.c_str()));
}

Status SystemFileLayer::link(const std::string& from, const std::string& to) {
  return checked(::link(from.c_str(), to.c_str()));
}

Status SystemFileLayer::remove(const std::string& path) { return checked(::unlink(path.c_str())); }

Status SystemFileLayer::remove_dir(const std::string& path) { return checked(::rmdir(path.c_str())); }

void SystemFileLayer::remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Status SystemFileLayer::make_dir(const std::string& path, mode_t mode) { return checked(::mkdir(path.c_str(), mode)); }

Status SystemFileLayer::sync_file(const std::string& path) { return sync_path(path, O_RDONLY); }

Status SystemFileLayer::sync_dir(const std::string& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }

Status SystemFileLayer::sync_tree(const std::string& path) {
  // One syncfs costs less than a flush of each file of a tree of any size
  // (bench_packages, PARTS=flush), and the store's file system holds little
  // else that is waiting to be written.
  const UniqueFd fd = open_cloexec(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return failure(errno);
  return checked(::syncfs(fd.get()));
}

FileLayer& real_file_layer() {
  static SystemFileLayer layer;
  return layer;
}

FileLayer& file_layer() {
  FileLayer* layer = current_layer.load(std::memory_order_acquire);
  return layer != nullptr ? *layer : real_file_layer();
}

ScopedFileLayer::ScopedFileLayer(FileLayer& layer) : before_(current_layer.exchange(&layer)) {}

ScopedFileLayer::~ScopedFileLayer() { current_layer.store(before_); }

}  // namespace velmarch
