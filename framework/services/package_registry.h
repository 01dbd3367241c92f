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
// holds more than K_MAX_REGISTRY_FILE_BYTES.
PackageRegistry read_registry_file(const std::string& path);

// Writes `registry` to path + ".tmp", flushes it to disk, renames it over
// `path` and flushes the directory, so that a crash leaves either the old or
// the new file. The system's error text when a step failed; `path` is then
// unchanged and no temporary file is left behind.
Status write_registry_file(const std::string& path, const PackageRegistry& registry);

}  // namespace velmarch
