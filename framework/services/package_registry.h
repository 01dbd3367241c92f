// The installed-package records and their file form, registry.json: a compact
// JSON array with one object per package in ascending name order. Process ids
// and start times are never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/json/json_value.h"
#include "framework/system/status.h"

namespace velmarch {

struct PackageEntry {
  std::string name;
  std::string version;
  std::string arch;
  std::string install_path;
  json::Value manifest;                  // the artifact's manifest.json, whole
  std::vector<std::string> launch_args;  // placed after the executable path
  std::int32_t pid = -1;                 // above 0 while a process runs
  std::int64_t started_at = 0;           // seconds since the epoch of the last start
  bool administratively_stopped = false;
  std::string start_failure;  // why the last start failed; not written
  // Why the install directory is not what its install left, found at
  // start-up; no start runs it until an install replaces the entry. Not written.
  std::string damage;
  // Its payload.tar still awaits the start-up check of its digest. Not written.
  bool digest_pending = false;
};

// Keyed by package name, in byte order.
using PackageRegistry = std::map<std::string, PackageEntry>;

// The file text of `registry`.
std::string encode_registry(const PackageRegistry& registry);

// The entries `text` holds, read member by member with defaults for missing or
// mistyped members; empty for text that is not JSON. The last of two objects
// with one name wins. Never throws but for allocation failure.
PackageRegistry decode_registry(const std::string& text);

// The largest registry file read_registry_file reads.
inline constexpr std::size_t K_MAX_REGISTRY_FILE_BYTES = 256 * 1024 * 1024;

// decode_registry of the file at `path`; empty when it cannot be read or
// holds more than K_MAX_REGISTRY_FILE_BYTES. `*whole` (when given) is true
// when the file is absent or holds a JSON array, so that what was read is
// every package the file records; false when it could not be read or is
// damaged.
PackageRegistry read_registry_file(const std::string& path, bool* whole = nullptr);

// The install directory of a version, in the one form the daemon makes it:
// packages_dir/name/version.
std::string install_path_of(const std::string& packages_dir, const std::string& name, const std::string& version);

// What a start finds in registry.json.
struct RegistryLoad {
  // The entries whose name the installer takes, each install_path as
  // install_path_of makes it; empty for one whose version it refuses.
  PackageRegistry registry;
  // The file is byte for byte as the daemon writes `registry`: then it names
  // every installed package and nothing else. False for a missing file too.
  bool own_form = false;
  // Why it is not, for the log; empty when it is.
  std::string problem;
  // The install paths the file names, as written, of elements not loaded
  // or loaded without a directory.
  std::vector<std::string> unloaded_paths;
};

// read_registry_file of `path` for a store whose packages lie in
// `packages_dir`, each element judged as described at RegistryLoad.
RegistryLoad load_registry_file(const std::string& path, const std::string& packages_dir);

// Writes `registry` to path + ".tmp", flushes it to disk, renames it over
// `path` and flushes the directory, so that a crash leaves either the old or
// the new file. The system's error text when a step failed; `path` is then
// unchanged and no temporary file is left behind.
Status write_registry_file(const std::string& path, const PackageRegistry& registry);

}  // namespace velmarch
