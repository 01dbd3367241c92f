// Texts and paths the package manager's operations share.
#pragma once

#include <string>

#include "framework/services/package_registry.h"

namespace velmarch {

// The reply text of `op` for a name with no registry entry.
std::string not_installed(const char* op, const std::string& name);

// The reply text of `op` when registry.json could not be written.
std::string save_failure(const char* op, const std::string& error);

// The path the entry's process is started as; empty without an executable.
std::string program_of(const PackageEntry& e);

// `path` with empty and "." components dropped, as text.
std::string normal_path(const std::string& path);

}  // namespace velmarch
