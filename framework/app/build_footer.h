// The build-information block at the foot of every application's help.
#pragma once

#include <string>

namespace velmarch::detail {

// "Built: <time stamp>" and the lines Date, Machine, User, Commit, Type and
// Compiler, each after a line feed and four blanks.
std::string build_information_footer();

}  // namespace velmarch::detail
