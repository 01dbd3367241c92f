// Debug marker files: every live bus node and in-process client leaves
// /tmp/velmarch/<app>/bus/<marker> holding "address=<a> pid=<p>\n" and, for a
// node, its report. Nothing reads them back; every failure is silent.
//
// The tree lies in a directory others can write, so each level below the
// file-system root is created and opened relative to the previous one
// without following symbolic links (only a root-owned link, such as macOS's
// /tmp, is followed), and a marker is replaced by writing a temporary file
// and renaming it over the old one.
#pragma once

#include "framework/bus/wire/node_identity.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmarch::bus {

inline constexpr const char* K_DEBUG_MARKER_BASE = "/tmp/velmarch";

// "/tmp/velmarch/<sanitize_debug_name(app)>/bus".
std::string bus_debug_root(std::string_view app);

// `name` with every byte other than an ASCII letter, digit, '-', '_' or '.'
// replaced by '_' (same length); "." and ".." become "_" and "__"; an empty
// name becomes "unnamed".
std::string sanitize_debug_name(std::string_view name);

// sanitize_debug_name of the identity's executable text.
std::string debug_app_name(const proto::bus::NodeIdentity& identity);

// sanitize_debug_name of the identity's name: a node's marker name.
std::string debug_name(const proto::bus::NodeIdentity& identity);

// Creates the marker directory and replaces the file `marker` in it with
// the header line plus `content`. `marker` must be one plain file name
// (no '/', not "." or ".."), else nothing is written. Reports nothing.
void touch_debug_marker(const std::string& app, const std::string& marker, uint32_t address,
                        const std::string& content);

// Deletes the marker (a symbolic link in its place is removed itself).
// Never throws; reports nothing.
void remove_debug_marker(const std::string& app, const std::string& marker) noexcept;

namespace detail {

// Creates every missing directory of `path` (mode 0755, umask applies),
// walking it as described above. True when the whole path stands.
bool create_directories_recursive(const std::string& path);

// Opens `path` as a directory by the same walk, creating missing levels when
// `create` holds. The descriptor (close-on-exec) or -1.
int open_directory_chain(const std::string& path, bool create);

}  // namespace detail

}  // namespace velmarch::bus
