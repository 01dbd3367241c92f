// Identification of this build, fixed when the program is built.
#pragma once

#include <string>

namespace velmarch::build_info {

// The version text: semantic version, "-", build time stamp
// (year.month.day-hours:minutes:seconds), "-", build machine.
const char* version() noexcept;

// The build fields of a crash header, from " version=" through " compiler="
// (the compiler's identification itself is `compiler()`).
const char* crash_header_fields() noexcept;

// The compiler's name and version, such as "GNU 12.2.0".
const char* compiler() noexcept;

}  // namespace velmarch::build_info

namespace velmarch::detail {

// The build-information block at the foot of every application's help:
// "Built: <time stamp>" and the lines Date, Machine, User, Commit, Type and
// Compiler, each after a line feed and four blanks.
std::string build_information_footer();

// The one line `--version` prints: "<app_name> <version()>".
std::string version_line(const std::string& app_name);

}  // namespace velmarch::detail
