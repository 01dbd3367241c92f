// The records the package manager's operations take and return, and their
// envelope forms on the pkgmgr bus topics. A request envelope carries text
// fields ("name", and the install fields); the launch arguments travel as a
// JSON array of strings in the payload. A reply envelope carries "status"
// ("ok" or "error"), "error" when not empty, and the compact JSON of the
// reply's data as its payload (empty when the data is null). The listing's
// records are plain copies, written as JSON text without building a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/json/json_value.h"

namespace velmarch {

// The result of every package operation. Error texts begin with the
// operation's name and a colon.
struct PackageManagerReply {
  bool ok = false;
  std::string error;  // empty on success
  json::Value data;   // null when the operation returns nothing

  static PackageManagerReply success(json::Value data = {});
  static PackageManagerReply failure(std::string error);

  // The reply envelope's bytes.
  std::vector<std::uint8_t> build() const;
};

// One installed package as the listing shows it.
struct PackageSummary {
  std::string name;
  std::string version;
  std::string arch;
  std::string status;  // "running", "stopped" (administratively) or "down"
  std::vector<std::string> launch_args;
  std::int64_t started_at = 0;  // seconds since the epoch of the last start; 0 unless running
  std::string reason;  // why the last start failed; empty once one succeeds
};

// Appends `packages` to `out` as the listing's compact JSON: an array of
// {arch, launch_args, name, reason, started_at, status, version} in that
// order, "reason" only where it is not empty: the text json::Value::dump()
// writes for the same members.
void append_package_list_json(const std::vector<PackageSummary>& packages, std::string& out);

struct PackageNameRequest {
  std::string name;

  // Throws std::invalid_argument when `bytes` are no envelope; a missing
  // field gives an empty name.
  static PackageNameRequest parse(const std::vector<std::uint8_t>& bytes);
};

struct PackageInstallRequest {
  std::string name;
  std::string version;
  std::string arch;
  std::string artifact_path;  // a gzip tar holding manifest.json and payload.tar
  bool start_after_install = true;

  // Throws std::invalid_argument when `bytes` are no envelope. Missing text
  // fields are empty; start_after_install is false only for the text "0".
  static PackageInstallRequest parse(const std::vector<std::uint8_t>& bytes);
};

struct PackageArgsRequest {
  std::string name;
  std::vector<std::string> args;

  // Throws std::invalid_argument when `bytes` are no envelope or the payload
  // is not JSON. An empty payload or a top level that is not an array gives
  // no arguments; an element that is not a string gives empty text.
  static PackageArgsRequest parse(const std::vector<std::uint8_t>& bytes);
};

}  // namespace velmarch
