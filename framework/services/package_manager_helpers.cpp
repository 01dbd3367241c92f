#include "framework/services/package_manager_helpers.h"

#include "fs_tools/fs_tools.h"

namespace velmarch {

std::string not_installed(const char* op, const std::string& name) {
  return std::string(op) + ": \"" + name + "\" is not installed";
}

std::string save_failure(const char* op, const std::string& error) {
  return std::string(op) + ": couldn't save registry.json: " + error;
}

std::string program_of(const PackageEntry& e) {
  const std::string executable = e.manifest.at("executable").as_string("");
  return executable.empty() ? std::string() : fs_tools::join_path(e.install_path, executable);
}

std::string normal_path(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out += "/" + part;
    at = end + 1;
  }
  if (out.empty()) return path.empty() || path.front() != '/' ? "." : "/";
  return path.front() == '/' ? out : out.substr(1);
}

}  // namespace velmarch
