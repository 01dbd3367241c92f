// The record of what one store operation is about to create or remove,
// written and flushed before the operation touches a directory of the store
// and cleared once it is done, so that a start after a kill finishes or
// undoes that operation and nothing else (intent.json in the store root,
// compact JSON):
//   {"creates_install_dir":B,"creates_package_dir":B,"name":"<package>",
//    "op":"install"|"uninstall","removes":["<version>",...],"version":"<version>"}
// padded with blanks to K_STORE_INTENT_BYTES; a cleared record is {} and
// blanks. The file keeps that size and is written in place, so that recording
// an operation needs no new space on a full disk.
//
// It names versions, never paths: the directories follow from the package
// name and version as the daemon forms them (install_path_of), so a damaged
// or crafted record can name nothing outside the package's own directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/system/files.h"
#include "framework/system/status.h"

namespace velmarch {

struct StoreIntent {
  enum class Op { kInstall, kUninstall };
  Op op = Op::kInstall;
  std::string name;
  // The version installed; for an uninstall, the version removed.
  std::string version;
  // An install: the package directory or the install directory did not
  // exist before, so it is the install's to remove when undone.
  bool creates_package_dir = false;
  bool creates_install_dir = false;
  // An install: the other versions' directories it removes once done.
  std::vector<std::string> removes;

  bool operator==(const StoreIntent&) const = default;
};

std::string encode_store_intent(const StoreIntent& intent);

// The record `text` holds; nothing when it is not a whole record, or names a
// package, version or removed version that is no single path component the
// installer takes.
std::optional<StoreIntent> decode_store_intent(const std::string& text);

inline constexpr std::size_t K_STORE_INTENT_BYTES = 16 * 1024;

// The record at `path`; nothing when there is none, it is cleared or damaged.
std::optional<StoreIntent> read_store_intent(const std::string& path);

// The record file of one store, open for writing.
class StoreIntentFile {
 public:
  explicit StoreIntentFile(std::string path) : path_(std::move(path)) {}

  // Makes the file a cleared record of K_STORE_INTENT_BYTES (replacing what
  // is there), flushed with its directory. The system's error text when it
  // failed; record() opens it when it is not open.
  Status open();

  // Writes `intent` over the record in place and flushes it. The error text
  // when it could not be written or is longer than the file.
  Status record(const StoreIntent& intent);

  // Clears the record and flushes it: its operation is done.
  void clear();

 private:
  const std::string path_;
  bool opened_ = false;  // the file has been made a record of its full length
};

// Clears the file's record when it goes out of scope: its operation is done.
class StoreIntentDone {
 public:
  explicit StoreIntentDone(StoreIntentFile& file) : file_(file) {}
  ~StoreIntentDone() { file_.clear(); }
  StoreIntentDone(const StoreIntentDone&) = delete;
  StoreIntentDone& operator=(const StoreIntentDone&) = delete;

 private:
  StoreIntentFile& file_;
};

}  // namespace velmarch
