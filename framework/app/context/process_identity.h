// Who and what the running process is: its executable, its user, and the one
// command-line switch that is read before the command line is parsed.
#pragma once

#include <string>

namespace velmarch::detail {

// The absolute path of the running executable as captured at start-up; empty
// when the system could not give it.
std::string get_executable_path();

// The login name of the effective user id; empty when it has no entry or the
// entry has no name.
std::string get_username();

// True when an argument after the program name is exactly "--verbose".
bool argv_requests_verbose(int argc, char** argv);

// True when an argument after the program name and before any "--" is
// exactly "--version" or "-v".
bool argv_requests_version(int argc, char** argv);

}  // namespace velmarch::detail
