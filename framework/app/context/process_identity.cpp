#include "framework/app/context/process_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/executable_path.h"

namespace velmarch::detail {

std::string get_executable_path() { return platform::executable_path(); }

std::string get_username() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

bool argv_requests_verbose(int argc, char** argv) {
  if (argv == nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--verbose") == 0) return true;
  }
  return false;
}

bool argv_requests_version(int argc, char** argv) {
  if (argv == nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--version" || arg == "-v") return true;
  }
  return false;
}

}  // namespace velmarch::detail
