// A package's state and the one function that changes it.
//
// The state is held in three places: the registry entry's pid and stop mark
// and the service's record of the package's process. A process runs exactly
// when the pid is above 0 and the record exists:
//
//   state      pid    stop mark   process record
//   down       -1     clear       none
//   stopped    -1     set         none
//   running    > 0    clear       one, of that pid
//   stopping   > 0    set         one; a stop saved its mark and is ending it
//
// Every change of those fields goes through change_package_state, which
// allows only these transitions:
//
//   down     -> running    started, or taken over at start-up
//   down     -> stopped    stopped; a start's cleared mark put back
//   stopped  -> down       a start or an install clears the mark; a stop's
//                          mark that could not be saved
//   running  -> down       exited, or ended by a restart or an install
//   running  -> stopping   a stop marks it before ending the process
//   stopping -> stopped    the stop ended the process
//   stopping -> running    the stop's mark could not be saved
#pragma once

#include <optional>
#include <string>

#include "framework/services/package_registry.h"
#include "framework/services/package_runtime.h"
#include "framework/system/status.h"

namespace velmarch {

enum class PackageState { kDown, kStopped, kRunning, kStopping };

// "down", "stopped", "running" or "stopping".
const char* package_state_name(PackageState state);

// Whether the table above allows a package to go from `from` to `to`.
bool package_transition_allowed(PackageState from, PackageState to);

// The state the fields of package `name` show; nullopt when they contradict
// each other (a pid without its process record, or the reverse).
std::optional<PackageState> package_state_of(const std::string& name, const PackageEntry& entry,
                                             const PackageProcesses& processes);

// Moves package `name` to `to`, setting the entry's pid, started_at and stop
// mark and its record in `processes`; `process` is the process a move from
// down to running records (required there, unused elsewhere). Any other
// move, or one from fields that contradict each other, is a programming
// fault: where assertions are on (NDEBUG undefined: the debug and sanitizer
// trees) it ends the process with the fault on standard error; otherwise it
// changes nothing and returns the fault's text.
Status change_package_state(const std::string& name, PackageEntry& entry, PackageProcesses& processes,
                            PackageState to, const PackageProcess* process = nullptr);

// Gives `to`, a new record of the package `from` is the record of, the
// state `from` holds (pid, started_at and stop mark): a replaced record is
// no change of state.
void carry_package_state(const PackageEntry& from, PackageEntry& to);

}  // namespace velmarch
